// The body text model and search.
//
// body_model_build: one scanner pass that records every tag's extent, the
// body's span and the paired contents of the raw-text elements, then one
// plain byte pass over the body for comments, then the browser's reading
// (html_parser/browser_text.h) for what a browser does not read as text. In
// a large document that reading runs on a thread of its own beside the scan
// (the two never depend on each other) and hands its stretches over in a
// compact buffer, and a third thread judges each stretch against the scan's
// ranges as both come in (unread_judge).
//
// body_find: a search over the body by the needle's first byte (or, where
// that byte is common, its first and last bytes together) with a full
// compare at each hit, and for each full match an overlap test answered by
// one forward sweep over the ranges in start order (see the sweep below), so
// that no match walks the whole list. The model's own list stays as it was
// built.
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
#include "html_parser/html_parser.h"
#include "platform/pages.h"
#include "platform/thread.h"

#include "body/test_seams.h"

#ifdef SCRIVLANE_TEST_HOOKS
int body_test_allocs_left = -1;
std::uint64_t body_test_part_min = body_part_min;
int body_test_processors = 0;
bool body_test_judge_fails = false;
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

struct unread_judge;

struct build_state {
    body_model* model;
    int failed;
    // While add_unread's verdicts are reached beside the scan: where the
    // list's old arrays go, and the count at which it is next published.
    unread_judge* judge = nullptr;
    retired_ranges* keep = nullptr;
    std::int32_t publish_at = INT32_MAX;
};

void publish_ranges(build_state* st);

// Elements whose contents are never body text once their end tag paired.
int is_raw_text(const char* name) {
    // By the first two bytes first: most tags are none of the four.
    if (name[0] == 's')
        return (name[1] == 'c' && std::strcmp(name, "script") == 0) ||
               (name[1] == 't' && std::strcmp(name, "style") == 0);
    if (name[0] == 't')
        return (name[1] == 'e' && std::strcmp(name, "textarea") == 0) ||
               (name[1] == 'i' && std::strcmp(name, "title") == 0);
    return 0;
}

// What on_tag does for the few tags whose name matters: body and the
// raw-text elements' end tags. Out of line, so that the common path saves no
// registers for it.
[[gnu::noinline]] void on_named_tag(const html_tag* tag, build_state* st, std::uint64_t start,
                                    std::uint64_t end) {
    body_model* m = st->model;
    if (tag->name[0] == 'b' && tag->name[1] == 'o' && std::strcmp(tag->name, "body") == 0) {
        if (!tag->closing) {
            if (!m->body_open_seen) {
                m->body_start = end;
                m->body_open_seen = 1;
            }
        } else {
            // Every time: the last body end tag of the document wins.
            m->body_end = start;
            m->body_close_seen = 1;
        }
    }
    if (tag->closing && tag->content_start && is_raw_text(tag->name)) {
        if (!add_range(m, static_cast<std::uint64_t>(tag->content_start - m->doc),
                       static_cast<std::uint64_t>(tag->content_end - m->doc), st->keep))
            st->failed = 1;
    }
}

void on_tag(const html_tag* tag, void* context) {
    build_state* st = static_cast<build_state*>(context);
    if (st->failed) return;
    body_model* m = st->model;
    std::uint64_t start = static_cast<std::uint64_t>(tag->start - m->doc);
    std::uint64_t end = static_cast<std::uint64_t>(tag->end - m->doc);
    if (!add_range(m, start, end, st->keep)) {
        st->failed = 1;
        return;
    }
    if (m->range_count >= st->publish_at) publish_ranges(st);
    // Only names that start with "bo", s or t need a closer look.
    const char c = tag->name[0];
    if ((c == 'b' && tag->name[1] == 'o') || ((c == 's' || c == 't') && tag->closing && tag->content_start))
        on_named_tag(tag, st, start, end);
}

// The first "-->" that begins at `from` or later and ends by `len`; len when
// there is none.
std::uint64_t comment_close(const char* doc, std::uint64_t from, std::uint64_t len) {
    while (len >= 3 && from <= len - 3) {
        const void* hit = std::memchr(doc + from, '-', len - 2 - from);
        if (!hit) break;
        std::uint64_t j = static_cast<std::uint64_t>(static_cast<const char*>(hit) - doc);
        if (doc[j + 1] == '-' && doc[j + 2] == '>') return j;
        from = j + 1;
    }
    return len;
}

// Comments that begin in the body, found in the raw bytes: a "<!--" inside
// a tag or a script opens one too. 0 when memory ran out.
int add_comments(body_model* m, std::uint64_t len, retired_ranges* keep) {
    const char* doc = m->doc;
    std::uint64_t pos = m->body_start;
    while (pos + 4 <= m->body_end) {
        // By the '!', which is rarer than '<' in a body: a "<!--" at pos has
        // its '!' at pos + 1.
        const void* hit = std::memchr(doc + pos + 1, '!', m->body_end - 3 - pos);
        if (!hit) return 1;
        pos = static_cast<std::uint64_t>(static_cast<const char*>(hit) - doc) - 1;
        if (std::memcmp(doc + pos, "<!--", 4) != 0) {
            pos++;
            continue;
        }
        // The close is looked for up to the document's end, not the body's.
        std::uint64_t j = comment_close(doc, pos + 4, len);
        if (j == len) return add_range(m, pos, len, keep);
        if (!add_range(m, pos, j + 3, keep)) return 0;
        pos = j + 3;
    }
    return 1;
}

// ---- The browser's reading ----------------------------------------------------

// From this size on the reading runs beside the scan: below it, making and
// joining the thread costs about what it saves.
constexpr std::uint64_t unread_beside_min = 256 * 1024;

// The stretches of a reading done beside the scan, each as two LEB128
// numbers: its distance from the end of the one before and its length.
// Mostly 2 or 3 bytes a stretch where a range takes 8 (a 100 MB page has 2.6
// million). A number takes at most as many bytes as its value, save a first
// distance of 0, and stretches never touch, so the whole never exceeds the
// document's length + 1: the block is that large from the start and never
// moves, and only the pages written to are ever touched. So the scan's
// thread can read the stretches while the reading goes on, up to
// `published`.
//
// The worker writes `used` at every stretch: it has a cache line to itself,
// apart from what the readers poll and from whatever lies beside the buffer
// on the scan's stack, which another core's writes would otherwise keep
// taking away from the thread that reads it.
struct alignas(64) unread_buffer {
    const char* doc = nullptr;
    std::int32_t len = 0;
    unsigned char* bytes = nullptr;  // malloc'd, len + 16 bytes
    std::size_t used = 0;            // the worker's own
    alignas(64) std::atomic<std::size_t> published{0};  // bytes written and released
    std::atomic<int> done{0};                           // the worker ended; published is final
    std::atomic<int> cancel{0};                         // the scan's thread needs no more
    ~unread_buffer() { std::free(bytes); }
};

inline void put_number(unread_buffer* u, std::uint32_t v) {
    while (v >= 0x80) {
        u->bytes[u->used++] = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    u->bytes[u->used++] = static_cast<unsigned char>(v);
}

inline std::uint32_t get_number(const unsigned char** p) {
    std::uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        unsigned char b = *(*p)++;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

// The worker: releases what it wrote every few hundred stretches, which
// keeps the reader close behind without a store per stretch.
void read_as_browser(void* arg) {
    unread_buffer* u = static_cast<unread_buffer*>(arg);
    browser_text t;
    browser_text_init(&t, u->doc, u->len);
    std::int32_t s, e, prev = 0;
    for (unsigned k = 1; browser_text_next(&t, &s, &e); k++) {
        put_number(u, static_cast<std::uint32_t>(s - prev));
        put_number(u, static_cast<std::uint32_t>(e - s));
        prev = e;
        if (k % 256 == 0) {
            u->published.store(u->used, std::memory_order_release);
            if (u->cancel.load(std::memory_order_relaxed)) break;
        }
    }
    u->published.store(u->used, std::memory_order_release);
    u->done.store(1, std::memory_order_release);
}

// Where add_unread takes its stretches from: the reading itself, or the
// buffer of one that runs beside the scan.
struct stretch_source {
    browser_text live;
    unread_buffer* beside = nullptr;  // null: live
    const unsigned char* at = nullptr;
    const unsigned char* end = nullptr;
    std::uint64_t prev = 0;
    bool nap = false;  // waits with os_thread_nap, not os_thread_yield
};

// Waits for the worker to release more than [.., src->end); 0 when it has
// ended without.
int await_stretches(stretch_source* src) {
    unread_buffer* u = src->beside;
    for (;;) {
        // `done` first: a final `published` read after it holds everything.
        const int ended = u->done.load(std::memory_order_acquire);
        const unsigned char* end = u->bytes + u->published.load(std::memory_order_acquire);
        if (end != src->end) {
            src->end = end;
            return 1;
        }
        if (ended) return 0;
        if (src->nap)
            os_thread_nap();
        else
            os_thread_yield();
    }
}

int next_stretch(stretch_source* src, std::uint64_t* s, std::uint64_t* e) {
    if (!src->beside) {
        std::int32_t s32, e32;
        if (!browser_text_next(&src->live, &s32, &e32)) return 0;
        *s = static_cast<std::uint64_t>(s32);
        *e = static_cast<std::uint64_t>(e32);
        return 1;
    }
    if (src->at == src->end && !await_stretches(src)) return 0;
    *s = src->prev + get_number(&src->at);
    *e = *s + get_number(&src->at);
    src->prev = *e;
    return 1;
}

// add_unread's verdict on the stretch [s, e) by the first `usable` ranges:
// 1 when the tags' ranges there cover it, 0 when they do not, -1 when the
// answer needs ranges past `usable` and those are still to come (`whole`
// false). The tags' ranges come in document order; only those (each
// starting no earlier than the one before) are looked at, from a cursor
// (*next, and the start of the last in-order range before it) that only
// moves forward as s grows. Where the cursor stops depends on s alone, so a
// caller may skip stretches, or come back to one with more ranges usable.
inline int covered_by_tags(const byte_range* ranges, std::int32_t usable, bool whole,
                           std::uint64_t s, std::uint64_t e, std::int32_t* next,
                           std::uint64_t* next_floor) {
    std::int32_t i = *next;
    std::uint64_t floor = *next_floor;
    while (i < usable && (ranges[i].start < floor || ranges[i].end <= s)) {
        if (ranges[i].start >= floor) floor = ranges[i].start;
        i++;
    }
    *next = i;
    *next_floor = floor;
    // Mostly the stretch is one tag, which the range at the cursor covers.
    if (i < usable && ranges[i].start <= s && ranges[i].end >= e) return 1;
    std::uint64_t covered = s;
    for (; i < usable && covered < e; i++) {
        const byte_range& r = ranges[i];
        if (r.start < floor) continue;
        if (r.start > covered) return 0;
        floor = r.start;
        if (r.end > covered) covered = r.end;
    }
    if (covered >= e) return 1;
    return whole ? 0 : -1;
}

// What a browser does not read as text in the body, though the rules above
// let it through: a malformed tag, a script's rest after a "</div>" in it,
// an iframe's contents. Added behind everything else; 0 when memory ran out.
// Most of these stretches are tags the scanner reported too: a stretch that
// the ranges already there cover is left out.
int add_unread(body_model* m, stretch_source* src) {
    const std::int32_t n = m->range_count;
    const std::uint64_t body_start = m->body_start, body_end = m->body_end;
    // In a local, since stores to the array could otherwise alias it; only
    // add_range moves the array.
    const byte_range* ranges = m->ranges.get();
    std::int32_t next = 0;
    std::uint64_t next_floor = 0;
    std::uint64_t s, e;
    while (next_stretch(src, &s, &e)) {
        if (s >= body_end) break;
        if (e <= body_start) continue;
        if (covered_by_tags(ranges, n, true, s, e, &next, &next_floor)) continue;
        if (!add_range(m, s, e)) return 0;
        ranges = m->ranges.get();
    }
    return 1;
}

// add_unread's verdicts reached beside the scan, on a thread of their own,
// as the reading's stretches and the scan's ranges come in: the scan's
// thread publishes the list every few hundred ranges (its last range may
// still grow, so the judge uses all but that one) and keeps each array it
// moved out of until the judge reads a newer one. Only the stretches no
// range covers are kept, for the scan's thread to add once the judge has
// seen the whole list; the model is the same as add_unread's.
//
// What the scan's thread writes and what the judge writes lie in cache lines
// of their own (as in unread_buffer).
struct alignas(64) unread_judge {
    unread_buffer* reading = nullptr;
    std::atomic<const byte_range*> ranges{nullptr};
    std::atomic<std::int32_t> published{0};
    std::atomic<int> whole{0};   // `published` is the whole list; body_end is set
    std::atomic<int> cancel{0};  // the scan's thread needs no verdicts
    std::uint64_t body_end = 0;
    // The array the judge reads now: it reads none older again, so the
    // scan's thread frees those once this is its own.
    alignas(64) std::atomic<const byte_range*> reading_ranges{nullptr};
    // The judge's own until it is joined. Not through the allocation hook:
    // it runs on its thread, and when it fails the verdicts are simply
    // reached again on the scan's.
    byte_range* uncovered = nullptr;
    std::int32_t uncovered_count = 0;
    std::int32_t uncovered_cap = 0;
    int failed = 0;
    ~unread_judge() { std::free(uncovered); }
};

[[gnu::noinline]] void publish_ranges(build_state* st) {
    const body_model* m = st->model;
    retired_ranges* keep = st->keep;
    if (keep->count > 0 && st->judge->reading_ranges.load(std::memory_order_acquire) == m->ranges.get()) {
        while (keep->count > 0) keep->blocks[--keep->count].reset();
    }
    // Both released: a judge that reads a newer array than the count it
    // read must see that array's copied ranges too.
    st->judge->ranges.store(m->ranges.get(), std::memory_order_release);
    st->judge->published.store(m->range_count, std::memory_order_release);
    st->publish_at = m->range_count + 256;
}

bool keep_uncovered(unread_judge* j, std::uint64_t s, std::uint64_t e) {
    if (j->uncovered_count == j->uncovered_cap) {
        if (j->uncovered_cap > INT32_MAX / 2 || body_test_judge_fails) return false;
        const std::int32_t cap = j->uncovered_cap == 0 ? 64 : j->uncovered_cap * 2;
        void* grown = std::realloc(j->uncovered, static_cast<std::size_t>(cap) * sizeof(byte_range));
        if (!grown) return false;
        j->uncovered = static_cast<byte_range*>(grown);
        j->uncovered_cap = cap;
    }
    j->uncovered[j->uncovered_count++] =
        byte_range{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)};
    return true;
}

void judge_unread(void* arg) {
    unread_judge* j = static_cast<unread_judge*>(arg);
    stretch_source src;
    src.beside = j->reading;
    src.at = src.end = j->reading->bytes;
    src.nap = true;
    const byte_range* ranges = nullptr;
    std::int32_t usable = 0;
    bool whole = false;
    std::uint64_t body_end = UINT64_MAX;
    std::int32_t next = 0;
    std::uint64_t next_floor = 0;
    std::uint64_t s, e;
    while (next_stretch(&src, &s, &e)) {
        for (;;) {
            if (s >= body_end) return;
            const int covered = covered_by_tags(ranges, usable, whole, s, e, &next, &next_floor);
            if (covered == 0 && !keep_uncovered(j, s, e)) {
                j->failed = 1;
                return;
            }
            if (covered >= 0) break;
            // Waits for more of the list. `whole` first: a `published`
            // read after it holds everything.
            for (;;) {
                if (j->cancel.load(std::memory_order_relaxed)) return;
                const bool now_whole = j->whole.load(std::memory_order_acquire);
                const std::int32_t count = j->published.load(std::memory_order_acquire);
                const std::int32_t now_usable = now_whole ? count : count > 0 ? count - 1 : 0;
                if (now_whole || now_usable > usable) {
                    ranges = j->ranges.load(std::memory_order_acquire);
                    j->reading_ranges.store(ranges, std::memory_order_release);
                    usable = now_usable;
                    whole = now_whole;
                    if (whole) body_end = j->body_end;
                    break;
                }
                os_thread_nap();
            }
        }
    }
}

// The direct overlap test: whether [o, o + n) overlaps any excluded range.
bool overlaps_any(const body_model* m, std::uint64_t o, std::uint64_t n) {
    for (std::int32_t i = 0; i < m->range_count; i++) {
        const byte_range& r = m->ranges[i];
        if (r.start < o + n && o < r.end) return true;
    }
    return false;
}

}  // namespace

int body_model_build(const char* doc, std::uint64_t len, body_model* model) {
    *model = body_model{};
    model->doc = doc;
    model->ranges_in_order = 1;
    // The scanner counts in signed 32 bits; the document reader never
    // delivers more, so a longer buffer cannot be modelled at all.
    if (len > static_cast<std::uint64_t>(INT32_MAX)) return body_out_of_memory;

    // Declared before the threads, which are joined first on every return:
    // the judge before the reading it follows and the arrays it reads.
    retired_ranges retired;
    unread_buffer beside;
    os_thread worker;
    unread_judge judge;
    os_thread judge_thread;
    struct cancel_on_return {
        unread_buffer* u;
        unread_judge* j;
        ~cancel_on_return() {
            u->cancel.store(1, std::memory_order_relaxed);
            j->cancel.store(1, std::memory_order_relaxed);
        }
    };
    build_state st{model, 0};
    // The buffer reserves the document's size in address space: where that
    // cannot be had, the reading runs after the scan as for a small document
    // (so the allocation hook, which would fail the build, leaves it alone).
    if (len >= unread_beside_min &&
        (beside.bytes = static_cast<unsigned char*>(std::malloc(len + 16)))) {
        beside.doc = doc;
        beside.len = static_cast<std::int32_t>(len);
        os_thread_start(&worker, read_as_browser, &beside);
        // The judge only pays where it has a processor of its own beside
        // the scan's and the reading's; else it takes time from them.
        judge.reading = &beside;
        if (processors() >= 3 && os_thread_try_start(&judge_thread, judge_unread, &judge)) {
            st.judge = &judge;
            st.keep = &retired;
            st.publish_at = 256;
        }
    }
    // Ends the reading and the verdicts early on a return before add_unread
    // has them all.
    cancel_on_return cancel{&beside, &judge};

    int scanned = html_scan_tags(doc, static_cast<std::int32_t>(len), on_tag, &st);
    // A scan that stopped early left tags unreported, and a range that could
    // not be added would let find match inside markup.
    if (!scanned || st.failed) return body_out_of_memory;
    if (!model->body_open_seen) return body_missing;
    if (!model->body_close_seen || model->body_end < model->body_start) model->body_end = len;
    if (!add_comments(model, len, st.keep)) return body_out_of_memory;

    if (st.judge) {
        judge.body_end = model->body_end;
        judge.ranges.store(model->ranges.get(), std::memory_order_release);
        judge.published.store(model->range_count, std::memory_order_relaxed);
        judge.whole.store(1, std::memory_order_release);
        os_thread_join(&judge_thread);
        if (!judge.failed) {
            for (std::int32_t i = 0; i < judge.uncovered_count; i++) {
                const byte_range& r = judge.uncovered[i];
                if (r.start >= model->body_end) break;
                if (r.end <= model->body_start) continue;
                if (!add_range(model, r.start, r.end)) return body_out_of_memory;
            }
            return body_ok;
        }
    }
    stretch_source src;
    if (beside.bytes) {
        src.beside = &beside;
        src.at = src.end = beside.bytes;
    } else {
        browser_text_init(&src.live, doc, static_cast<std::int32_t>(len));
    }
    if (!add_unread(model, &src)) return body_out_of_memory;
    return body_ok;
}

int body_occurs_at(const char* doc, std::uint64_t doc_len, const body_model* model,
                   const char* needle, std::uint64_t n, std::uint64_t o) {
    // Written so that no sum can wrap: o and n both come from outside.
    if (n > doc_len || o > doc_len - n) return 0;
    if (o < model->body_start || n > model->body_end || o > model->body_end - n) return 0;
    if (std::memcmp(doc + o, needle, n) != 0) return 0;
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
};

inline sweep_view view_of(const sweep& sw) {
    return sweep_view{sw.m->ranges.get(), sw.m->range_count, sw.m->body_start, sw.side.get(),
                      sw.side_count};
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
    return max_end > o;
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
    const bool excluded = c->sweep_state == 1 ? sweep_overlaps(&c->sw, o, c->n) != 0
                                              : overlaps_any(c->model, o, c->n);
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
