// Word-at-a-time byte searches shared by the tag scanner and browser_text.
//
// Names, values and the text between tags are mostly short: too short for
// memchr's call to pay, while a byte loop spends several instructions on
// every byte. These look at 16 bytes at a time where SSE2 is there (every
// x86-64), else at 8 (never past end; the last few bytes one by one). In a
// word x, the lowest byte flagged by zero_bytes(x) is exactly its first zero
// byte (higher flags may be false), so the lowest flag of an OR of such masks
// is exactly the first byte that any of them looks for. Little-endian only;
// elsewhere the byte loops do the work.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
inline __m128i load_16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i bytes_of(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline unsigned mask_of(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// The first of a or b in [p, end), or end.
inline const char* find_either(const char* p, const char* end, unsigned char a, unsigned char b) {
#if defined(__SSE2__)
    const __m128i va = bytes_of(a), vb = bytes_of(b);
    for (; end - p >= 16; p += 16) {
        const __m128i x = load_16(p);
        const unsigned m = mask_of(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
        if (m) return p + std::countr_zero(m);
    }
#endif
    if constexpr (word_search) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t x = load_word(p);
            std::uint64_t m = equal_bytes(x, a) | equal_bytes(x, b);
            if (m) return first_flagged(p, m);
        }
    }
    while (p < end && static_cast<unsigned char>(*p) != a && static_cast<unsigned char>(*p) != b) p++;
    return p;
}

// The first c in [p, end), or end. What follows is often near, so the first
// bytes are looked at before memchr's call.
inline const char* find_near(const char* p, const char* end, unsigned char c) {
    const char* stop = end - p > 32 ? p + 32 : end;
    const char* hit = find_either(p, stop, c, c);
    if (hit < stop || stop == end) return hit;
    hit = static_cast<const char*>(std::memchr(stop, c, static_cast<std::size_t>(end - stop)));
    return hit ? hit : end;
}
