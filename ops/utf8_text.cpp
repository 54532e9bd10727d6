#include "ops/utf8_text.h"

// The length of the well-formed sequence at s[0] (1 to 4), or, negated, how
// many bytes the decoder consumes before it gives up (the maximal subpart of
// a sequence: its lead and the continuation bytes that were still in range).
static int sequence_at(const unsigned char* s, std::uint64_t n) {
    unsigned char b = s[0];
    if (b < 0x80) return 1;
    int need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lower = 0xA0;       // no overlong forms
        if (b == 0xED) upper = 0x9F;       // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lower = 0x90;       // no overlong forms
        if (b == 0xF4) upper = 0x8F;       // nothing above U+10FFFF
    } else {
        return -1;
    }
    int got = 0;
    while (got < need) {
        if (static_cast<std::uint64_t>(got) + 1 >= n) return -(got + 1);
        unsigned char c = s[got + 1];
        if (c < lower || c > upper) return -(got + 1);
        lower = 0x80;
        upper = 0xBF;
        got++;
    }
    return need + 1;
}

static const unsigned char* ubytes(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

std::uint64_t utf8_char_start(const char* bytes, std::uint64_t len, std::uint64_t pos) {
    if (pos >= len) return pos;
    const unsigned char* s = ubytes(bytes);
    // A character is at most 4 bytes: its lead lies within 3 bytes before.
    for (std::uint64_t back = 1; back <= 3 && back <= pos; back++) {
        std::uint64_t p = pos - back;
        if ((s[p] & 0xC0) != 0x80) {
            int n = sequence_at(s + p, len - p);
            return n > 0 && p + static_cast<std::uint64_t>(n) > pos ? p : pos;
        }
    }
    return pos;
}

std::uint64_t utf8_char_end(const char* bytes, std::uint64_t len, std::uint64_t pos) {
    std::uint64_t start = utf8_char_start(bytes, len, pos);
    if (start == pos) return pos;
    return start + static_cast<std::uint64_t>(sequence_at(ubytes(bytes) + start, len - start));
}

int utf8_sequence(const char* s, std::uint64_t n) { return sequence_at(ubytes(s), n); }

bool utf8_append_clean(std::string_view bytes, std::string* out) {
    const unsigned char* s = ubytes(bytes.data());
    std::uint64_t n = bytes.size();
    bool replaced = false;
    std::uint64_t i = 0, run = 0;  // [run, i) is valid and not yet copied
    while (i < n) {
        int k = sequence_at(s + i, n - i);
        if (k > 0) {
            i += static_cast<std::uint64_t>(k);
            continue;
        }
        out->append(bytes.data() + run, i - run);
        out->append("\xEF\xBF\xBD");
        replaced = true;
        i += static_cast<std::uint64_t>(-k);
        run = i;
    }
    out->append(bytes.data() + run, n - run);
    return replaced;
}
