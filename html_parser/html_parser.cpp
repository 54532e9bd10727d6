// The tag scanner and its text pool.
//
// Layout: byte classes; the text pool and character references; the
// open-element list and its name index; skip_declaration; html_scan.
//
// Every read is bounded by an end pointer: the scanner never looks at
// data[len], so the document need not be NUL-terminated. Allocation failures
// are reported, never written through: the pool sets `failed`, a push onto
// the open list returns 0, and html_scan then stops and returns 0.
#include "html_parser/html_parser.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/text.h"
#include "html_parser/open_list.h"
#include "html_parser/word_search.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "platform/pages.h"
#include "platform/process.h"

#include "html_parser/test_seams.h"

#ifdef SCRIVLANE_TEST_HOOKS
int html_parser_test_allocs_left = -1;
std::uint64_t html_parser_test_seed = 0;
#endif

namespace {

// Whether the test hook lets the next allocation of the module happen.
bool allocation_allowed() {
#ifdef SCRIVLANE_TEST_HOOKS
    if (html_parser_test_allocs_left == 0) return false;
    if (html_parser_test_allocs_left > 0) html_parser_test_allocs_left--;
#endif
    return true;
}

// Every allocation of the module: nothrow, and failing on demand in tests.
template <typename T>
T* allocate(std::size_t n) {
    return allocation_allowed() ? new (std::nothrow) T[n] : nullptr;
}

// ---- Byte classes --------------------------------------------------------------

enum : unsigned char { cls_space = 1, cls_name = 2, cls_printable = 4 };

struct class_table {
    unsigned char of[256];
};

constexpr class_table make_classes() {
    class_table t{};
    for (int c = 0; c < 256; c++) {
        unsigned char k = 0;
        if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) k |= cls_space;
        if (c >= 0x21 && c <= 0x7E) {
            k |= cls_printable;
            if (c != '<' && c != '=' && c != '>' && c != '/') k |= cls_name;
        }
        t.of[c] = k;
    }
    return t;
}

constexpr class_table byte_classes = make_classes();

inline unsigned char byte_at(const char* p) { return static_cast<unsigned char>(*p); }
inline bool is_space(const char* p) { return byte_classes.of[byte_at(p)] & cls_space; }
inline bool is_name_byte(const char* p) { return byte_classes.of[byte_at(p)] & cls_name; }
inline bool is_printable(const char* p) { return byte_classes.of[byte_at(p)] & cls_printable; }

inline bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// name_run_end past the first 8 bytes of the run.
[[gnu::noinline]] const char* long_name_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    // Signed compares: bytes at or above 0x80 are negative, so below 0x21.
    const __m128i below = bytes_of(0x20), above = bytes_of(0x7F);
    for (; end - p >= 16; p += 16) {
        const __m128i x = load_16(p);
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(x, below), _mm_cmplt_epi8(x, above));
        const __m128i enders = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, bytes_of('<')), _mm_cmpeq_epi8(x, bytes_of('='))),
            _mm_or_si128(_mm_cmpeq_epi8(x, bytes_of('>')), _mm_cmpeq_epi8(x, bytes_of('/'))));
        const unsigned m = mask_of(_mm_andnot_si128(enders, printable)) ^ 0xFFFFu;
        if (m) return p + std::countr_zero(m);
    }
#endif
    if constexpr (word_search) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t x = load_word(p);
            std::uint64_t low7 = x & ~highs;
            // Per byte, no carries: high bit set when (c & 0x7F) >= 0x21,
            // resp. >= 0x7F. A name byte is 0x21-0x7E with c < 0x80 ...
            std::uint64_t in_range = (low7 + ones * 0x5F) & ~(low7 + ones * 0x01) & ~x & highs;
            // ... and none of the four that end names.
            std::uint64_t m = (~in_range & highs) | equal_bytes(x, '<') | equal_bytes(x, '=') |
                              equal_bytes(x, '>') | equal_bytes(x, '/');
            if (m) return first_flagged(p, m);
        }
    }
    while (p < end && is_name_byte(p)) p++;
    return p;
}

// The end of the run of name bytes that starts at p (end when the run does).
[[gnu::always_inline]] inline const char* name_run_end(const char* p, const char* end) {
    // Most names are a few bytes long: looked at one by one first, they cost
    // less than setting up a wide compare.
    for (const char* stop = end - p > 8 ? p + 8 : end; p < stop; p++)
        if (!is_name_byte(p)) return p;
    return p == end ? p : long_name_run_end(p, end);
}

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(p)) p++;
    return p;
}

int digit_value(unsigned char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

struct named_ref {
    const char* name;
    std::int32_t len;
    char ch;
};

// amp before apos: both start with 'a', and the first that fits wins.
constexpr named_ref named_refs[] = {
    {"amp", 3, '&'}, {"apos", 4, '\''}, {"gt", 2, '>'}, {"lt", 2, '<'}, {"quot", 4, '"'},
};

// Decoding never makes text longer than its source: past that, the pool's
// bytes are already overrun, and nothing may go on. No message: this
// module does not print, and a crash report shows the place.
[[noreturn]] void decode_lengthened() { std::abort(); }

}  // namespace

// ---- Text pool ---------------------------------------------------------------

int pool_reserve(text_pool* pool, std::int32_t n) {
    std::int64_t need = static_cast<std::int64_t>(pool->len) + n;
    if (need <= pool->cap) return 1;
    if (pool->failed || need > INT32_MAX) {
        pool->failed = 1;
        return 0;
    }
    std::int64_t cap = pool->cap > 0 ? pool->cap : 1;
    while (cap < need) cap *= 2;
    if (cap > INT32_MAX) cap = INT32_MAX;
    char* grown = allocate<char>(static_cast<std::size_t>(cap));
    if (!grown) {
        pool->failed = 1;
        return 0;
    }
    if (pool->len > 0) std::memcpy(grown, pool->buf, static_cast<std::size_t>(pool->len));
    if (pool->owned) delete[] pool->buf;
    pool->buf = grown;
    pool->cap = static_cast<std::int32_t>(cap);
    pool->owned = 1;
    return 1;
}

int pool_append(text_pool* pool, const char* beg, const char* end, unsigned flags) {
    const std::int32_t old = pool->len;
    const std::ptrdiff_t n = end - beg;
    if (n < 0 || n >= INT32_MAX) {
        pool->failed = 1;
        return 0;
    }
    // Names and values are short and the pool is rarely full: the room is
    // checked here before the calls that would find it.
    const bool room = pool->cap - pool->len > n;
    if (flags & pool_decode) {
        if (!room && !pool_reserve(pool, static_cast<std::int32_t>(n + 1))) return 0;
        char* dst = pool->buf + pool->len;
        const char* rd = beg;
        while (rd < end) {
            // Copy up to the next '&' in one go; most values have none.
            const void* amp = std::memchr(rd, '&', static_cast<std::size_t>(end - rd));
            const char* run_end = amp ? static_cast<const char*>(amp) : end;
            std::memcpy(dst, rd, static_cast<std::size_t>(run_end - rd));
            dst += run_end - rd;
            rd = run_end;
            if (rd == end) break;
            int c = decode_char_ref(&rd, end);
            if (c < 0) {
                *dst++ = '&';
                rd++;
            } else {
                *dst++ = static_cast<char>(c);
            }
        }
        if (!(dst - (pool->buf + pool->len) <= end - beg)) decode_lengthened();
        pool->len = static_cast<std::int32_t>(dst - pool->buf);
    } else {
        if (!room && !pool_reserve(pool, static_cast<std::int32_t>(n))) return 0;
        char* dst = pool->buf + pool->len;
        if (flags & pool_lower) {
            // Lower-cased while copying, up to the first NUL as below.
            const char* rd = beg;
            for (; rd < end && *rd; rd++) *dst++ = static_cast<char>(ascii_lower(byte_at(rd)));
            for (; rd < end; rd++) *dst++ = *rd;
            flags &= ~pool_lower;
        } else if (n > 0) {
            std::memcpy(dst, beg, static_cast<std::size_t>(n));
        }
        pool->len += static_cast<std::int32_t>(n);
    }
    if (!room && !pool_reserve(pool, 1)) {
        pool->len = old;
        return 0;
    }
    pool->buf[pool->len++] = '\0';
    if (flags & pool_lower) {
        for (char* c = pool->buf + old; *c; c++) *c = static_cast<char>(ascii_lower(byte_at(c)));
    }
    return 1;
}

void pool_release(text_pool* pool) {
    if (pool->owned) delete[] pool->buf;
    pool->buf = nullptr;
    pool->cap = 0;
    pool->len = 0;
    pool->owned = 0;
}

int decode_char_ref(const char** cursor, const char* end) {
    const char* s = *cursor;
    if (end - s < 2) return -1;
    if (s[1] == '#') {
        const char* q = s + 2;
        if (q == end) return -1;
        int base = 10;
        if (*q == 'x') {
            base = 16;
            q++;
        }
        int value = 0;
        int digits = 0;
        while (q < end) {
            int d = digit_value(byte_at(q), base);
            if (d < 0) break;
            value = value * base + d;
            digits++;
            q++;
            // Past 255 the answer is -1 whatever follows; stopping here keeps
            // the value from overflowing on a long run of digits.
            if (value >= 256) break;
        }
        if (digits == 0 || value == 0 || value >= 128) return -1;
        if (q < end && *q == ';') q++;
        *cursor = q;
        return value;
    }
    for (const named_ref& r : named_refs) {
        if (end - (s + 1) < r.len || std::memcmp(s + 1, r.name, static_cast<std::size_t>(r.len)) != 0)
            continue;
        const char* after = s + 1 + r.len;
        if (after < end && is_alnum(byte_at(after))) continue;
        if (after < end && *after == ';') after++;
        *cursor = after;
        return r.ch;
    }
    return -1;
}

// ---- Open-element list -------------------------------------------------------

namespace {

// Names are hashed by their lower-cased bytes, 8 at a time (the last chunk
// padded with zeros, the length mixed in first), each chunk folded in by a
// 64 x 64 -> 128-bit multiply under a seed drawn once per process: a
// document cannot be written to make names collide without knowing it.
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t mix64(std::uint64_t z) {
    z += golden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void set_seed(open_list* list, std::uint64_t seed) {
    list->seed = seed;
    list->mult = mix64(seed) | 1;
}

inline std::uint64_t hash_start(const open_list* list, std::ptrdiff_t n) {
    return list->seed ^ (static_cast<std::uint64_t>(n) * golden);
}

inline std::uint32_t hash_fold(std::uint64_t h) { return static_cast<std::uint32_t>(h ^ (h >> 32)); }

// 8 bytes below 0x80 (name bytes, or zero padding) with A-Z made a-z: per
// byte, the high bit of c + 0x3F says c >= 'A', that of c + 0x25 says c > 'Z'.
inline std::uint64_t lower_word(std::uint64_t x) {
    const std::uint64_t upper = (x + ones * 0x3F) & ~(x + ones * 0x25) & highs;
    return x | (upper >> 2);
}

// The first n bytes (1 to 8) of a word.
inline std::uint64_t first_bytes(std::uint64_t x, std::ptrdiff_t n) {
    return x & (~std::uint64_t{0} >> (64 - 8 * n));
}

// The hash of a name of at most 8 bytes, from its lower-cased word.
inline std::uint32_t hash_word(const open_list* list, std::uint64_t lowered, std::ptrdiff_t n) {
    return hash_fold(mum(hash_start(list, n) ^ lowered, list->mult));
}

// The hash of the name [begin, end), which lies in the list's document.
// *word is set to the name's lower-cased bytes as one word when it has at
// most 7 (nearly every name), for name_at_is; 0 otherwise.
std::uint32_t hash_name(const open_list* list, const char* begin, const char* end,
                        std::uint64_t* word) {
    const std::ptrdiff_t n = end - begin;
    *word = 0;
    if constexpr (word_search) {
        if (n <= 8 && list->end - begin >= 8) {
            const std::uint64_t w = lower_word(first_bytes(load_word(begin), n));
            if (n < 8) *word = w;
            return hash_word(list, w, n);
        }
    }
    std::uint64_t h = hash_start(list, n);
    for (const char* c = begin; c < end;) {
        std::uint64_t chunk = 0;
        for (int i = 0; i < 8 && c < end; i++, c++)
            chunk |= std::uint64_t{ascii_lower(byte_at(c))} << (8 * i);
        h = mum(h ^ chunk, list->mult);
    }
    return hash_fold(h);
}

inline std::uint32_t segment_cap(int k) { return open_segment_first << k; }

// Whether the name written at offset off (a whole run of name bytes) is
// [begin, end) ignoring ASCII case. Lower-casing keeps name bytes name bytes
// and others others, so equal bytes and a run that ends right after them
// mean equal names.
// word is the name's from hash_name, or 0.
[[gnu::always_inline]] inline bool name_at_is(const open_list* list, std::uint32_t off,
                                              const char* begin, const char* end,
                                              std::uint64_t word) {
    const char* n = list->base + off;
    const std::ptrdiff_t len = end - begin;
    if constexpr (word_search) {
        // Up to 7 bytes and the one after them, as one word. A byte at or
        // above 0x80 is in no name (and would upset lower_word).
        if (word && list->end - n >= 8) {
            const std::uint64_t a = first_bytes(load_word(n), len);
            return !(a & highs) && lower_word(a) == word && !is_name_byte(n + len);
        }
    }
    if (list->end - n < len) return false;
    for (const char* b = begin; b < end; b++, n++)
        if (ascii_lower(byte_at(n)) != ascii_lower(byte_at(b))) return false;
    return n == list->end || !is_name_byte(n);
}

// A slot's word: hash_name's, which leaves it 0 near the document's end,
// made here byte by byte where it did; 0 for a name of 8 bytes or more.
std::uint64_t short_name_word(const char* begin, const char* end) {
    if (end - begin >= 8) return 0;
    std::uint64_t w = 0;
    for (int i = 0; begin + i < end; i++) w |= std::uint64_t{ascii_lower(byte_at(begin + i))} << (8 * i);
    return w;
}

constexpr std::uint32_t no_slot = UINT32_MAX;

// The slot that holds the name, or the empty slot where it would go; no_slot
// when neither lies within probe_limit steps of the name's home slot. Every
// name in the table lies within that many, so no_slot means "not there".
[[gnu::always_inline]] inline std::uint32_t find_slot(const open_list* list, std::uint32_t hash,
                                                     const char* begin, const char* end,
                                                     std::uint64_t word) {
    std::uint32_t i = hash & list->slot_mask;
    for (std::uint32_t d = 0;; d++) {
        const name_slot& s = list->slots[i];
        if (s.name_off == empty_slot ||
            (s.hash == hash && (word ? s.word == word : name_at_is(list, s.name_off, begin, end, word))))
            return i;
        if (d == list->probe_limit) return no_slot;
        i = (i + 1) & list->slot_mask;
    }
}

void clear_slots(name_slot* slots, std::uint32_t cap) {
    for (std::uint32_t i = 0; i < cap; i++) slots[i] = name_slot{0, 0, empty_slot, 0};
}

// Rebuilds the table without the names that have no open record, at twice
// the size when more than a quarter of it stays in use: either way at least
// a quarter of the table fills before the next rebuild, and it stays at most
// half full so that probes stay short. With `reseed` (a name found no slot
// within the bound), and whenever a name would land past the bound, the
// names are placed under a new seed, up to 4 in a row; should all of them
// fail, which random seeds practically never do, the bound is raised to the
// longest probe instead, so that lookups stay exact.
int rebuild_slots(open_list* list, bool reseed) {
    const std::uint32_t old_cap = list->slot_mask + 1;
    std::uint32_t live = 0;
    for (std::uint32_t i = 0; i < old_cap; i++) live += list->slots[i].open != 0;
    const std::uint32_t cap = live * 4 >= old_cap ? old_cap * 2 : old_cap;
    name_slot moved[sizeof list->slot_frame / sizeof list->slot_frame[0]];
    const name_slot* from = list->slots;
    name_slot* to;
    if (list->slots == list->slot_frame && cap == old_cap) {
        // Rebuilt in place: the names move out of the frame first.
        for (std::uint32_t i = 0; i < old_cap; i++) moved[i] = list->slot_frame[i];
        from = moved;
        to = list->slot_frame;
    } else {
        to = allocate<name_slot>(cap);
        if (!to) return 0;
    }
    for (int tries = 0;; tries++) {
        if (reseed) {
            set_seed(list, mix64(list->seed));
            list->reseeds++;
        }
        clear_slots(to, cap);
        std::uint32_t longest = 0;
        for (std::uint32_t i = 0; i < old_cap; i++) {
            if (!from[i].open) continue;
            name_slot e = from[i];
            if (reseed) {
                const char* n = list->base + e.name_off;
                std::uint64_t word;
                e.hash = hash_name(list, n, name_run_end(n, list->end), &word);
            }
            std::uint32_t j = e.hash & (cap - 1);
            std::uint32_t d = 0;
            for (; to[j].name_off != empty_slot; d++) j = (j + 1) & (cap - 1);
            to[j] = e;
            if (d > longest) longest = d;
        }
        if (longest <= name_probe_bound || tries == 3) {
            list->probe_limit = longest > name_probe_bound ? longest : name_probe_bound;
            break;
        }
        reseed = true;
    }
    if (list->slots != list->slot_frame && list->slots != to) delete[] list->slots;
    list->slots = to;
    list->slot_mask = cap - 1;
    list->slot_used = live;
    return 1;
}

}  // namespace

void open_list_init(open_list* list, const char* base, const char* end, std::uint64_t seed) {
    list->base = base;
    list->end = end;
    list->count = 0;
    list->top_segment = 0;
    list->top_used = 0;
    list->segments[0] = list->record_frame;
    for (int k = 0; k < open_segment_count; k++) list->segment_mapped[k] = 0;
    for (int k = 1; k < open_segment_count; k++) list->segments[k] = nullptr;
    set_seed(list, seed);
    clear_slots(list->slot_frame, sizeof list->slot_frame / sizeof list->slot_frame[0]);
    list->slots = list->slot_frame;
    list->slot_mask = sizeof list->slot_frame / sizeof list->slot_frame[0] - 1;
    list->slot_used = 0;
    list->probe_limit = name_probe_bound;
    list->reseeds = 0;
    list->pushed_word = 0;
    list->pushed_off = empty_slot;
}

void open_list_free(open_list* list) {
    for (int k = 1; k < open_segment_count; k++) {
        if (list->segment_mapped[k])
            os_pages_free(list->segments[k], list->segment_mapped[k]);
        else
            delete[] list->segments[k];
    }
    if (list->slots != list->slot_frame) delete[] list->slots;
    open_list_init(list, list->base, list->end, list->seed);
}

#ifdef SCRIVLANE_TEST_CALLS
std::uint32_t open_list_hash(const open_list* list, const char* name_begin, const char* name_end) {
    std::uint64_t word;
    return hash_name(list, name_begin, name_end, &word);
}
#endif

namespace {

// Segment k of the stack: reserved pages from 2 MB on where the platform
// offers them, else the heap. Null when memory ran out.
open_record* new_segment(open_list* list, int k) {
    if (!allocation_allowed()) return nullptr;
    const std::size_t bytes = std::size_t{segment_cap(k)} * sizeof(open_record);
    std::size_t mapped;
    if (bytes >= os_pages_min) {
        if (void* p = os_pages_reserve(bytes, &mapped)) {
            list->segment_mapped[k] = mapped;
            return static_cast<open_record*>(p);
        }
    }
    return new (std::nothrow) open_record[segment_cap(k)];
}

// ---- Runs ----------------------------------------------------------------
//
// Records of one name whose names lie `stride` bytes apart and whose start
// tags are alike (all incomplete, or all with their content the same number
// of bytes after the name) are kept as one run: the newest record as it is,
// and above it a marker whose name_off holds run_mark and how many older
// records the run holds beside it, and whose content_start holds the
// stride. The older records are the newest moved back by the stride, one
// after another. A million unclosed <p>x then cost two records, not a
// million; `count` still counts every record, and the walks below remove a
// run at a time. Records are folded into runs only once the list has
// outgrown its first segment (fold_top).

constexpr std::uint32_t run_mark = open_run_mark;

inline bool is_marker(const open_record& r) { return (r.name_off & run_mark) != 0; }

// Records in the segments, markers included.
inline std::uint32_t stored_count(const open_list* list) {
    return open_segment_first * ((std::uint32_t{1} << list->top_segment) - 1) + list->top_used;
}

// The stored record at position i from the bottom.
inline open_record* stored_at(const open_list* list, std::uint32_t i) {
    const int k = std::bit_width(i / open_segment_first + 1) - 1;
    return &list->segments[k][i - open_segment_first * ((std::uint32_t{1} << k) - 1)];
}

inline void stored_pop(open_list* list) {
    if (list->top_used == 0) list->top_used = segment_cap(--list->top_segment);
    list->top_used--;
}

[[gnu::always_inline]] inline bool alike(const open_record& a, const open_record& b) {
    if ((a.content_start == 0) != (b.content_start == 0)) return false;
    return a.content_start == 0 || a.content_start - a.name_off == b.content_start - b.name_off;
}

// Whether the names written at offsets a and b are one name; b's word is
// at hand when b is the name last pushed.
[[gnu::always_inline]] inline bool same_name(const open_list* list, std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    const char* nb = list->base + b;
    const std::uint64_t w = list->pushed_off == b ? list->pushed_word : 0;
    // A name's bytes are never 0, so the word's length is the name's.
    const char* end = w ? nb + (std::bit_width(w) + 7) / 8 : name_run_end(nb, list->end);
    return name_at_is(list, a, nb, end, w);
}

// Makes the top record t part of the run or record below it where it can:
// it is final once the next record is pushed. b lies below t, and e below b
// when b is a marker.
[[gnu::noinline]] void fold_records(open_list* list, open_record* t, open_record* b,
                                    open_record* e) {
    if (is_marker(*b)) {
        if (t->name_off < e->name_off || t->name_off - e->name_off != b->content_start ||
            !alike(*t, *e) || b->name_off == UINT32_MAX || !same_name(list, e->name_off, t->name_off))
            return;
        *e = *t;
        b->name_off++;
        stored_pop(list);
        return;
    }
    if (t->name_off < b->name_off || !same_name(list, b->name_off, t->name_off)) return;
    const std::uint32_t stride = t->name_off - b->name_off;
    *b = *t;
    *t = open_record{run_mark | 1, stride};
}

// fold_records near the start of a segment: the records below lie in the
// one before.
[[gnu::noinline]] void fold_top_slow(open_list* list) {
    const std::uint32_t n = stored_count(list);
    if (n < 2) return;
    open_record* t = stored_at(list, n - 1);
    open_record* b = stored_at(list, n - 2);
    open_record* e = n >= 3 ? stored_at(list, n - 3) : nullptr;
    // A run on top (its newest record closed since) is folded already.
    if (is_marker(*t) || !alike(*t, is_marker(*b) ? *e : *b)) return;
    fold_records(list, t, b, e);
}

// Only past the first segment: a list that fits in it costs nothing more,
// and an ordinary document's never outgrows it. Most records are unlike the
// one below them, which is told here without a call and without a look at
// their names.
[[gnu::always_inline]] inline void fold_top(open_list* list) {
    if (list->top_segment == 0) [[likely]] return;
    const std::uint32_t u = list->top_used;
    if (u < 3) {
        fold_top_slow(list);
        return;
    }
    open_record* seg = list->segments[list->top_segment];
    open_record* t = &seg[u - 1];
    open_record* b = &seg[u - 2];
    if (is_marker(*t) || !alike(*t, is_marker(*b) ? seg[u - 3] : *b)) return;
    fold_records(list, t, b, &seg[u - 3]);
}

// The top stored record and the one below it (null when there is none):
// from the top segment itself unless the top record is at one of its first
// two places.
[[gnu::always_inline]] inline void top_two(const open_list* list, open_record** t,
                                           open_record** below) {
    const std::uint32_t u = list->top_used;
    if (u >= 2) [[likely]] {
        open_record* seg = list->segments[list->top_segment];
        *t = &seg[u - 1];
        *below = &seg[u - 2];
        return;
    }
    const std::uint32_t n = stored_count(list);
    *t = stored_at(list, n - 1);
    *below = n >= 2 ? stored_at(list, n - 2) : nullptr;
}

// The newest record: the top one, or the one below a marker.
[[gnu::always_inline]] inline open_record* newest(open_record* t, open_record* below) {
    return is_marker(*t) ? below : t;
}

// How many records the top run (or record) holds.
inline std::uint32_t top_records(const open_record* t) {
    return is_marker(*t) ? (t->name_off & ~run_mark) + 1 : 1;
}

// Removes the newest record; its content start was read before.
[[gnu::always_inline]] inline void pop_newest(open_list* list, open_record* t, open_record* below) {
    if (!is_marker(*t)) {
        stored_pop(list);
        return;
    }
    below->name_off -= t->content_start;
    if (below->content_start) below->content_start -= t->content_start;
    if (--t->name_off == run_mark) stored_pop(list);
}

// Removes the top run or record whole.
inline void pop_top(open_list* list, const open_record* t) {
    if (is_marker(*t)) stored_pop(list);
    stored_pop(list);
}

// open_list_push and open_list_close with the name's hash_name already known.
[[gnu::always_inline]] inline int push_hashed(open_list* list, const char* name_begin,
                                              const char* name_end, std::uint32_t hash,
                                              std::uint64_t word) {
    const std::uint64_t seed = list->seed;
    if ((list->slot_used + 1) * 2 > list->slot_mask + 1 && !rebuild_slots(list, false)) return 0;
    if (list->seed != seed) hash = hash_name(list, name_begin, name_end, &word);
    std::uint32_t i = find_slot(list, hash, name_begin, name_end, word);
    if (i == no_slot) {
        if (!rebuild_slots(list, true)) return 0;
        hash = hash_name(list, name_begin, name_end, &word);
        i = find_slot(list, hash, name_begin, name_end, word);
        if (i == no_slot) {
            // The new seeds did not help this name either: the bound grows
            // to its first free slot (the table is at most half full).
            i = hash & list->slot_mask;
            std::uint32_t d = 0;
            for (; list->slots[i].name_off != empty_slot; d++) i = (i + 1) & list->slot_mask;
            list->probe_limit = d;
        }
    }
    // The record below is final now; folded, it frees its place.
    fold_top(list);
    if (list->top_used == segment_cap(list->top_segment)) {
        const int k = list->top_segment + 1;
        if (k == open_segment_count) return 0;
        if (!list->segments[k] && !(list->segments[k] = new_segment(list, k))) return 0;
        list->top_segment = k;
        list->top_used = 0;
    }
    const std::uint32_t off = static_cast<std::uint32_t>(name_begin - list->base);
    list->segments[list->top_segment][list->top_used++] = open_record{off, 0};
    list->count++;
    list->pushed_word = word;
    list->pushed_off = off;
    name_slot& s = list->slots[i];
    // The slot names the newest record pushed (see close_hashed).
    if (s.name_off == empty_slot) {
        list->slot_used++;
        s = name_slot{hash, 1, off, word ? word : short_name_word(name_begin, name_end)};
    } else {
        s.open++;
        s.name_off = off;
    }
    return 1;
}

[[gnu::always_inline]] inline std::int64_t close_hashed(open_list* list, const char* name_begin,
                                                       const char* name_end, std::uint32_t hash,
                                                       std::uint64_t word,
                                                       const char** content_start) {
    if (list->count) {
        // Most end tags close the newest record. Its slot most often holds
        // its very offset (the slot names the newest record pushed), so one
        // comparison usually finds both.
        open_record *t, *below;
        top_two(list, &t, &below);
        const open_record* top = newest(t, below);
        if (name_at_is(list, top->name_off, name_begin, name_end, word)) {
            std::uint32_t i = hash & list->slot_mask;
            for (;; i = (i + 1) & list->slot_mask) {
                const name_slot& s = list->slots[i];
                if (s.hash == hash && s.name_off != empty_slot &&
                    (s.name_off == top->name_off ||
                     name_at_is(list, s.name_off, name_begin, name_end, word)))
                    break;
            }
            list->slots[i].open--;
            *content_start = top->content_start ? list->base + top->content_start : nullptr;
            pop_newest(list, t, below);
            return --list->count;
        }
    }
    const std::uint32_t i = find_slot(list, hash, name_begin, name_end, word);
    if (i == no_slot || list->slots[i].open == 0) return -1;  // an empty slot counts nothing either
    // A record of the name is open, so the walk ends at it; every record on
    // the way is removed with it, a run at a time.
    // The name last counted off and its slot: a run of one name (unclosed
    // <br>s, say) is counted off without a lookup for each record.
    const char* last = nullptr;
    const char* last_end = nullptr;
    std::uint64_t last_word = 0;
    std::uint32_t last_slot = 0;
    std::uint32_t removed = 1;
    const open_record* r;
    for (;;) {
        open_record *t, *below;
        top_two(list, &t, &below);
        r = newest(t, below);
        const std::uint32_t records = top_records(t);
        // A record of the name last counted off is not the one looked for,
        // so in a row of one name each costs one comparison.
        if (last && name_at_is(list, r->name_off, last, last_end, last_word)) {
            list->slots[last_slot].open -= records;
            removed += records;
            pop_top(list, t);
            continue;
        }
        if (name_at_is(list, r->name_off, name_begin, name_end, word)) {
            list->slots[i].open--;
            *content_start = r->content_start ? list->base + r->content_start : nullptr;
            pop_newest(list, t, below);
            break;
        }
        last = list->base + r->name_off;
        last_end = name_run_end(last, list->end);
        const std::uint32_t h = hash_name(list, last, last_end, &last_word);
        last_slot = find_slot(list, h, last, last_end, last_word);
        list->slots[last_slot].open -= records;
        removed += records;
        pop_top(list, t);
    }
    list->count -= removed;
    return list->count;
}

}  // namespace

#ifdef SCRIVLANE_TEST_CALLS
int open_list_push(open_list* list, const char* name_begin, const char* name_end) {
    std::uint64_t word;
    const std::uint32_t hash = hash_name(list, name_begin, name_end, &word);
    return push_hashed(list, name_begin, name_end, hash, word);
}
#endif

void open_list_complete(open_list* list, const char* content_start) {
    list->segments[list->top_segment][list->top_used - 1].content_start =
        static_cast<std::uint32_t>(content_start - list->base);
}

#ifdef SCRIVLANE_TEST_CALLS
std::int64_t open_list_close(open_list* list, const char* name_begin, const char* name_end,
                             const char** content_start) {
    std::uint64_t word;
    const std::uint32_t hash = hash_name(list, name_begin, name_end, &word);
    return close_hashed(list, name_begin, name_end, hash, word, content_start);
}
#endif

// ---- Declarations ------------------------------------------------------------

const char* skip_declaration(const char* from, const char* end) {
    const char* c = from;
    int state = 0;
    char quote = 0;
    for (;;) {
        if (c >= end) return from + 1;
        const char b = *c;
        switch (state) {
        case 0:  // start
            if (b != '!') return from + 1;
            c++;
            state = 1;
            break;
        case 1:  // between tokens
            if (b == '>') return c + 1;
            if (b == '<') return c;
            if (b == '-') {
                c++;
                state = 3;
            } else if (b == '"' || b == '\'') {
                quote = b;
                c++;
                state = 8;
            } else if (is_space(c)) {
                c++;
            } else if (is_printable(c) && b != '=' && b != '/') {
                c++;
                state = 2;
            } else {
                return from + 1;
            }
            break;
        case 2:  // word
            if (is_name_byte(c))
                c++;
            else
                state = 1;
            break;
        case 3:  // after one '-'
            if (b != '-') return from + 1;
            c++;
            state = 4;
            break;
        case 4:  // comment opened
            state = 5;
            break;
        case 5:  // in comment
            c++;
            if (b == '-') state = 6;
            break;
        case 6:  // after '-' in comment
            c++;
            state = b == '-' ? 7 : 5;
            break;
        case 7:  // comment closed
            state = 1;
            break;
        default:  // 8, quoted
            c++;
            if (b == quote) state = 1;
            break;
        }
    }
}

// ---- Tag scanner -------------------------------------------------------------

namespace {

// The index's seed, drawn once per process. Without a random source the
// clock and the process id stand in; the probe bound keeps lookups short
// under an unlucky seed either way.
std::uint64_t process_seed() {
    if (html_parser_test_seed != 0) return html_parser_test_seed;
    static const std::uint64_t seed = [] {
        std::uint64_t s;
        if (os_random_bytes(&s, sizeof s)) return s;
        return mix64(static_cast<std::uint64_t>(os_unix_ms()) ^
                     (static_cast<std::uint64_t>(os_process_id()) << 40));
    }();
    return seed;
}

struct scan_state {
    text_pool pool;
    html_attr* attrs;
    std::int32_t attr_cap;
    open_list open;
    int out_of_memory;
    // No "-->" begins at or after this position (null: not known yet). The
    // scan only moves forward, so once a comment search fails every later
    // one would fail too, and is not made again.
    const char* no_comment_end;
    char pool_frame[256];
    html_attr attr_frame[8];

    scan_state(const char* data, const char* end)
        : pool{pool_frame, sizeof pool_frame, 0, 0, 0}, attrs(attr_frame), attr_cap(8),
          out_of_memory(0), no_comment_end(nullptr) {
        open_list_init(&open, data, end, process_seed());
    }
    ~scan_state() {
        pool_release(&pool);
        if (attrs != attr_frame) delete[] attrs;
        open_list_free(&open);
    }
    scan_state(const scan_state&) = delete;
    scan_state& operator=(const scan_state&) = delete;
};

// What handling one '<' leads to: the position where the search for the next
// '<' resumes, or null when the scan ends (out_of_memory says why).
const char* oom(scan_state* st) {
    st->out_of_memory = 1;
    return nullptr;
}

// The tag ended at t ('<' or '>'). A '<' that cut it short starts the next.
const char* after_tag(const char* t, const char* end) {
    if (*t == '<') return t;
    return t + 1 == end ? nullptr : t + 1;
}

// The first "-->" whose first '-' is at `from` or later, or null. The byte
// two places on decides the step: neither '-' nor '>' rules out all three
// windows that hold it, '>' rules out the two later ones as well.
const char* find_comment_end(const char* from, const char* end) {
    const char* i = from;
    while (end - i >= 3) {
        const char c = i[2];
        if (c == '-') {
            i++;
        } else if (c == '>') {
            if (i[0] == '-' && i[1] == '-') return i;
            i += 3;
        } else {
            i += 3;
        }
    }
    return nullptr;
}

// p[1] is '!': a comment or a declaration.
const char* scan_bang(scan_state* st, const char* p, const char* end) {
    if (end - p > 4 && p[2] == '-' && p[3] == '-') {
        const char* close = nullptr;
        if (!st->no_comment_end || p + 4 < st->no_comment_end) {
            close = find_comment_end(p + 4, end);
            if (!close) st->no_comment_end = p + 4;
        }
        if (!close) return p + 1;  // unterminated: not a comment after all
        return close + 3 == end ? nullptr : close + 3;
    }
    const char* resume = skip_declaration(p + 1, end);
    return resume == end ? nullptr : resume;
}

// pool_append for the scanner's two kinds of piece, with the common case
// inline: room in the pool, and for values no '&'. Names hold no NUL (name
// bytes are 0x21-0x7E), so lower-casing them while copying is the same as
// lower-casing the piece afterwards.
template <unsigned flags>
inline int scan_append(text_pool* pool, const char* beg, const char* end) {
    const std::ptrdiff_t n = end - beg;
    if (pool->cap - pool->len > n) {
        char* dst = pool->buf + pool->len;
        if constexpr (flags == pool_lower) {
            for (const char* rd = beg; rd < end; rd++) *dst++ = static_cast<char>(ascii_lower(byte_at(rd)));
            *dst = '\0';
            pool->len += static_cast<std::int32_t>(n) + 1;
            return 1;
        } else if (!std::memchr(beg, '&', static_cast<std::size_t>(n))) {
            std::memcpy(dst, beg, static_cast<std::size_t>(n));
            dst[n] = '\0';
            pool->len += static_cast<std::int32_t>(n) + 1;
            return 1;
        }
    }
    return pool_append(pool, beg, end, flags);
}

// A tag's name into the pool, lower-cased, with its hash_name taken in the
// same pass: a name of up to 8 bytes (nearly every one) as one word. doc_end
// bounds what may be read.
inline int append_tag_name(text_pool* pool, const open_list* list, const char* beg,
                           const char* end, const char* doc_end, std::uint32_t* hash,
                           std::uint64_t* word) {
    const std::ptrdiff_t n = end - beg;
    if constexpr (word_search) {
        if (n <= 8 && doc_end - beg >= 8 && pool->cap - pool->len > 8) {
            // Name bytes are below 0x80, as lower_word needs.
            const std::uint64_t x = lower_word(first_bytes(load_word(beg), n));
            char* dst = pool->buf + pool->len;
            std::memcpy(dst, &x, 8);
            dst[n] = '\0';
            pool->len += static_cast<std::int32_t>(n) + 1;
            *hash = hash_word(list, x, n);
            *word = n < 8 ? x : 0;
            return 1;
        }
    }
    *hash = hash_name(list, beg, end, word);
    return scan_append<pool_lower>(pool, beg, end);
}

int grow_attrs(scan_state* st) {
    std::int32_t cap = st->attr_cap * 2;
    html_attr* grown = allocate<html_attr>(static_cast<std::size_t>(cap));
    if (!grown) return 0;
    std::memcpy(grown, st->attrs, sizeof(html_attr) * static_cast<std::size_t>(st->attr_cap));
    if (st->attrs != st->attr_frame) delete[] st->attrs;
    st->attrs = grown;
    st->attr_cap = cap;
    return 1;
}

// The quoted value whose first byte is vb, quote q. Sets *close to the
// closing quote and returns 1; returns 0 with *close null when the buffer
// ends first, or with *close at the '<' or '>' that abandons the tag.
int find_closing_quote(const char* vb, const char* end, char q, const char** close) {
    const char* first = find_either(vb, end, static_cast<unsigned char>(q), '\n');
    if (first == end || *first == q) {
        *close = first == end ? nullptr : first;
        return first != end;
    }
    // A line feed came first: the value may be a stray quote that would
    // swallow the markup after it, so a '<' or '>' now ends it as no tag.
    for (const char* c = vb; c < end; c++) {
        if (*c == q) {
            *close = c;
            return 1;
        }
        if (*c == '<' || *c == '>') {
            *close = c;
            return 0;
        }
    }
    *close = nullptr;
    return 0;
}

// with_attrs: the attributes are stored and reported; without, they are
// still read (they decide where and whether the tag ends) but not kept.
template <bool with_attrs>
const char* scan_tag(scan_state* st, const char* p, const char* end, tag_callback callback,
                     void* context) {
    if (p + 1 == end) return nullptr;
    if (p[1] == '!') return scan_bang(st, p, end);
    const unsigned char closing = p[1] == '/';
    const char* name = closing ? p + 2 : p + 1;
    if (name == end) return nullptr;
    if (byte_at(name) <= 0x20) return name;  // "< p", "a <\tb": text
    const char* name_end = name_run_end(name, end);
    if (name_end == end) return nullptr;
    if (name_end == name) return name;
    const char* q = skip_space(name_end, end);
    if (q == end) return nullptr;

    if (closing) {
        if (*q != '<' && *q != '>') return p + 1;
        std::uint32_t hash;
        std::uint64_t word;
        if (!append_tag_name(&st->pool, &st->open, name, name_end, end, &hash, &word))
            return oom(st);
        html_tag tag{st->pool.buf, 1, 0, nullptr, p, q + 1, nullptr, nullptr};
        const char* content;
        if (close_hashed(&st->open, name, name_end, hash, word, &content) >= 0 && content) {
            // In "<p</p>" the two tags share the '<', so the content start
            // lies one past this tag's start: the content is empty.
            tag.content_start = content <= p ? content : p;
            tag.content_end = p;
        }
        callback(&tag, context);
        return after_tag(q, end);
    }

    // The record goes in before the attributes are read and stays even when
    // the tag turns out malformed, so that a later end tag still pairs with it.
    // Either failing ends the scan before this tag is reported, whichever
    // fails first.
    std::uint32_t hash;
    std::uint64_t word;
    if (!append_tag_name(&st->pool, &st->open, name, name_end, end, &hash, &word)) return oom(st);
    if (!push_hashed(&st->open, name, name_end, hash, word)) return oom(st);

    std::int32_t count = 0;
    // q has had its white space skipped already the first time round.
    for (;; q = skip_space(q, end)) {
        if (q == end) return nullptr;
        if (*q == '/') {
            q = skip_space(q + 1, end);
            if (q == end) return nullptr;
            if (*q != '<' && *q != '>') return p + 1;
            break;
        }
        if (*q == '<' || *q == '>') break;
        if (byte_at(q) <= 0x20) return p + 1;

        const char* attr_name = q;
        q = name_run_end(q, end);
        if (q == end) return nullptr;
        if (q == attr_name) return p + 1;
        const char* attr_name_end = q;
        q = skip_space(q, end);
        if (q == end) return nullptr;

        const char* value;
        const char* value_end;
        const char* raw;
        std::int32_t raw_len;
        unsigned value_flags = pool_decode;
        if (*q == '=') {
            q = skip_space(q + 1, end);
            if (q == end) return nullptr;
            if (*q == '"' || *q == '\'') {
                value = q + 1;
                if (value == end) return nullptr;
                const char* close;
                if (!find_closing_quote(value, end, *q, &close)) return close;
                if (close + 1 == end) return nullptr;
                value_end = close;
                raw = q;
                raw_len = static_cast<std::int32_t>(value_end - value + 2);
                q = close + 1;
            } else {
                value = q;
                while (q < end && !is_space(q) && *q != '<' && *q != '>') q++;
                if (q == end) return nullptr;
                if (q == value) return p + 1;
                value_end = q;
                raw = value;
                raw_len = static_cast<std::int32_t>(value_end - value);
            }
        } else if (is_printable(q)) {
            // No value: the attribute stands for itself, as in <input disabled>.
            value = attr_name;
            value_end = attr_name_end;
            value_flags = pool_lower;
            raw = attr_name;
            raw_len = static_cast<std::int32_t>(attr_name_end - attr_name);
        } else {
            return p + 1;
        }

        if constexpr (!with_attrs) continue;
        if (count == st->attr_cap && !grow_attrs(st)) return oom(st);
        html_attr& a = st->attrs[count];
        a.name_off = st->pool.len;
        if (!scan_append<pool_lower>(&st->pool, attr_name, attr_name_end)) return oom(st);
        a.value_off = st->pool.len;
        if (!(value_flags == pool_lower ? scan_append<pool_lower>(&st->pool, value, value_end)
                                        : scan_append<pool_decode>(&st->pool, value, value_end)))
            return oom(st);
        a.raw = raw;
        a.raw_len = raw_len;
        count++;
    }

    const char* t = q;
    open_list_complete(&st->open, t + 1);
    for (std::int32_t i = 0; i < count; i++) {
        st->attrs[i].name = st->pool.buf + st->attrs[i].name_off;
        st->attrs[i].value = st->pool.buf + st->attrs[i].value_off;
    }
    html_tag tag{st->pool.buf, 0, count, count ? st->attrs : nullptr, p, t + 1, nullptr, nullptr};
    callback(&tag, context);
    return after_tag(t, end);
}

// The next '<' at or after from, or null. Tags often follow one another
// closely, so the first bytes are looked at before the call.
inline const char* next_lt(const char* from, const char* end) {
    const char* stop = end - from > 32 ? from + 32 : end;
    const char* c = find_either(from, stop, '<', '<');
    if (c < stop) return c;
    return static_cast<const char*>(std::memchr(stop, '<', static_cast<std::size_t>(end - stop)));
}

}  // namespace

namespace {

template <bool with_attrs>
int scan(const char* data, std::int32_t len, tag_callback callback, void* context) {
    if (len <= 0) return 1;
    const char* const end = data + len;
    const char* p = static_cast<const char*>(std::memchr(data, '<', static_cast<std::size_t>(len)));
    if (!p) return 1;
    scan_state st(data, end);
    for (;;) {
        const char* resume = scan_tag<with_attrs>(&st, p, end, callback, context);
        if (!resume) return st.out_of_memory ? 0 : 1;
        st.pool.len = 0;
        // Tags often follow one another directly.
        p = *resume == '<' ? resume : next_lt(resume, end);
        if (!p) return 1;
    }
}

}  // namespace

#ifdef SCRIVLANE_TEST_CALLS
int html_scan(const char* data, std::int32_t len, tag_callback callback, void* context) {
    return scan<true>(data, len, callback, context);
}
#endif

int html_scan_tags(const char* data, std::int32_t len, tag_callback callback, void* context) {
    return scan<false>(data, len, callback, context);
}
