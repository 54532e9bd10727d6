// The open-element list of html_scan: a stack of small records with an index
// that counts the open records of each name. Internal to html_parser; the
// tests drive it directly to compare it with a plain walk of the list.
//
// A record holds only what cannot be recomputed: where its name starts and
// where its content starts, as offsets from the document's first byte. The
// name's end and its hash come from the document bytes again when needed.
//
// Pairing an end tag: the index says in constant time whether any open
// record has its name (ignoring ASCII case). When none has, nothing changes.
// When one has, the stack is walked down from the top to the newest such
// record, and that record and every record above it are removed: each record
// walked over is removed, so the walks of a whole scan cost at most one step
// per record.
//
// The index is open-addressing with one slot per name seen; a slot whose
// count drops to 0 stays until the table is rebuilt, so that an element
// opened and closed over and over costs no insertion and removal each time.
// Names hash by their lower-cased bytes under a seed (html_scan draws one
// per process), and no name lies more than probe_limit slots past its home:
// at name_probe_bound the table is rebuilt under a new seed (see
// rebuild_slots in html_parser.cpp). Answers never depend on the seed.
#pragma once

#include <bit>

#include <cstddef>
#include <cstdint>

#include "html_parser/html_parser.h"

struct open_record {
    std::uint32_t name_off;       // the start tag's name as written
    std::uint32_t content_start;  // one past the byte that ended the start tag; 0 until then
};

struct name_slot {
    std::uint32_t hash;
    std::uint32_t open;      // open records of this name
    std::uint32_t name_off;  // the name of the newest record pushed; empty_slot when free
    // A name of up to 7 bytes, lower-cased and padded with zeros, as one
    // word, so that most lookups compare it instead of the document's bytes;
    // 0 for a longer name.
    std::uint64_t word;
};

inline constexpr std::uint32_t empty_slot = UINT32_MAX;
// Set in a stored record's name_off, it makes the record a run's marker
// (html_parser.cpp): documents stay below 2^31 bytes, so no name lies there.
inline constexpr std::uint32_t open_run_mark = 0x80000000u;
inline constexpr std::uint32_t name_probe_bound = 32;

// The stack is a row of segments, segment k holding open_segment_first << k
// records, so that growing it never copies a record nor holds two copies.
// Segment 0 is inside the list: an ordinary document needs no heap at all.
// A segment of 2 MB or more takes reserved pages where the platform offers
// them (see platform/pages.h): a million unclosed tags then fault in a few
// huge pages instead of thousands of small ones.
inline constexpr std::uint32_t open_segment_first = 64;
inline constexpr int open_segment_count = 26;  // room for more than 2^31 records

struct open_list {
    const char* base;  // the document's first byte; offsets count from here
    const char* end;   // one past its last byte
    std::uint32_t count;  // records on the stack
    int top_segment;
    std::uint32_t top_used;  // records in the top segment
    open_record* segments[open_segment_count];  // null until first needed
    // 0 for a heap segment; else the length of the pages it was reserved in.
    std::size_t segment_mapped[open_segment_count];
    name_slot* slots;  // slot_frame until the first growth, then a heap table
    std::uint32_t slot_mask;
    std::uint32_t slot_used;  // slots holding a name, counted or not
    std::uint32_t probe_limit;  // name_probe_bound, unless no seed could keep to it
    std::uint32_t reseeds;      // how often the table took a new seed
    std::uint64_t seed;
    std::uint64_t mult;  // the odd multiplier that the seed gives
    // The lower-cased word of the name last pushed (0 for one of 8 bytes or
    // more) and where that name lies, for folding it into a run.
    std::uint64_t pushed_word;
    std::uint32_t pushed_off;
    name_slot slot_frame[64];
    open_record record_frame[open_segment_first];
};

// base and end bound the document that the names lie in; seed starts the
// name hash.
void open_list_init(open_list* list, const char* base, const char* end, std::uint64_t seed);

// Frees every heap segment and a heap table; the list is empty afterwards.
void open_list_free(open_list* list);

#ifdef SCRIVLANE_TEST_CALLS
// The scanner pushes and pairs with the name's hash in hand; these entry
// points, which hash first, serve the tests that drive the list alone and
// never ship (see SCRIVLANE_TEST_CALLS in html_parser.h).

// Pushes a record for the name [name_begin, name_end), with no content start.
// 0 when memory ran out; the list then holds the same records and counts.
[[nodiscard]] int open_list_push(open_list* list, const char* name_begin, const char* name_end);
#endif

// Sets the content start of the top record (its start tag completed). It is
// never the document's first byte, since a tag comes before it.
void open_list_complete(open_list* list, const char* content_start);

#ifdef SCRIVLANE_TEST_CALLS
// Pairs an end tag named [name_begin, name_end): removes the newest open
// record of that name, ignoring ASCII case, and every record above it, sets
// *content_start to the removed record's content start (null when its start
// tag never completed) and returns the record's position from the bottom
// (0 for the oldest). -1 when no record matches; nothing changes then.
std::int64_t open_list_close(open_list* list, const char* name_begin, const char* name_end,
                             const char** content_start);

// The hash of a name under the list's present seed.
std::uint32_t open_list_hash(const open_list* list, const char* name_begin, const char* name_end);
#endif

// The record at position i from the bottom; i is below count. (For tests,
// which walk the list; inline, so that the product does not ship it.) A
// record inside a run is made up in storage that the next call reuses.
inline const open_record* open_list_at(const open_list* list, std::uint32_t i) {
    static thread_local open_record at;
    auto stored = [list](std::uint32_t p) {
        const int k = std::bit_width(p / open_segment_first + 1) - 1;
        return &list->segments[k][p - open_segment_first * ((std::uint32_t{1} << k) - 1)];
    };
    const std::uint32_t n =
        open_segment_first * ((std::uint32_t{1} << list->top_segment) - 1) + list->top_used;
    std::uint32_t seen = 0;
    // Walked from the bottom: a run's marker lies above its newest record.
    for (std::uint32_t p = 0; p < n; p++) {
        const open_record* r = stored(p);
        const open_record* m = p + 1 < n ? stored(p + 1) : nullptr;
        const bool run = m && (m->name_off & open_run_mark);
        const std::uint32_t records = run ? (m->name_off & ~open_run_mark) + 1 : 1;
        if (i < seen + records) {
            const std::uint32_t back = run ? (seen + records - 1 - i) * m->content_start : 0;
            at = open_record{r->name_off - back, r->content_start ? r->content_start - back : 0};
            return &at;
        }
        seen += records;
        if (run) p++;
    }
    return nullptr;
}

