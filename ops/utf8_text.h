// UTF-8 for results that carry the file's bytes as text: character
// boundaries for cuts, and the WHATWG decoder's replacement of bytes that
// are not UTF-8 (one U+FFFD per maximal invalid sequence). Offsets always
// count the file's bytes; only the text carried changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The start of the character that holds byte `pos` of the `len` bytes: pos
// itself unless it lies inside a valid multi-byte sequence. pos == len is a
// boundary.
std::uint64_t utf8_char_start(const char* bytes, std::uint64_t len, std::uint64_t pos);

// The first boundary at or after `pos`: pos itself, or the end of the
// character it lies inside.
std::uint64_t utf8_char_end(const char* bytes, std::uint64_t len, std::uint64_t pos);

// The length of the well-formed character at s[0] of the n bytes (1 to 4),
// or, negated, how many bytes the WHATWG decoder takes as one invalid
// sequence there (n >= 1).
int utf8_sequence(const char* s, std::uint64_t n);

// Appends the bytes as valid UTF-8, each maximal invalid sequence as U+FFFD.
// Returns true when anything was replaced.
bool utf8_append_clean(std::string_view bytes, std::string* out);
