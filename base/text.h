// Text helpers every module may use: ASCII case, the escaped excerpt, and
// formatting into a buffer. No state, no output.
#pragma once

#include <cstdint>
#include <string>

// A-Z to a-z; every other byte as it stands.
inline unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Appends at most `cap` of the bytes, with line feed, carriage return and tab
// as \n, \r and \t, then "..." when there were more than `cap` bytes. Reads
// no byte beyond the cap.
void print_excerpt(std::string* out, const char* bytes, std::uint64_t len, std::uint64_t cap);

// Appends the formatted text (printf's rules).
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void append_format(std::string* out, const char* format, ...);
