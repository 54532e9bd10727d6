// The body text model and search.
//
// body_model_build: one pass of the browser's reading
// (html_parser/browser_text.h), which decides where the body begins and
// hands over what a browser does not read as text, in order; then one plain
// byte pass over the body for the joints (character references, CR LF).
//
// body_find: a search over the body by the needle's first byte (or, where
// that byte is common, its first and last bytes together) with a full
// compare at each hit, and for each full match an overlap test answered by
// one forward sweep over the ranges in start order (see the sweep below), so
// that no match walks the whole list; the joints are swept beside them.
//
// body_search: the same search run ahead, over the whole document, on a
// thread of its own while the model is built; its offsets are then taken
// through the same overlap test, so the answer is body_find's. Many matches
// are counted in parts side by side, each sweep starting at a mark.
#include "body/body.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "html_parser/browser_text.h"
#include "html_parser/char_ref.h"
#include "html_parser/word_search.h"
#include "platform/pages.h"
#include "platform/thread.h"

#include "body/test_seams.h"

#ifdef SCRIVLANE_TEST_HOOKS
int body_test_allocs_left = -1;
std::uint64_t body_test_part_min = body_part_min;
int body_test_processors = 0;
#endif

void byte_range_free::operator()(byte_range* p) const {
    if (mapped)
        os_pages_free(p, mapped);
    else
        std::free(p);
}

namespace {

// How many threads of this module's can make progress at once.
int processors() { return body_test_processors > 0 ? body_test_processors : os_processor_count(); }

// Whether the test hook lets the next allocation of the module happen.
bool allocation_allowed() {
#ifdef SCRIVLANE_TEST_HOOKS
    if (body_test_allocs_left == 0) return false;
    if (body_test_allocs_left > 0) body_test_allocs_left--;
#endif
    return true;
}

// Every allocation of the module but the range array's: nothrow, and failing
// on demand in tests. Not value-initialised: pages not yet filled are never
// touched.
template <typename T>
T* allocate(std::size_t n) {
    return allocation_allowed() ? new (std::nothrow) T[n] : nullptr;
}

// How many times the array's size is reserved when it moves into pages.
constexpr std::size_t range_reserve_factor = 16;

// The arrays that the range list moved out of while another thread may
// still read them, kept until that thread has moved on to a newer one (see
// publish_ranges). The capacity doubles from 64 and stays under 2^31: never
// more moves than this.
struct retired_ranges {
    byte_range_array blocks[32];
    int count = 0;
};

// Grows the range array for add_range; the capacity goes 0, 64, then
// doubles. 0 when the larger array cannot be had, with the model unchanged
// (a failed realloc leaves the block as it was). With `keep`, the array is
// copied, never reallocated, and the old one goes there.
[[gnu::noinline]] int grow_ranges(body_model* m, retired_ranges* keep) {
    if (m->range_cap > INT32_MAX / 2 || !allocation_allowed()) return 0;
    if (keep && keep->count == static_cast<int>(sizeof keep->blocks / sizeof keep->blocks[0])) return 0;
    const std::int32_t cap = m->range_cap == 0 ? 64 : m->range_cap * 2;
    const std::size_t need = static_cast<std::size_t>(cap) * sizeof(byte_range);
    const std::size_t room = m->ranges.get_deleter().mapped;
    if (need <= room) {
        m->range_cap = cap;
        return 1;
    }
    std::size_t mapped = 0;
    void* grown = nullptr;
    if (need >= os_pages_min && need <= SIZE_MAX / range_reserve_factor)
        grown = os_pages_reserve(need * range_reserve_factor, &mapped);
    if (!grown && room == 0 && !keep) {
        grown = std::realloc(m->ranges.get(), need);
        if (!grown) return 0;
        (void)m->ranges.release();
        m->ranges.reset(static_cast<byte_range*>(grown));
        m->range_cap = cap;
        return 1;
    }
    // Into new pages, or out of outgrown ones onto the heap.
    if (!grown && !(grown = std::malloc(need))) return 0;
    if (m->range_count > 0)
        std::memcpy(grown, m->ranges.get(), static_cast<std::size_t>(m->range_count) * sizeof(byte_range));
    if (keep && m->ranges) keep->blocks[keep->count++] = std::move(m->ranges);
    m->ranges = byte_range_array(static_cast<byte_range*>(grown), byte_range_free{mapped});
    m->range_cap = cap;
    return 1;
}

// Adds [start, end) at the back, or into the last range when it starts
// inside that one or right at its end: the two then cover one stretch, which
// a match overlaps exactly when it overlaps either. (An empty range [s, s)
// excludes the matches that hold both s - 1 and s, and so does any range
// that holds s or ends there.) Tags in a row cost one range, not one each.
// 0 when memory ran out, with the model unchanged. `keep`: see grow_ranges.
inline int add_range(body_model* m, std::uint64_t start, std::uint64_t end,
                     retired_ranges* keep = nullptr) {
    if (m->range_count > 0) {
        byte_range& last = m->ranges[m->range_count - 1];
        if (last.start < last.end ? start >= last.start && start <= last.end : start == last.start) {
            if (end > last.end) last.end = static_cast<std::uint32_t>(end);
            return 1;
        }
        // Not merged, so a start past last.start is past last.end too.
        if (start < last.start) m->ranges_in_order = 0;
    }
    if (end < start) m->ranges_in_order = 0;
    if (m->range_count == m->range_cap && !grow_ranges(m, keep)) return 0;
    m->ranges[m->range_count++] =
        byte_range{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
    return 1;
}

// From this size on find's search runs ahead on a thread of its own (see
// body_search_start): below it, making and joining the thread costs about
// what it saves.
constexpr std::uint64_t unread_beside_min = 256 * 1024;

// The direct overlap test: whether [o, o + n) overlaps any excluded range.
bool overlaps_any(const body_model* m, std::uint64_t o, std::uint64_t n) {
    for (std::int32_t i = 0; i < m->range_count; i++) {
        const byte_range& r = m->ranges[i];
        if (r.start < o + n && o < r.end) return true;
    }
    return false;
}


// The joints: stretches of text inside which no occurrence may begin or
// end, since its edge would split what a browser reads as one character:
// a character reference (from its '&' to its end) or a CR LF (one line
// break). Found in the raw bytes from `from` on; one outside the text does
// no harm, as no occurrence reaches it. 0 when memory ran out.
int add_joints(body_model* m, std::uint64_t from, std::uint64_t len) {
    const char* doc = m->doc;
    const char* end = doc + len;
    for (const char* p = doc + from; (p = find_either(p, end, '&', '\r')) < end;) {
        std::int32_t n = 0;
        if (*p == '\r')
            n = p + 1 < end && p[1] == '\n' ? 2 : 0;
        else
            n = char_ref_length(p, end);
        if (n < 2) {
            p++;
            continue;
        }
        if (m->joint_count == m->joint_cap) {
            if (m->joint_cap > INT32_MAX / 2 || !allocation_allowed()) return 0;
            const std::int32_t cap = m->joint_cap == 0 ? 64 : m->joint_cap * 2;
            void* grown = std::realloc(m->joints.get(), static_cast<std::size_t>(cap) * sizeof(byte_range));
            if (!grown) return 0;
            (void)m->joints.release();
            m->joints.reset(static_cast<byte_range*>(grown));
            m->joint_cap = cap;
        }
        const std::uint64_t at = static_cast<std::uint64_t>(p - doc);
        m->joints[m->joint_count++] =
            byte_range{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + static_cast<std::uint64_t>(n))};
        p += n;
    }
    return 1;
}

// Whether offset x splits a joint: joints[*next] is the first that ends
// after an earlier x, and x never goes back between calls.
inline bool splits_joint(const byte_range* joints, std::int32_t count, std::int32_t* next, std::uint64_t x) {
    std::int32_t i = *next;
    while (i < count && joints[i].end <= x) i++;
    *next = i;
    return i < count && joints[i].start < x;
}

// splits_joint for any x, by binary search.
bool splits_any_joint(const body_model* m, std::uint64_t x) {
    const byte_range* j = m->joints.get();
    const byte_range* it = std::upper_bound(j, j + m->joint_count, x,
                                            [](std::uint64_t v, const byte_range& r) { return v < r.end; });
    return it != j + m->joint_count && it->start < x;
}

}  // namespace

int body_model_build(const char* doc, std::uint64_t len, body_model* model) {
    *model = body_model{};
    model->doc = doc;
    model->ranges_in_order = 1;
    // The reading counts in signed 32 bits; the document reader never
    // delivers more, so a longer buffer cannot be modelled at all.
    if (len > static_cast<std::uint64_t>(INT32_MAX)) return body_out_of_memory;
    // What a browser does not read as text, in increasing order and never
    // touching: the list stays in order, each stretch one range.
    browser_text t;
    browser_text_init(&t, doc, static_cast<std::int32_t>(len));
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e))
        if (!add_range(model, static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e)))
            return body_out_of_memory;
    const browser_body b = browser_text_body(&t);
    if (b.start < 0) return body_missing;
    model->body_start = static_cast<std::uint64_t>(b.start);
    model->body_end = len;
    model->body_implied = b.implied;
    model->body_open_seen = 1;
    if (!add_joints(model, model->body_start, len)) return body_out_of_memory;
    return body_ok;
}

body_join body_new_text_join(const char* before_begin, const char* before_end, const char* text,
                             std::uint64_t n, int next) {
    body_join j;
    if (n == 0) return j;
    const unsigned char first = static_cast<unsigned char>(text[0]);
    const bool name_byte = (first >= '0' && first <= '9') || ((first | 0x20) >= 'a' && (first | 0x20) <= 'z') ||
                           first == '#' || first == ';';
    if (name_byte && char_ref_open_at_end(before_begin, before_end)) j.first_as_reference = true;
    if (first == '\n' && before_end > before_begin && before_end[-1] == '\r') j.first_as_reference = true;
    if (text[n - 1] == '\r' && next == '\n' && !(n == 1 && j.first_as_reference)) j.last_as_reference = true;
    return j;
}

bool body_join_keeps_reference(const char* was_at, const char* was_end, const char* now_from,
                               const char* now_at, const char* now_end) {
    const char* amp = char_ref_open_start(now_from, now_at);
    if (!amp) return true;
    // An occurrence never begins inside a reference, so the old one ends by
    // the occurrence, and the new one must end at the same byte.
    const std::ptrdiff_t back = now_at - amp;
    const std::int32_t was = char_ref_length(was_at - back, was_end);
    const std::int32_t now = char_ref_length(amp, now_end);
    return was == now && now <= back;
}

void body_formatting_reopens(const char* doc, std::uint64_t len, const std::int32_t* at,
                             std::int32_t n, unsigned char* reopens) {
    // A model is built only for documents under 2 GiB.
    if (len > static_cast<std::uint64_t>(INT32_MAX)) {
        for (std::int32_t i = 0; i < n; i++) reopens[i] = 1;
        return;
    }
    browser_text t;
    browser_text_init(&t, doc, static_cast<std::int32_t>(len));
    browser_text_ask(&t, at, n, reopens);
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e)) {
    }
}

static bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool body_run_emptied(const char* doc, std::uint64_t len, std::uint64_t at) {
    std::uint64_t a = at;
    while (a > 0 && doc[a - 1] != '<' && doc[a - 1] != '>') a--;
    for (std::uint64_t k = a; k < len && doc[k] != '<' && doc[k] != '>'; k++) {
        const char c = doc[k];
        if (c == '&') {
            // Every name or number byte after it, and a ';', may be the reference's.
            while (k + 1 < len && (is_ascii_alnum(doc[k + 1]) || doc[k + 1] == '#')) k++;
            if (k + 1 < len && doc[k + 1] == ';') k++;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\0')
            return false;
    }
    return true;
}

bool body_start_kept(std::uint64_t was_start, bool was_implied, const char* doc, std::uint64_t len,
                     std::uint64_t first_at) {
    // A <body> tag fixes where the body begins and rules out any frameset;
    // an edit after an implied start cannot move it, but may let a frameset
    // take effect.
    if (!was_implied || len > static_cast<std::uint64_t>(INT32_MAX)) return true;
    if (first_at > was_start) {
        bool frameset = false;
        static const char word[] = "frameset";
        for (const char* p = doc; !frameset && (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(doc + len - p))));) {
            p++;
            std::size_t k = 0;
            while (k < 8 && p + k < doc + len && (p[k] | 0x20) == word[k]) k++;
            frameset = k == 8;
        }
        if (!frameset) return true;
    }
    browser_text t;
    browser_text_init(&t, doc, static_cast<std::int32_t>(len));
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e)) {
    }
    const browser_body b = browser_text_body(&t);
    return b.start >= 0 && static_cast<std::uint64_t>(b.start) == was_start;
}

int body_occurs_at(const char* doc, std::uint64_t doc_len, const body_model* model,
                   const char* needle, std::uint64_t n, std::uint64_t o) {
    // Written so that no sum can wrap: o and n both come from outside.
    if (n > doc_len || o > doc_len - n) return 0;
    if (o < model->body_start || n > model->body_end || o > model->body_end - n) return 0;
    if (std::memcmp(doc + o, needle, n) != 0) return 0;
    if (splits_any_joint(model, o) || splits_any_joint(model, o + n)) return 0;
    return !overlaps_any(model, o, n);
}

namespace {

// The overlap test of body_find. A match [o, o + n) overlaps a range exactly
// when the largest end among the ranges that start before o + n lies beyond
// o; matches come in increasing order, so one forward sweep over the ranges
// in start order answers every test, each range taken in once.
//
// The model's list is nearly in start order already: tags come in document
// order, and only the raw-text contents (added behind their end tags) and
// the comments (added last) break it. So the sweep reads the list in place
// for its sorted run (every range that starts at or after each earlier range
// of the run) and takes the others from a sorted side list, merging the two
// as it goes. Only the side list is copied, which keeps the search's memory
// small; the copy is clipped to the body, which keeps the test exact for
// every match inside it, and sorted by counting in linear time.

// One range of the side list clipped to the body, as offsets from body_start.
struct side_range {
    std::uint32_t start;
    std::uint32_t end;
};

// How far a sweep has got.
struct sweep_pos {
    std::int32_t next_run = 0;    // next list entry to look at for the run
    std::uint32_t next_side = 0;  // next side list entry
    std::uint64_t run_start = 0;  // largest start of the run so far
    std::uint64_t max_end = 0;    // largest end of the ranges taken in
    std::int32_t next_joint_start = 0;  // splits_joint's cursors for a match's start and end
    std::int32_t next_joint_end = 0;
};

struct sweep {
    const body_model* m = nullptr;
    std::unique_ptr<side_range[]> side;
    std::uint32_t side_count = 0;
    sweep_pos pos;
};

// A list entry belongs to the run when it starts no earlier than every run
// entry before it. The side list and the sweep decide it the same way.
int in_run(std::uint64_t start, std::uint64_t* run_start) {
    if (start < *run_start) return 0;
    *run_start = start;
    return 1;
}

void insertion_sort(side_range* a, std::uint32_t n) {
    for (std::uint32_t i = 1; i < n; i++) {
        side_range x = a[i];
        std::uint32_t j = i;
        while (j > 0 && a[j - 1].start > x.start) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = x;
    }
}

// Least significant digit first, 16 bits at a time, through a scratch array.
int radix_sort(side_range* a, std::uint32_t n) {
    std::unique_ptr<side_range[]> scratch(allocate<side_range>(n));
    std::unique_ptr<std::uint32_t[]> counts(allocate<std::uint32_t>(65537));
    if (!scratch || !counts) return 0;
    side_range* from = a;
    side_range* to = scratch.get();
    for (int shift = 0; shift < 32; shift += 16) {
        std::memset(counts.get(), 0, 65537 * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < n; i++) counts[((from[i].start >> shift) & 0xFFFF) + 1]++;
        for (std::uint32_t k = 1; k <= 65536; k++) counts[k] += counts[k - 1];
        for (std::uint32_t i = 0; i < n; i++) to[counts[(from[i].start >> shift) & 0xFFFF]++] = from[i];
        side_range* t = from;
        from = to;
        to = t;
    }
    // Two passes: the sorted ranges are back in a.
    return 1;
}

// A place where a sweep can begin partway, for a part of the matches
// counted on a thread of its own: the sweep's position on reaching list
// entry next_run, with the run's largest start and largest end so far and
// the side list from its first entry (taking a side range in twice changes
// nothing). It is good for every match that ends past run_start: the sweep
// from the beginning would have taken in every run range before next_run by
// then, and the rest it takes in itself.
using sweep_mark = sweep_pos;

// Collects and sorts the side list. 0 when memory ran out. With marks, also
// sets marks[k] at the first run range that starts at or past targets[k]
// (increasing), or at the end of the list: each run range before it starts
// before the target, so the mark is good for every match that ends there or
// later.
int sweep_start(const body_model* m, sweep* sw, sweep_mark* marks = nullptr,
                const std::uint64_t* targets = nullptr, int mark_count = 0) {
    const std::uint64_t bs = m->body_start;
    const std::uint64_t be = m->body_end;  // be - bs is at most UINT32_MAX (the caller checks)
    sw->m = m;
    auto relevant = [&](const byte_range& r) { return r.start < be && r.end > bs; };
    if (m->ranges_in_order) {
        // All of the list is the run, and the largest start and end before
        // an entry are those of the entry before it.
        const byte_range* ranges = m->ranges.get();
        for (int k = 0; k < mark_count; k++) {
            const std::int32_t i = static_cast<std::int32_t>(
                std::lower_bound(ranges, ranges + m->range_count, targets[k],
                                 [](const byte_range& r, std::uint64_t t) { return r.start < t; }) -
                ranges);
            marks[k] = i == 0 ? sweep_mark{} : sweep_mark{i, 0, ranges[i - 1].start, ranges[i - 1].end};
        }
        return 1;
    }
    std::uint64_t run_start = 0;
    std::uint32_t n = 0;
    if (mark_count == 0) {
        for (std::int32_t i = 0; i < m->range_count; i++) {
            const byte_range& r = m->ranges[i];
            if (!in_run(r.start, &run_start) && relevant(r)) n++;
        }
    } else {
        std::uint64_t run_end = 0;
        int k = 0;
        auto mark = [&](std::int32_t i) { marks[k++] = sweep_mark{i, 0, run_start, run_end}; };
        for (std::int32_t i = 0; i < m->range_count; i++) {
            const byte_range& r = m->ranges[i];
            if (r.start < run_start) {
                if (relevant(r)) n++;
                continue;
            }
            while (k < mark_count && r.start >= targets[k]) mark(i);
            run_start = r.start;
            if (r.end > run_end) run_end = r.end;
        }
        while (k < mark_count) mark(m->range_count);
    }
    if (n == 0) return 1;
    sw->side.reset(allocate<side_range>(n));
    if (!sw->side) return 0;
    run_start = 0;
    for (std::int32_t i = 0; i < m->range_count; i++) {
        const byte_range& r = m->ranges[i];
        // Ranges wholly before or behind the body can overlap no match in it.
        if (in_run(r.start, &run_start) || !relevant(r)) continue;
        sw->side[sw->side_count++] = {
            static_cast<std::uint32_t>((r.start > bs ? r.start : bs) - bs),
            static_cast<std::uint32_t>((r.end < be ? r.end : be) - bs)};
    }
    if (n <= 32) {
        insertion_sort(sw->side.get(), n);
        return 1;
    }
    return radix_sort(sw->side.get(), n);
}

// What a sweep reads and never changes, for a caller to hold in locals.
struct sweep_view {
    const byte_range* ranges;
    std::int32_t count;
    std::uint64_t bs;  // the body's start, where the side list's offsets count from
    const side_range* side;
    std::uint32_t side_count;
    const byte_range* joints;
    std::int32_t joint_count;
};

inline sweep_view view_of(const sweep& sw) {
    return sweep_view{sw.m->ranges.get(), sw.m->range_count, sw.m->body_start, sw.side.get(),
                      sw.side_count, sw.m->joints.get(), sw.m->joint_count};
}

// Moves the sweep position p on to [o, o + n) and says whether that
// overlaps a range; o never goes back between calls. For a caller that
// keeps v and p in locals: read through the sweep and the model at each
// step, they would be read back after every store to a range or to the
// output.
[[gnu::always_inline]] inline bool sweep_to(const sweep_view& v, sweep_pos& p, std::uint64_t o,
                                            std::uint64_t n) {
    const byte_range* ranges = v.ranges;
    const std::int32_t count = v.count;
    const std::uint64_t stop = o + n;
    std::int32_t next = p.next_run;
    std::uint64_t run_start = p.run_start, max_end = p.max_end;
    for (; next < count; next++) {
        const byte_range& r = ranges[next];
        if (r.start >= run_start) {
            if (r.start >= stop) break;
            run_start = r.start;
            if (r.end > max_end) max_end = r.end;
        }
    }
    const std::uint64_t bs = v.bs;
    std::uint32_t side = p.next_side;
    for (; side < v.side_count && bs + v.side[side].start < stop; side++) {
        const std::uint64_t end = bs + v.side[side].end;
        if (end > max_end) max_end = end;
    }
    p.next_run = next;
    p.run_start = run_start;
    p.max_end = max_end;
    p.next_side = side;
    if (max_end > o) return true;
    return v.joint_count > 0 && (splits_joint(v.joints, v.joint_count, &p.next_joint_start, o) ||
                                 splits_joint(v.joints, v.joint_count, &p.next_joint_end, stop));
}

// 1 when [o, o + n) overlaps a range; o never goes back between calls.
[[gnu::always_inline]] inline int sweep_overlaps(sweep* sw, std::uint64_t o, std::uint64_t n) {
    sweep_pos p = sw->pos;
    const bool overlaps = sweep_to(view_of(*sw), p, o, n);
    sw->pos = p;
    return overlaps;
}

}  // namespace

namespace {

// Calls hit(o) for each offset o in [o, last] where the n-byte needle occurs
// (n >= 1), in increasing order, while hit returns true. Returns last + 1
// when every offset was looked at, else the offset whose hit was declined,
// where a later search resumes.
template <typename Hit>
std::uint64_t occurrences(const char* doc, std::uint64_t o, std::uint64_t last, const char* needle,
                          std::uint64_t n, Hit hit) {
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    // The needle's first byte by memchr, then the full compare. 0 when no
    // first byte is left, -1 when hit declined the one at o.
    auto memchr_step = [&]() {
        const void* at = std::memchr(doc + o, first, last - o + 1);
        if (!at) return 0;
        o = static_cast<std::uint64_t>(static_cast<const char*>(at) - doc);
        if ((n == 1 || std::memcmp(doc + o + 1, needle + 1, n - 1) == 0) && !hit(o)) return -1;
        o++;
        return 1;
    };
#if defined(__SSE2__)
    // memchr is quickest on a rare first byte but stops every few bytes on
    // a common letter. When 64 of its stops come less than 32 bytes apart on
    // average, the needle's first and last bytes together, 16 offsets at a
    // time, leave far fewer places to compare in full (a needle of one byte
    // is its own first and last: every place is a match).
    {
        for (std::uint64_t from = o; o <= last;) {
            int stops = 0, step = 1;
            while (stops < 64 && o <= last && (step = memchr_step()) == 1) stops++;
            if (step == -1) return o;
            if (stops < 64) return last + 1;
            if (o - from < 64 * 32) break;
            from = o;
        }
        const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
        const __m128i want_last = _mm_set1_epi8(needle[n - 1]);
        for (; o <= last && last - o >= 15; o += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(doc + o));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(doc + o + n - 1));
            unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
            while (hits) {
                std::uint64_t at = o + static_cast<unsigned>(std::countr_zero(hits));
                if ((n <= 2 || std::memcmp(doc + at + 1, needle + 1, n - 2) == 0) && !hit(at))
                    return at;
                hits &= hits - 1;
            }
        }
    }
#endif
    for (;;) {
        if (o > last) return last + 1;
        const int step = memchr_step();
        if (step == 0) return last + 1;
        if (step == -1) return o;
    }
}

// The occurrences that body_find counts, taken one at a time in increasing
// order: those inside the body that overlap no excluded range.
struct match_count {
    const body_model* model;
    std::uint64_t n;
    std::uint64_t* out;
    std::int32_t max;
    std::int64_t count = 0;
    // The side list is made at the first full match, so a search that finds
    // nothing costs nothing more. Without it (no memory for it, or a span
    // that no built model has) each match tests every range: slower, with
    // the same answer.
    sweep sw;
    int sweep_state;  // 0 not yet, 1 ready, -1 none

    match_count(const body_model* m, std::uint64_t needle_len, std::uint64_t* o, std::int32_t mx)
        : model(m), n(needle_len), out(o), max(mx),
          sweep_state(m->body_end - m->body_start <= UINT32_MAX ? 0 : -1) {}
};

[[gnu::always_inline]] inline void count_match(match_count* c, std::uint64_t o) {
    if (c->sweep_state == 0) c->sweep_state = sweep_start(c->model, &c->sw) ? 1 : -1;
    const bool excluded = c->sweep_state == 1
                              ? sweep_overlaps(&c->sw, o, c->n) != 0
                              : overlaps_any(c->model, o, c->n) || splits_any_joint(c->model, o) ||
                                    splits_any_joint(c->model, o + c->n);
    if (excluded) return;
    if (c->count < c->max) c->out[c->count] = o;
    c->count++;
}

// Counts the offsets of found[0, k) that overlap no range, each a full
// match and none before the sweep's last, and stores them in out while the
// count is under max. The sweep and the count are held in locals, since a
// store to the output could otherwise be one of them.
[[gnu::always_inline]] inline void count_clear(const sweep_view& v, sweep_pos* pos,
                                               const std::uint32_t* found, std::uint64_t k,
                                               std::uint64_t n, std::uint64_t* out,
                                               std::int64_t max, std::int64_t* total) {
    sweep_pos p = *pos;
    std::int64_t count = *total;
    for (std::uint64_t i = 0; i < k; i++) {
        const std::uint64_t o = found[i];
        if (sweep_to(v, p, o, n)) continue;
        if (count < max) out[count] = o;
        count++;
    }
    *pos = p;
    *total = count;
}

// count_match for each offset found ahead that lies in [bs, last] (found
// is increasing).
void count_found(match_count* c, const std::uint32_t* found, std::uint64_t found_count,
                 std::uint64_t bs, std::uint64_t last) {
    const std::uint32_t* from = std::lower_bound(found, found + found_count, bs);
    const std::uint32_t* to = std::upper_bound(from, found + found_count, last);
    if (from == to) return;
    if (c->sweep_state == 0) c->sweep_state = sweep_start(c->model, &c->sw) ? 1 : -1;
    if (c->sweep_state != 1) {
        for (; from != to; from++) count_match(c, *from);
        return;
    }
    count_clear(view_of(c->sw), &c->sw.pos, from, static_cast<std::uint64_t>(to - from), c->n,
                c->out, c->max, &c->count);
}

// Hands every occurrence in [from, last] to take(buf, k), found a chunk of
// at most cap at a time into buf, in increasing order.
template <typename Take>
void occurrence_chunks(const char* doc, std::uint64_t from, std::uint64_t last, const char* needle,
                       std::uint64_t n, std::uint32_t* buf, std::uint64_t cap, Take take) {
    while (from <= last) {
        std::uint64_t k = 0;
        from = occurrences(doc, from, last, needle, n, [&](std::uint64_t o) {
            if (k == cap) return false;
            buf[k++] = static_cast<std::uint32_t>(o);
            return true;
        });
        take(buf, k);
    }
}

// count_match for every occurrence in [from, last] (inside the body),
// through count_found, whose loop keeps the sweep in locals as count_match
// cannot.
void count_occurrences(match_count* c, const char* doc, std::uint64_t from, std::uint64_t last,
                       const char* needle, std::uint64_t n, std::uint32_t* buf, std::uint64_t cap) {
    occurrence_chunks(doc, from, last, needle, n, buf, cap, [&](const std::uint32_t* b, std::uint64_t k) {
        count_found(c, b, k, 0, last);
    });
}

std::int32_t counted(const match_count& c) {
    return c.count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(c.count);
}

// Whether the body can hold the needle at all; else body_find finds nothing.
bool room_for(const body_model* m, std::uint64_t n) {
    return n != 0 && m->body_end >= m->body_start && m->body_end - m->body_start >= n;
}

}  // namespace

std::int32_t body_find(const char* doc, const body_model* model, const char* needle,
                       std::uint64_t needle_len, std::uint64_t* out, std::int32_t max) {
    if (!room_for(model, needle_len)) return 0;
    match_count c(model, needle_len, out, max);
    std::uint32_t chunk[1024];
    count_occurrences(&c, doc, model->body_start, model->body_end - needle_len, needle, needle_len,
                      chunk, sizeof chunk / sizeof chunk[0]);
    return counted(c);
}

// ---- The search beside the model ------------------------------------------------

namespace {

// The count is kept in a local until the end: the search sits on the
// caller's stack beside the model, whose fields the scan writes at every
// tag, and a store per match there would take their cache line from it.
void search_ahead(void* arg) {
    body_search* s = static_cast<body_search*>(arg);
    std::uint32_t* const found = s->found;
    const std::uint64_t cap = s->found_cap;
    std::uint64_t count = 0;
    s->resume = occurrences(s->doc, 0, s->len - s->n, s->needle, s->n, [&](std::uint64_t o) {
        if (count == cap) return false;
        found[count++] = static_cast<std::uint32_t>(o);
        return true;
    });
    s->found_count = count;
}

// Many matches take most of a search's time after the model, in their
// overlap tests; those are split by offset into parts counted side by side,
// each part's sweep beginning at a mark. A part is worth its thread from
// about body_test_part_min occurrences, found ahead or (one in 16 bytes, as
// the buffer fills) still to be searched for.
constexpr int tail_parts_max = 8;

// One part: the matches in [lo, end), those found ahead and then those
// searched for from `from`. Each in cache lines of its own: its thread
// writes its position and count after every chunk.
struct alignas(64) tail_part {
    sweep_view v;
    sweep_pos pos;
    const char* doc;
    const char* needle;
    std::uint64_t n;
    const std::uint32_t* found;
    std::uint64_t found_count;
    std::uint64_t from, end;
    std::uint64_t* out;
    std::int64_t max;
    std::int64_t count;
};

void count_part(void* arg) {
    tail_part* t = static_cast<tail_part*>(arg);
    count_clear(t->v, &t->pos, t->found, t->found_count, t->n, t->out, t->max, &t->count);
    if (t->from >= t->end) return;
    std::uint32_t buf[1024];
    occurrence_chunks(t->doc, t->from, t->end - 1, t->needle, t->n, buf, sizeof buf / sizeof buf[0],
                      [t](const std::uint32_t* b, std::uint64_t k) {
                          count_clear(t->v, &t->pos, b, k, t->n, t->out, t->max, &t->count);
                      });
}

// body_search_finish's count in count_parts parts (2 to tail_parts_max).
// False, with nothing counted, when the memory for it cannot be had.
bool count_in_parts(match_count* c, const body_search* s, std::uint64_t bs, std::uint64_t last,
                    int count_parts) {
    const int marks_wanted = count_parts - 1;
    std::uint64_t targets[tail_parts_max - 1];
    for (int k = 0; k < marks_wanted; k++)
        targets[k] = bs + (last - bs) / static_cast<std::uint64_t>(count_parts) * static_cast<std::uint64_t>(k + 1);
    sweep_mark marks[tail_parts_max - 1];
    c->sweep_state = sweep_start(c->model, &c->sw, marks, targets, marks_wanted) ? 1 : -1;
    if (c->sweep_state != 1) return false;
    // The later parts' first offsets, to follow the first part's in out.
    const std::size_t max = static_cast<std::size_t>(c->max > 0 ? c->max : 0);
    std::unique_ptr<std::uint64_t[]> outs;
    if (max > 0 && !(outs.reset(allocate<std::uint64_t>(max * static_cast<std::size_t>(marks_wanted))), outs))
        return false;

    tail_part parts[tail_parts_max];
    const std::uint32_t* const found = s->found;
    const std::uint32_t* const found_end = found + s->found_count;
    std::uint64_t lo = bs;
    for (int k = 0; k < count_parts; k++) {
        // The next part takes the matches that end at its target or later.
        std::uint64_t next_lo = last + 1;
        if (k + 1 < count_parts) {
            const std::uint64_t target = targets[k];
            next_lo = target < bs + c->n ? bs : target - c->n;
            if (next_lo > last + 1) next_lo = last + 1;
            if (next_lo < lo) next_lo = lo;
        }
        tail_part& t = parts[k];
        t.v = view_of(c->sw);
        t.pos = k == 0 ? c->sw.pos : marks[k - 1];
        t.doc = s->doc;
        t.needle = s->needle;
        t.n = c->n;
        const std::uint32_t* f = std::lower_bound(found, found_end, lo);
        t.found = f;
        t.found_count = static_cast<std::uint64_t>(std::lower_bound(f, found_end, next_lo) - f);
        t.from = s->resume > lo ? s->resume : lo;
        t.end = next_lo;
        t.out = k == 0 ? c->out : outs.get() + max * static_cast<std::size_t>(k - 1);
        t.max = static_cast<std::int64_t>(max);
        t.count = 0;
        lo = next_lo;
    }
    {
        os_thread threads[tail_parts_max - 1];
        for (int k = 1; k < count_parts; k++) os_thread_start(&threads[k - 1], count_part, &parts[k]);
        count_part(&parts[0]);
    }
    std::int64_t count = parts[0].count;
    for (int k = 1; k < count_parts; k++) {
        for (std::int64_t i = 0; i < parts[k].count && count + i < c->max; i++)
            c->out[count + i] = parts[k].out[i];
        count += parts[k].count;
    }
    c->count = count;
    return true;
}

}  // namespace

body_search::~body_search() {
    os_thread_join(&thread);
    std::free(found);
}

void body_search_start(body_search* s, const char* doc, std::uint64_t len, const char* needle,
                       std::uint64_t n) {
    s->doc = doc;
    s->len = len;
    s->needle = needle;
    s->n = n;
    // A small document is searched after its model, as by body_find: a
    // thread would cost about what it saves. The offsets are kept in 32
    // bits, as the model's are.
    if (len < unread_beside_min || len > INT32_MAX || n == 0 || n > len) return;
    // Room for one occurrence in every 16 bytes (a quarter of the
    // document's size); the pages that no offset is written to are never
    // touched. A search that fills it stops there, and the rest is searched
    // after the model.
    const std::uint64_t cap = len / 16;
    s->found = static_cast<std::uint32_t*>(std::malloc(cap * sizeof(std::uint32_t)));
    if (!s->found) return;
    s->found_cap = cap;
    os_thread_start(&s->thread, search_ahead, s);
}

std::int32_t body_search_finish(body_search* s, const body_model* model, std::uint64_t* out,
                                std::int32_t max) {
    if (!s->found) return body_find(s->doc, model, s->needle, s->n, out, max);
    os_thread_join(&s->thread);
    if (!room_for(model, s->n)) return 0;
    match_count c(model, s->n, out, max);
    const std::uint64_t bs = model->body_start;
    const std::uint64_t last = model->body_end - s->n;
    const std::uint64_t unsearched = s->resume <= last ? (last - s->resume) / 16 : 0;
    // No more parts than processors: a part that waits for one only adds
    // its thread's cost.
    std::uint64_t parts = (s->found_count + unsearched) / body_test_part_min;
    if (parts > tail_parts_max) parts = tail_parts_max;
    if (parts >= 2) {
        const std::uint64_t cpus = static_cast<std::uint64_t>(processors());
        if (parts > cpus) parts = cpus;
    }
    if (c.sweep_state == 0 && parts >= 2 && count_in_parts(&c, s, bs, last, static_cast<int>(parts)))
        return counted(c);
    count_found(&c, s->found, s->found_count, bs, last);
    // The rest goes through the buffer again, now that the thread is done
    // with it.
    if (s->resume <= last)
        count_occurrences(&c, s->doc, s->resume > bs ? s->resume : bs, last, s->needle, s->n,
                          s->found, s->found_cap);
    return counted(c);
}
