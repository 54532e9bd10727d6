// The body text of an HTML document: the only bytes that find and replace
// may match or change.
//
// body_model_build reads the document once as a browser does
// (html_parser/browser_text.h) and records where the body begins (its
// <body> tag, or where a browser implies it) and the byte ranges excluded
// from matching: every byte that a browser does not read as text of the
// page. Body text is every byte from body_start to the end of the document
// outside every excluded range; an occurrence also never begins or ends
// inside a character reference or between a CR and its LF. Matching is on
// raw bytes: nothing is decoded, case matters.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/thread.h"

// Half-open [start, end) byte offsets from the start of the document. 32
// bits suffice (a model is built only for documents under 2 GiB) and halve
// the model of a tag-dense document.
struct byte_range {
    std::uint32_t start;
    std::uint32_t end;
};

// The range array is grown with realloc, which may extend a block in place
// instead of copying it. From 2 MB on it moves, where the platform offers
// them, into pages reserved for many times its size, which take memory only
// as they are written and fault in a huge page at a time: no further copy
// until it outgrows them. It is freed to match.
struct byte_range_free {
    std::size_t mapped = 0;  // 0: a heap block; else the length of reserved pages
    void operator()(byte_range* p) const;
};
using byte_range_array = std::unique_ptr<byte_range[], byte_range_free>;

struct body_model {
    const char* doc = nullptr;  // borrowed: the caller keeps the bytes alive
    // The excluded ranges in the order they were added, a range that starts
    // inside the one before or at its end merged into it; not sorted,
    // possibly overlapping or outside the body.
    byte_range_array ranges;
    std::int32_t range_count = 0;
    std::int32_t range_cap = 0;
    std::uint64_t body_start = 0;
    std::uint64_t body_end = 0;
    std::int32_t body_open_seen = 0;  // 1 in every model built: the document has a body
    // 1 when a browser implies the body (no <body> tag begins it), so that a
    // replace could move where it begins.
    std::int32_t body_implied = 0;
    // Stretches inside which no occurrence begins or ends (a character
    // reference, a CR LF), in increasing order; see body_find.
    byte_range_array joints;
    std::int32_t joint_count = 0;
    std::int32_t joint_cap = 0;
    // 1 when each range starts after the one before it ends (so starts and
    // ends both increase): a build sets it, and the first range added out
    // of order clears it. 0 promises nothing.
    std::int32_t ranges_in_order = 0;
};

enum body_build_result : int {
    body_out_of_memory = -1,  // the model is incomplete and must not be used
    body_missing = 0,         // the document has no body: a frameset took its place
    body_ok = 1,
};

// Fills `model` (whatever it held is dropped) from the len bytes of doc.
[[nodiscard]] int body_model_build(const char* doc, std::uint64_t len, body_model* model);

// Counts every occurrence of the needle in the body text (overlapping ones
// each count; an empty needle has none) and stores the offsets of the first
// `max` in increasing order in out.
std::int32_t body_find(const char* doc, const body_model* model, const char* needle,
                       std::uint64_t needle_len, std::uint64_t* out, std::int32_t max);

// A body_find whose search starts before the model is built: from 256 KB
// on, a second thread finds the needle's occurrences in the whole document
// meanwhile, and body_search_finish keeps those that body_find would count.
// The answer is the same either way. doc and needle are borrowed until the
// search is finished or dropped (declare it after them, so that it is
// dropped first: dropping it waits for the thread).
struct body_search {
    const char* doc = nullptr;
    std::uint64_t len = 0;
    const char* needle = nullptr;
    std::uint64_t n = 0;
    std::uint32_t* found = nullptr;  // malloc'd; null: no search ahead
    std::uint64_t found_cap = 0;
    std::uint64_t found_count = 0;
    std::uint64_t resume = 0;  // the first offset the search ahead left unsearched
    os_thread thread;
    body_search() = default;
    body_search(const body_search&) = delete;
    body_search& operator=(const body_search&) = delete;
    ~body_search();
};

void body_search_start(body_search* s, const char* doc, std::uint64_t len, const char* needle,
                       std::uint64_t needle_len);

// body_find(s->doc, model, s->needle, needle_len, out, max) for the model of
// the document the search was started on.
std::int32_t body_search_finish(body_search* s, const body_model* model, std::uint64_t* out,
                                std::int32_t max);

// The occurrence rule for one given offset, with no search: 1 when the n
// needle bytes at offset o of the doc_len-byte document equal the needle,
// lie inside the body span and overlap no excluded range. This is exactly
// when body_find reports o.
[[nodiscard]] int body_occurs_at(const char* doc, std::uint64_t doc_len, const body_model* model,
                                 const char* needle, std::uint64_t n, std::uint64_t o);

// New text written in place of [at, at + old_len) must join nothing around
// it: its first byte is written as a numeric reference when the bytes
// before it (`before`, those written so far) end in an open reference ("AT&"
// then "lt;" would make "&lt;"), or are a CR and it is an LF; its last byte
// when it is a CR and `next` (the byte after, -1 for none) is an LF.
struct body_join {
    bool first_as_reference = false;
    bool last_as_reference = false;
};
body_join body_new_text_join(const char* before_begin, const char* before_end, const char* text,
                             std::uint64_t n, int next);

// Whether the character reference that begins before an occurrence reads
// the same once the occurrence is replaced: the old document has the
// occurrence at was_at (its bytes end at was_end), the new one its new text
// at now_at, after the bytes [now_from, now_at) copied from the old (and
// ends at now_end). escape_joined keeps a new text from joining one; an
// empty new text can still let the bytes on its two sides make or change one
// ("&noXt;" without the X reads "&not;").
[[nodiscard]] bool body_join_keeps_reference(const char* was_at, const char* was_end,
                                             const char* now_from, const char* now_at,
                                             const char* now_end);

// Sets reopens[i] to 1 (leaving the others alone) where a text run at
// at[i] (increasing, each in the body text of the len bytes of doc) might
// reopen a formatting element that a browser keeps listed but no longer
// open, so that removing every character of that run would change the
// elements around it. Conservative: see browser_text_ask.
void body_formatting_reopens(const char* doc, std::uint64_t len, const std::int32_t* at,
                             std::int32_t n, unsigned char* reopens);

// Whether the edited document (len bytes) holds no character where a new
// text begins at `at`: a run of character data is where a browser reopens
// those formatting elements, and a run that is gone moves the reopening (or
// drops it), and with it the elements around. Outside the body's ordinary
// text (a table's) a run of white space (or NULs) reopens none, and a
// reference may stand for white space: so a run of those alone counts as
// none, every byte that may be a reference's counted as none. The run is cut at any '<' or
// '>', the narrowest it can be.
[[nodiscard]] bool body_run_emptied(const char* doc, std::uint64_t len, std::uint64_t at);

// Whether a document edited from one whose body began at was_start (implied
// there by a browser: was_implied), every edit at first_at or later, still
// has its body begin there, with no <frameset> taking its place. Replacing
// the text that implied the body by white space would move it (and what
// came between into the head); a later <frameset> takes effect when nothing
// before it rules it out any more.
[[nodiscard]] bool body_start_kept(std::uint64_t was_start, bool was_implied, const char* doc,
                                   std::uint64_t len, std::uint64_t first_at);
