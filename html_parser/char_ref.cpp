/*
 * Finds, measures and looks up HTML character references, with no state and no allocation. Reading
 * forward from an '&' gives a reference's length, and the white-space check relies on bytes
 * already measured that way. Reading backward from the end of a stretch finds an '&' whose
 * reference is still open. Names are found by binary search in one constant table.
 */
#include "html_parser/char_ref.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

struct named_ref {
    std::string_view name;
    const char* value;
};

// Entries must stay in ascending byte order of name: the binary search could miss one out of
// place.
constexpr named_ref refs[] = {
#include "html_parser/char_refs.inc"
};

constexpr std::size_t name_max = char_ref_name_max;
constexpr std::size_t bare_max = 6;   // the longest legacy name

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool known(std::string_view n) { return char_ref_value(n) != nullptr; }

}  // namespace

const char* char_ref_value(std::string_view name) {
    const named_ref* it = std::lower_bound(std::begin(refs), std::end(refs), name,
                                           [](const named_ref& r, std::string_view n) { return r.name < n; });
    // lower_bound gives the first name not less than the one asked for, so equality still has to
    // be checked.
    return it != std::end(refs) && it->name == name ? it->value : nullptr;
}

bool char_ref_is_white_space(const char* p, std::int32_t n) {
    const std::string_view ref(p, static_cast<std::size_t>(n));
    if (ref == "&Tab;" || ref == "&NewLine;") return true;
    if (n < 3 || p[1] != '#') return false;
    const bool hex = (p[2] | 0x20) == 'x';
    std::uint32_t v = 0;
    // Digits are not validated here. "&#x20;" gives 2, then 2 * 16 + 0 = 32, a space.
    for (std::int32_t k = hex ? 3 : 2; k < n && p[k] != ';'; k++) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        const std::uint32_t digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * (hex ? 16 : 10) + digit;
        // Stopping here keeps v from wrapping round to a white-space value on a long run of
        // digits.
        if (v > 0x10FFFF) return false;
    }
    return v == '\t' || v == '\n' || v == '\f' || v == '\r' || v == ' ';
}

const char* char_ref_open_start(const char* begin, const char* end) {
    // A numeric reference takes every digit there is, so its digits are
    // walked back however many; a name reaches no further than name_max.
    const char* q = end;
    while (q > begin && is_hex(static_cast<unsigned char>(q[-1]))) q--;
    if (q > begin && (q[-1] | 0x20) == 'x') q--;
    if (q - begin >= 2 && q[-1] == '#' && q[-2] == '&') return q - 2;
    // Not numeric, so the walk starts again from end for a name. A finished "&amp;" gives null,
    // since its ';' stops both walks at once.
    q = end;
    while (q > begin && static_cast<std::size_t>(end - q) <= name_max && is_alnum(static_cast<unsigned char>(q[-1])))
        q--;
    if (q > begin && q[-1] == '#') q--;
    return q > begin && q[-1] == '&' ? q - 1 : nullptr;
}

bool char_ref_open_at_end(const char* begin, const char* end) { return char_ref_open_start(begin, end) != nullptr; }

// p must point at an '&' before end; neither is checked.
std::int32_t char_ref_length(const char* p, const char* end) {
    const char* q = p + 1;
    if (q < end && *q == '#') {
        q++;
        const bool hex = q < end && (*q | 0x20) == 'x';
        if (hex) q++;
        const char* digits = q;
        while (q < end && (hex ? is_hex(static_cast<unsigned char>(*q)) : is_digit(static_cast<unsigned char>(*q)))) q++;
        if (q == digits) return 0;
        if (q < end && *q == ';') q++;
        return static_cast<std::int32_t>(q - p);
    }
    while (q < end && static_cast<std::size_t>(q - p - 1) < name_max && is_alnum(static_cast<unsigned char>(*q))) q++;
    const std::size_t run = static_cast<std::size_t>(q - p - 1);
    if (run == 0) return 0;
    // The cap may have cut the run short; a run of name_max bytes leaves no room for the ';' and
    // skips this lookup.
    if (q < end && *q == ';' && run + 1 <= name_max) {
        const std::string_view name(p + 1, run + 1);
        // The few that fill pages first, without the search.
        if (name == "amp;" || name == "lt;" || name == "gt;" || name == "quot;" || name == "nbsp;" ||
            known(name))
            return static_cast<std::int32_t>(run + 2);
    }
    // Longest prefix first: "&ampx" fails with "ampx", then matches "amp" and returns 4, the '&'
    // included.
    for (std::size_t n = run < bare_max ? run : bare_max; n >= 2; n--)
        if (known(std::string_view(p + 1, n))) return static_cast<std::int32_t>(n + 1);
    return 0;
}
