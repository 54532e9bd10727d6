// The body text model and search.
//
// body_model_build: one scanner pass that records every tag's extent, the
// body's span and the paired contents of the raw-text elements, then one
// plain byte pass over the body for comments.
//
// body_find: a first-byte search over the body with a full compare at each
// hit. Whether a match overlaps an excluded range is answered from a view of
// the ranges sorted by start, built once per search in linear time, and a
// sweep that moves forward with the matches: a match [o, o + n) overlaps a
// range exactly when the largest end among the ranges that start before
// o + n lies beyond o. The model's own list stays as it was built.
#include "body/body.h"

#include <cstring>
#include <new>

#include "html_parser/html_parser.h"

int body_test_allocs_left = -1;

namespace {

// Every allocation of the module: nothrow, and failing on demand in tests.
// Not value-initialised: pages not yet filled are never touched.
template <typename T>
T* allocate(std::size_t n) {
    if (body_test_allocs_left == 0) return nullptr;
    if (body_test_allocs_left > 0) body_test_allocs_left--;
    return new (std::nothrow) T[n];
}

// Adds [start, end) at the back; the capacity goes 0, 64, then doubles.
// 0 when the larger array cannot be had, with the model unchanged.
int add_range(body_model* m, std::uint64_t start, std::uint64_t end) {
    if (m->range_count == m->range_cap) {
        if (m->range_cap > INT32_MAX / 2) return 0;
        std::int32_t cap = m->range_cap == 0 ? 64 : m->range_cap * 2;
        std::unique_ptr<byte_range[]> grown(allocate<byte_range>(static_cast<std::size_t>(cap)));
        if (!grown) return 0;
        if (m->range_count != 0)
            std::memcpy(grown.get(), m->ranges.get(),
                        static_cast<std::size_t>(m->range_count) * sizeof(byte_range));
        m->ranges = std::move(grown);
        m->range_cap = cap;
    }
    m->ranges[m->range_count++] = byte_range{start, end};
    return 1;
}

struct build_state {
    body_model* model;
    int failed;
};

// Elements whose contents are never body text once their end tag paired.
int is_raw_text(const char* name) {
    // By the first byte first: most tags are none of the four.
    if (name[0] == 's')
        return std::strcmp(name, "script") == 0 || std::strcmp(name, "style") == 0;
    if (name[0] == 't')
        return std::strcmp(name, "textarea") == 0 || std::strcmp(name, "title") == 0;
    return 0;
}

void on_tag(const html_tag* tag, void* context) {
    build_state* st = static_cast<build_state*>(context);
    if (st->failed) return;
    body_model* m = st->model;
    std::uint64_t start = static_cast<std::uint64_t>(tag->start - m->doc);
    std::uint64_t end = static_cast<std::uint64_t>(tag->end - m->doc);
    if (!add_range(m, start, end)) {
        st->failed = 1;
        return;
    }
    if (tag->name[0] == 'b' && std::strcmp(tag->name, "body") == 0) {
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
                       static_cast<std::uint64_t>(tag->content_end - m->doc)))
            st->failed = 1;
    }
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
int add_comments(body_model* m, std::uint64_t len) {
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
        if (j == len) return add_range(m, pos, len);
        if (!add_range(m, pos, j + 3)) return 0;
        pos = j + 3;
    }
    return 1;
}

}  // namespace

int body_model_build(const char* doc, std::uint64_t len, body_model* model) {
    *model = body_model{};
    model->doc = doc;
    // The scanner counts in signed 32 bits; the document reader never
    // delivers more, so a longer buffer cannot be modelled at all.
    if (len > static_cast<std::uint64_t>(INT32_MAX)) return body_out_of_memory;
    build_state st{model, 0};
    int scanned = html_scan(doc, static_cast<std::int32_t>(len), on_tag, &st);
    // A scan that stopped early left tags unreported, and a range that could
    // not be added would let find match inside markup.
    if (!scanned || st.failed) return body_out_of_memory;
    if (!model->body_open_seen) return body_missing;
    if (!model->body_close_seen || model->body_end < model->body_start) model->body_end = len;
    if (!add_comments(model, len)) return body_out_of_memory;
    return body_ok;
}

int body_occurs_at(const char* doc, std::uint64_t doc_len, const body_model* model,
                   const char* needle, std::uint64_t n, std::uint64_t o) {
    // Written so that no sum can wrap: o and n both come from outside.
    if (n > doc_len || o > doc_len - n) return 0;
    if (o < model->body_start || n > model->body_end || o > model->body_end - n) return 0;
    if (std::memcmp(doc + o, needle, n) != 0) return 0;
    for (std::int32_t i = 0; i < model->range_count; i++) {
        const byte_range& r = model->ranges[i];
        if (r.start < o + n && o < r.end) return 0;
    }
    return 1;
}

namespace {

// One excluded range clipped to the body, as offsets from body_start.
// Clipping keeps the overlap test exact for every match inside the body: a
// range start before the body is "before every match" either way, and a
// range end past the body is "after every match" either way.
struct view_range {
    std::uint32_t start;
    std::uint32_t end;
};

// The ranges that can touch a match inside the body, sorted by start.
struct range_view {
    std::unique_ptr<view_range[]> items;
    std::uint32_t count = 0;
};

// Buckets of 256 bytes of body: small enough that a bucket holds a handful
// of ranges, so sorting inside one is cheap; the bucket table costs 4 bytes
// per 256.
constexpr int bucket_shift = 8;
constexpr std::uint32_t low_mask = (1u << bucket_shift) - 1;
constexpr std::uint32_t small_bucket = 16;

// Tags arrive in document order, so most buckets are sorted already and this
// does little more than look.
void insertion_sort(view_range* a, std::uint32_t n) {
    for (std::uint32_t i = 1; i < n; i++) {
        view_range x = a[i];
        std::uint32_t j = i;
        while (j > 0 && a[j - 1].start > x.start) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = x;
    }
}

// Sorts by start in two counting passes: into buckets by the high bits of
// the start, then each larger bucket by the low bits through a scratch array
// as large as the largest bucket. Time is linear in the ranges and the body.
// 0 when memory ran out.
int view_build(const body_model* m, range_view* v) {
    const std::uint64_t bs = m->body_start;
    const std::uint64_t be = m->body_end;
    const std::uint64_t span = be - bs;  // at most UINT32_MAX, checked by the caller
    const std::size_t buckets = static_cast<std::size_t>(span >> bucket_shift) + 1;
    // ends[b]: first the number of ranges in bucket b, then where bucket b
    // ends in the view (bucket b begins where b - 1 ends).
    std::unique_ptr<std::uint32_t[]> ends(allocate<std::uint32_t>(buckets));
    if (!ends) return 0;
    std::memset(ends.get(), 0, buckets * sizeof(std::uint32_t));

    auto clip = [&](const byte_range& r, view_range* out) {
        // Ranges wholly before or behind the body can overlap no match in it.
        if (r.start >= be || r.end <= bs) return 0;
        out->start = static_cast<std::uint32_t>((r.start > bs ? r.start : bs) - bs);
        out->end = static_cast<std::uint32_t>((r.end < be ? r.end : be) - bs);
        return 1;
    };

    std::uint32_t total = 0;
    for (std::int32_t i = 0; i < m->range_count; i++) {
        view_range c;
        if (!clip(m->ranges[i], &c)) continue;
        ends[c.start >> bucket_shift]++;
        total++;
    }
    v->count = total;
    if (total == 0) return 1;
    v->items.reset(allocate<view_range>(total));
    if (!v->items) return 0;

    // Each bucket's begin; the scatter below moves it on to the bucket's end.
    std::uint32_t largest = 0, at = 0;
    for (std::size_t b = 0; b < buckets; b++) {
        std::uint32_t n = ends[b];
        if (n > largest) largest = n;
        ends[b] = at;
        at += n;
    }
    for (std::int32_t i = 0; i < m->range_count; i++) {
        view_range c;
        if (!clip(m->ranges[i], &c)) continue;
        v->items[ends[c.start >> bucket_shift]++] = c;
    }

    std::unique_ptr<view_range[]> scratch;
    std::uint32_t begin = 0;
    for (std::size_t b = 0; b < buckets; b++) {
        view_range* a = v->items.get() + begin;
        std::uint32_t n = ends[b] - begin;
        begin = ends[b];
        if (n <= small_bucket) {
            insertion_sort(a, n);
            continue;
        }
        if (!scratch) {
            scratch.reset(allocate<view_range>(largest));
            if (!scratch) return 0;
        }
        std::uint32_t counts[low_mask + 2] = {};
        for (std::uint32_t i = 0; i < n; i++) counts[(a[i].start & low_mask) + 1]++;
        for (std::uint32_t k = 1; k <= low_mask + 1; k++) counts[k] += counts[k - 1];
        for (std::uint32_t i = 0; i < n; i++) scratch[counts[a[i].start & low_mask]++] = a[i];
        std::memcpy(a, scratch.get(), n * sizeof(view_range));
    }
    return 1;
}

}  // namespace

std::int32_t body_find(const char* doc, const body_model* model, const char* needle,
                       std::uint64_t needle_len, std::uint64_t* out, std::int32_t max) {
    const std::uint64_t n = needle_len;
    const std::uint64_t bs = model->body_start;
    const std::uint64_t be = model->body_end;
    if (n == 0 || be < bs || be - bs < n) return 0;

    // The view is built at the first full match, so a search that finds
    // nothing costs no memory. Without it (no memory for it, or a span that
    // no built model has) each match tests every range: slower, same answer.
    range_view view;
    int view_state = be - bs <= UINT32_MAX ? 0 : -1;  // 0 not yet, 1 built, -1 none
    std::uint32_t next = 0;     // first view range not yet taken into max_end
    std::uint64_t max_end = 0;  // largest end, from body_start, of those taken

    const unsigned char first = static_cast<unsigned char>(needle[0]);
    const std::uint64_t last = be - n;  // the last offset a match may start at
    std::int64_t count = 0;
    std::uint64_t o = bs;
    while (o <= last) {
        const void* hit = std::memchr(doc + o, first, last - o + 1);
        if (!hit) break;
        o = static_cast<std::uint64_t>(static_cast<const char*>(hit) - doc);
        if (std::memcmp(doc + o + 1, needle + 1, n - 1) == 0) {
            bool excluded = false;
            if (view_state == 0) view_state = view_build(model, &view) ? 1 : -1;
            if (view_state == 1) {
                // Ranges that start before o + n, in start order.
                std::uint64_t rel = o - bs;
                while (next < view.count && view.items[next].start < rel + n) {
                    if (view.items[next].end > max_end) max_end = view.items[next].end;
                    next++;
                }
                excluded = max_end > rel;
            } else {
                for (std::int32_t i = 0; i < model->range_count && !excluded; i++) {
                    const byte_range& r = model->ranges[i];
                    excluded = r.start < o + n && o < r.end;
                }
            }
            if (!excluded) {
                if (count < max) out[count] = o;
                count++;
            }
        }
        o++;
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(count);
}
