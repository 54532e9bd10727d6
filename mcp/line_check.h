// What a line tells before it is parsed, and what can still be found in a
// line that cannot be taken as it stands.
//
// Two kinds of line are never handed to the JSON library whole: one nested
// deeper than mcp_depth_max (the library's values copy and free themselves
// recursively, so depth is stack), and one whose strings are not valid text
// (bytes that are not UTF-8, an escape of half a surrogate pair, an escape
// JSON does not have, a raw control character), which the library refuses
// as a whole without saying where. For both, the line (with each fault in
// its strings replaced by U+FFFD) is read event by event, without building
// values, for the request's id and method and for where the first fault
// stands, so that the refusal reaches the request that caused it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/json.h"

// The deepest nesting of arrays and objects a line may hold; the request
// itself is one.
inline constexpr int mcp_depth_max = 64;

enum class text_fault : unsigned char {
    none,
    invalid_utf8,    // bytes that are not UTF-8
    lone_surrogate,  // \ud800 without its \udc00.. partner, or the partner alone
    bad_escape,      // a backslash JSON gives no meaning to (\x, \u12G4)
    control,         // a byte below 0x20 written as it stands
};

struct line_scan {
    int depth = 0;              // the deepest nesting of arrays and objects
    std::size_t bad_string = 0; // the first string with a fault, counted from 1; 0: none
    std::vector<std::size_t> bad_strings;  // every one, in order
    text_fault fault = text_fault::none;
    std::string escape;         // lone_surrogate, bad_escape: the escape as written,
                                // when it is printable ASCII
    std::string repaired;       // with a fault: the line, each fault as \ufffd
};

// One pass over the bytes, strings told from the rest by their quotes.
line_scan scan_line(std::string_view line);

// What the events of a refused line show (scan_line's `repaired` when it
// has a fault, else the line itself).
struct line_facts {
    bool parsed = false;      // the text is JSON
    bool is_object = false;   // ... and an object
    bool has_id = false;      // it has a member "id"
    bool id_usable = false;   // a string or an integer, and without a fault
    bool id_faulty = false;   // a string with a fault
    bool id_first_fault = false;  // ... the first one (`fault_text` is its)
    json id;                  // id_usable: the id
    std::string method;       // the member "method" when it is a string
    // The fault's place as a refusal names it: "argument old", "argument
    // edits[2].new" under a tools/call's arguments, "params.clientInfo.name"
    // elsewhere, "a name in argument edits[0]" for a member's name.
    std::string where;
    bool in_params = false;   // the fault's place is under params
};

line_facts read_refused_line(std::string_view text, const line_scan& scan);

// How the fault reads after the name of its place: "is not valid UTF-8",
// "holds an unpaired surrogate \ud800", ...
std::string fault_text(const line_scan& scan);
