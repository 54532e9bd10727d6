// How far a character reference reaches in text, as a browser's tokenizer
// reads it in the data state: "&#38;", "&#x26;" (digits as many as there
// are, the ';' optional), and the named ones, the longest name that fits,
// the legacy ones also without their ';'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The longest name of a named reference, its ';' included.
inline constexpr std::size_t char_ref_name_max = 32;

// What the named reference `name` stands for, in UTF-8 ("amp;" or, for a
// legacy one, "amp": the name after the '&', with its ';' where written);
// null when there is no such name.
[[nodiscard]] const char* char_ref_value(std::string_view name);

// The length of the reference whose '&' is at p (end bounds the bytes), or
// 0 when that '&' begins none.
[[nodiscard]] std::int32_t char_ref_length(const char* p, const char* end);

// Whether the reference of n bytes at p (char_ref_length's) stands for
// white space: tab, line feed, form feed, carriage return or space.
[[nodiscard]] bool char_ref_is_white_space(const char* p, std::int32_t n);

// Whether the bytes [begin, end) end in an '&' and what may follow it in a
// reference ("&", "&no", "&#x2"), so that a letter, digit, '#' or ';' right
// after them could make a reference or change the one there.
[[nodiscard]] bool char_ref_open_at_end(const char* begin, const char* end);

// The '&' of that open reference: the last one in [begin, end) whose
// reference bytes written after end could make or change; null when none.
[[nodiscard]] const char* char_ref_open_start(const char* begin, const char* end);
