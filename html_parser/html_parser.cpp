// The tag scanner and its text pool.
//
// Layout: byte classes; the text pool and character references; the
// open-element list and its name index; skip_declaration; html_scan.
//
// Every read is bounded by an end pointer: the scanner never looks at
// data[len], so the document need not be NUL-terminated. Allocation failures
// are reported, never written through: the pool sets `failed`, the open list
// returns null, and html_scan then stops and returns 0.
#include "html_parser/html_parser.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/text.h"
#include "html_parser/open_list.h"

int html_parser_test_allocs_left = -1;

namespace {

// Every allocation of the module: nothrow, and failing on demand in tests.
template <typename T>
T* allocate(std::size_t n) {
    if (html_parser_test_allocs_left == 0) return nullptr;
    if (html_parser_test_allocs_left > 0) html_parser_test_allocs_left--;
    return new (std::nothrow) T[n];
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

// ---- Word-at-a-time searches ---------------------------------------------------
//
// Names, values and the text between tags are mostly short: too short for
// memchr's call to pay, while a byte loop spends several instructions on
// every byte. These look at 8 bytes at a time
// (never past end; the last few bytes one by one). In a word x, the lowest
// byte flagged by zero_bytes(x) is exactly its first zero byte (higher flags
// may be false), so the lowest flag of an OR of such masks is exactly the
// first byte that any of them looks for. Little-endian only; elsewhere the
// byte loops do the work.

constexpr bool word_search = std::endian::native == std::endian::little;
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

inline std::uint64_t load_word(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - ones) & ~x & highs; }
inline std::uint64_t equal_bytes(std::uint64_t x, unsigned char c) { return zero_bytes(x ^ (ones * c)); }
inline const char* first_flagged(const char* p, std::uint64_t m) {
    return p + (std::countr_zero(m) >> 3);
}

// The first of a or b in [p, end), or end.
inline const char* find_either(const char* p, const char* end, unsigned char a, unsigned char b) {
    if constexpr (word_search) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t x = load_word(p);
            std::uint64_t m = equal_bytes(x, a) | equal_bytes(x, b);
            if (m) return first_flagged(p, m);
        }
    }
    while (p < end && byte_at(p) != a && byte_at(p) != b) p++;
    return p;
}

// The end of the run of name bytes that starts at p (end when the run does).
inline const char* name_run_end(const char* p, const char* end) {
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

[[noreturn]] void decode_lengthened() {
    // The message names the check as it stands in the source, so that a report
    // of it leads straight here.
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n",
                 "dst - (pool->buf + pool->len) <= end - beg", "html_parser", 287);
    std::abort();
}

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

// FNV-1a over c | 0x20: names equal ignoring ASCII case hash alike (so do
// a few punctuation pairs, which only the comparison tells apart).
constexpr std::uint32_t name_hash_start = 2166136261u;
inline std::uint32_t name_hash_step(std::uint32_t h, unsigned char c) {
    return (h ^ (c | 0x20u)) * 16777619u;
}

std::uint32_t hash_name(const char* begin, const char* end) {
    std::uint32_t h = name_hash_start;
    for (const char* c = begin; c < end; c++) h = name_hash_step(h, byte_at(c));
    return h;
}

bool same_name(const open_tag* r, std::uint32_t hash, const char* begin, const char* end) {
    const std::ptrdiff_t n = end - begin;
    if (r->name_hash != hash || r->name_end - r->name_begin != n) return false;
    for (const char *a = r->name_begin, *b = begin; b < end; a++, b++)
        if (ascii_lower(byte_at(a)) != ascii_lower(byte_at(b))) return false;
    return true;
}

// The slot that holds the name, or the empty slot where it would go.
std::uint32_t find_slot(const open_list* list, std::uint32_t hash, const char* begin,
                        const char* end) {
    std::uint32_t i = hash & list->slot_mask;
    while (list->slots[i] && !same_name(list->slots[i], hash, begin, end))
        i = (i + 1) & list->slot_mask;
    return i;
}

// Keeps the table at most half full so that probes stay short.
int grow_slots(open_list* list) {
    std::uint32_t cap = (list->slot_mask + 1) * 2;
    open_tag** grown = allocate<open_tag*>(cap);
    if (!grown) return 0;
    for (std::uint32_t i = 0; i < cap; i++) grown[i] = nullptr;
    for (std::uint32_t i = 0; i <= list->slot_mask; i++) {
        open_tag* r = list->slots[i];
        if (!r) continue;
        std::uint32_t j = r->name_hash & (cap - 1);
        while (grown[j]) j = (j + 1) & (cap - 1);
        grown[j] = r;
    }
    if (list->slots != list->slot_frame) delete[] list->slots;
    list->slots = grown;
    list->slot_mask = cap - 1;
    return 1;
}

// Empties slot i, moving later entries of its probe run back so that every
// name stays reachable from its home slot.
void clear_slot(open_list* list, std::uint32_t i) {
    const std::uint32_t mask = list->slot_mask;
    std::uint32_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        open_tag* r = list->slots[j];
        if (!r) break;
        std::uint32_t home = r->name_hash & mask;
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        list->slots[i] = r;
        i = j;
    }
    list->slots[i] = nullptr;
    list->slot_used--;
}

}  // namespace

void open_list_init(open_list* list) {
    list->head = nullptr;
    list->tail = nullptr;
    for (open_tag*& s : list->slot_frame) s = nullptr;
    list->slots = list->slot_frame;
    list->slot_mask = sizeof list->slot_frame / sizeof list->slot_frame[0] - 1;
    list->slot_used = 0;
    list->spare = nullptr;
    list->blocks = nullptr;
    list->block_used = 0;
}

void open_list_free(open_list* list) {
    // Oldest first: freeing the newest block first would hand the heap's
    // top back to the system (and take a system call) at nearly every block.
    open_block* oldest = nullptr;
    for (open_block* b = list->blocks; b;) {
        open_block* older = b->older;
        b->older = oldest;
        oldest = b;
        b = older;
    }
    for (open_block* b = oldest; b;) {
        open_block* newer = b->older;
        delete[] b;
        b = newer;
    }
    if (list->slots != list->slot_frame) delete[] list->slots;
    open_list_init(list);
}

namespace {

// open_list_push and open_list_find with the name's hash_name already known.
open_tag* push_hashed(open_list* list, const char* name_begin, const char* name_end,
                      std::uint32_t hash) {
    if (static_cast<std::uint32_t>(list->slot_used + 1) * 2 > list->slot_mask + 1 &&
        !grow_slots(list))
        return nullptr;
    open_tag* r = list->spare;
    if (r) {
        list->spare = r->next;
    } else {
        if (!list->blocks || list->block_used == open_block_records) {
            open_block* b = allocate<open_block>(1);
            if (!b) return nullptr;
            b->older = list->blocks;
            list->blocks = b;
            list->block_used = 0;
        }
        r = &list->blocks->records[list->block_used++];
    }
    *r = open_tag{name_begin, name_end, nullptr, list->tail, nullptr, nullptr, hash};
    if (list->tail)
        list->tail->next = r;
    else
        list->head = r;
    list->tail = r;
    std::uint32_t i = find_slot(list, hash, name_begin, name_end);
    if (list->slots[i])
        r->same_prev = list->slots[i];
    else
        list->slot_used++;
    list->slots[i] = r;
    return r;
}

inline open_tag* find_hashed(const open_list* list, const char* name_begin, const char* name_end,
                             std::uint32_t hash) {
    return list->slots[find_slot(list, hash, name_begin, name_end)];
}

}  // namespace

open_tag* open_list_push(open_list* list, const char* name_begin, const char* name_end) {
    return push_hashed(list, name_begin, name_end, hash_name(name_begin, name_end));
}

open_tag* open_list_find(const open_list* list, const char* name_begin, const char* name_end) {
    return find_hashed(list, name_begin, name_end, hash_name(name_begin, name_end));
}

void open_list_close(open_list* list, open_tag* match) {
    open_tag* const stop = match->prev;
    while (list->tail != stop) {
        open_tag* r = list->tail;
        std::uint32_t i = r->name_hash & list->slot_mask;
        while (list->slots[i] != r) i = (i + 1) & list->slot_mask;
        if (r->same_prev)
            list->slots[i] = r->same_prev;
        else
            clear_slot(list, i);
        list->tail = r->prev;
        if (list->tail)
            list->tail->next = nullptr;
        else
            list->head = nullptr;
        r->next = list->spare;
        list->spare = r;
    }
}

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

struct scan_state {
    text_pool pool;
    html_attr* attrs;
    std::int32_t attr_cap;
    open_list open;
    int out_of_memory;
    char pool_frame[256];
    html_attr attr_frame[8];

    scan_state() : pool{pool_frame, sizeof pool_frame, 0, 0, 0}, attrs(attr_frame), attr_cap(8),
                   out_of_memory(0) {
        open_list_init(&open);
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
const char* scan_bang(const char* p, const char* end) {
    if (end - p > 4 && p[2] == '-' && p[3] == '-') {
        const char* close = find_comment_end(p + 4, end);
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
// same pass.
inline int append_tag_name(text_pool* pool, const char* beg, const char* end,
                           std::uint32_t* hash) {
    const std::ptrdiff_t n = end - beg;
    if (pool->cap - pool->len > n) {
        char* dst = pool->buf + pool->len;
        std::uint32_t h = name_hash_start;
        for (const char* rd = beg; rd < end; rd++) {
            const unsigned char c = byte_at(rd);
            h = name_hash_step(h, c);
            *dst++ = static_cast<char>(ascii_lower(c));
        }
        *dst = '\0';
        pool->len += static_cast<std::int32_t>(n) + 1;
        *hash = h;
        return 1;
    }
    *hash = hash_name(beg, end);
    return pool_append(pool, beg, end, pool_lower);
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

const char* scan_tag(scan_state* st, const char* p, const char* end, tag_callback callback,
                     void* context) {
    if (p + 1 == end) return nullptr;
    if (p[1] == '!') return scan_bang(p, end);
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
        if (!append_tag_name(&st->pool, name, name_end, &hash)) return oom(st);
        html_tag tag{st->pool.buf, 1, 0, nullptr, p, q + 1, nullptr, nullptr};
        if (open_tag* match = find_hashed(&st->open, name, name_end, hash)) {
            if (match->content_start) {
                // In "<p</p>" the two tags share the '<', so the content start
                // lies one past this tag's start: the content is empty.
                tag.content_start = match->content_start <= p ? match->content_start : p;
                tag.content_end = p;
            }
            open_list_close(&st->open, match);
        }
        callback(&tag, context);
        return after_tag(q, end);
    }

    // The record goes in before the attributes are read and stays even when
    // the tag turns out malformed, so that a later end tag still pairs with it.
    // Either failing ends the scan before this tag is reported, whichever
    // fails first.
    std::uint32_t hash;
    if (!append_tag_name(&st->pool, name, name_end, &hash)) return oom(st);
    open_tag* own = push_hashed(&st->open, name, name_end, hash);
    if (!own) return oom(st);

    std::int32_t count = 0;
    for (;;) {
        q = skip_space(q, end);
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
    own->content_start = t + 1;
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

int html_scan(const char* data, std::int32_t len, tag_callback callback, void* context) {
    if (len <= 0) return 1;
    const char* const end = data + len;
    const char* p = static_cast<const char*>(std::memchr(data, '<', static_cast<std::size_t>(len)));
    if (!p) return 1;
    scan_state st;
    for (;;) {
        const char* resume = scan_tag(&st, p, end, callback, context);
        if (!resume) return st.out_of_memory ? 0 : 1;
        st.pool.len = 0;
        p = next_lt(resume, end);
        if (!p) return 1;
    }
}
