/*
 * Finds the faults inside the strings of one JSON line and works out where in the message the
 * first of them lies. scan_line walks the bytes once, numbers the strings from 1, member names
 * included, and builds a repaired copy if it meets a fault. read_refused_line then runs a JSON
 * parser over a text and counts its strings the same way, so that a string's number links the two
 * passes. That text must therefore hold the same strings in the same order as the scanned line, as
 * the repaired copy does. fault_text puts the first fault into words.
 */
#include "mcp/line_check.h"

#include <algorithm>
#include <cstdint>

#include "ops/utf8_text.h"

namespace {

// Six ASCII characters, the JSON escape of U+FFFD, so the repaired string stays valid whatever
// bytes it replaces.
constexpr std::string_view replacement = "\\ufffd";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX at line[i] (the backslash), or -1.
long unicode_escape(std::string_view line, std::size_t i) {
    // The length test comes first, so the caller may pass an i at or past the line's end, as the
    // search for a low surrogate does.
    if (i + 6 > line.size() || line[i] != '\\' || line[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; k++) {
        int h = hex_value(line[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool printable_ascii(std::string_view s) {
    // Bytes of 0x80 and above fail whether char is signed or not. An empty text passes.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

struct scanner {
    std::string_view line;
    line_scan* out = nullptr;
    std::size_t copied = 0;  // line[copied, i) still to go into `repaired`
    // The number of the current string, counted from 1; 0 before the first.
    std::size_t strings = 0;

    // The bytes [at, at + n) are a fault of this kind in the current string.
    void fault(std::size_t at, std::size_t n, text_fault kind, std::string_view escape) {
        // Each faulty string is entered once, in rising order, which the binary search in
        // facts_reader::bad relies on.
        if (out->bad_strings.empty() || out->bad_strings.back() != strings)
            out->bad_strings.push_back(strings);
        // Only the line's first fault is described; later ones are just repaired.
        if (out->fault == text_fault::none) {
            out->fault = kind;
            out->bad_string = strings;
            if (printable_ascii(escape)) out->escape = escape;
        }
        // In "a\qb" with its quotes, the backslash at 2 is the fault: the two bytes before it are
        // copied, the replacement follows, and copied becomes 3, so the q is kept as text.
        out->repaired.append(line.substr(copied, at - copied));
        out->repaired.append(replacement);
        copied = at + n;
    }
};

}  // namespace

line_scan scan_line(std::string_view line) {
    line_scan r;
    scanner sc{line, &r};
    int depth = 0;
    bool in_string = false;
    std::size_t i = 0, n = line.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                sc.strings++;
            } else if (c == '[' || c == '{') {
                // Both kinds of bracket share one count, and a stray closer cannot take it below
                // 0. Whether they match is left to the parser.
                if (++depth > r.depth) r.depth = depth;
            } else if ((c == ']' || c == '}') && depth > 0) {
                depth--;
            }
            i++;
            continue;
        }
        // Escaped quotes are stepped over together with their backslash below, so a quote seen
        // here ends the string.
        if (c == '"') {
            in_string = false;
            i++;
        } else if (c == '\\') {
            // NUL stands for the end of the line. A real NUL after the backslash takes the same
            // path and is then met again as a control byte.
            char e = i + 1 < n ? line[i + 1] : '\0';
            if (e == 'u') {
                long u = unicode_escape(line, i);
                if (u < 0) {
                    sc.fault(i, 1, text_fault::bad_escape, line.substr(i, std::min<std::size_t>(6, n - i)));
                    i++;
                } else if (u >= 0xD800 && u <= 0xDBFF) {
                    long low = unicode_escape(line, i + 6);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        i += 12;
                    } else {
                        sc.fault(i, 6, text_fault::lone_surrogate, line.substr(i, 6));
                        i += 6;
                    }
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    sc.fault(i, 6, text_fault::lone_surrogate, line.substr(i, 6));
                    i += 6;
                } else {
                    i += 6;
                }
            } else if (e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                i += 2;
            } else {
                // Only the backslash goes: what follows is read as text.
                sc.fault(i, 1, text_fault::bad_escape, line.substr(i, i + 1 < n ? 2 : 1));
                i++;
            }
        } else if (c < 0x20) {
            sc.fault(i, 1, text_fault::control, "");
            i++;
        } else if (c < 0x80) {
            i++;
        } else {
            // A positive result is the length of a valid sequence; otherwise its negative is the
            // number of bytes to replace. The loop counts on it not being 0, or i would stand
            // still.
            int k = utf8_sequence(line.data() + i, n - i);
            if (k > 0) {
                i += static_cast<std::size_t>(k);
            } else {
                sc.fault(i, static_cast<std::size_t>(-k), text_fault::invalid_utf8, "");
                i += static_cast<std::size_t>(-k);
            }
        }
    }
    // Without a fault repaired stays empty and the line itself is the text to use.
    if (r.fault != text_fault::none) r.repaired.append(line.substr(sc.copied));
    return r;
}

// Returns the end of a sentence whose subject the caller supplies, such as "holds an invalid
// escape \q".
std::string fault_text(const line_scan& scan) {
    std::string s;
    switch (scan.fault) {
    case text_fault::none: return s;
    case text_fault::invalid_utf8: return "is not valid UTF-8";
    case text_fault::lone_surrogate: s = "holds an unpaired surrogate"; break;
    case text_fault::bad_escape: s = "holds an invalid escape"; break;
    case text_fault::control: return "holds a control character that is not escaped";
    }
    if (!scan.escape.empty()) {
        s += ' ';
        s += scan.escape;
    }
    return s;
}

// ---- The events of a refused line ---------------------------------------------

namespace {

// One step of the path to a value: a member's name or an element's index.
struct step {
    bool is_index = false;
    std::string name;
    std::size_t index = 0;
};

// Receives the parser's events in text order; returning true lets the parse go on. path has one
// step per open container down to mcp_depth_max, and deeper containers are only counted in depth.
struct facts_reader {
    const line_scan* scan = nullptr;
    line_facts* f = nullptr;
    // The containers open at depths 1 to mcp_depth_max, each with the step
    // to the value now being read in it.
    std::vector<step> path;
    int depth = 0;
    std::size_t strings = 0;
    std::vector<step> fault_path;
    bool fault_in_name = false;

    bool bad(std::size_t ordinal) const {
        return std::binary_search(scan->bad_strings.begin(), scan->bad_strings.end(), ordinal);
    }
    bool at_member(const char* name) const {
        return depth == 1 && !path.empty() && !path[0].is_index && path[0].name == name;
    }
    // A value (scalar or container) begins in the innermost container.
    void begin_value() {
        // Runs afresh for a repeated "id", so the last one decides. An id that is an object or
        // array ends up present but not usable.
        if (at_member("id")) {
            f->has_id = true;
            f->id_usable = f->id_faulty = f->id_first_fault = false;
            f->id = nullptr;
        }
    }
    // A value ended: an array's next element has the next index.
    void end_value() {
        // The depth tests come first: at depth 0 path is empty, and beyond the maximum its last
        // step belongs to an outer container.
        if (depth >= 1 && depth <= mcp_depth_max && path.back().is_index) path.back().index++;
    }
    bool scalar_id(json v) {
        begin_value();
        // Strings and integers make a usable id; null, booleans and floats do not.
        if (at_member("id") && (v.is_string() || v.is_number_integer())) {
            f->id_usable = true;
            f->id = std::move(v);
        }
        end_value();
        return true;
    }

    bool null() { return scalar_id(nullptr); }
    bool boolean(bool v) { return scalar_id(v); }
    bool number_integer(request_json::number_integer_t v) { return scalar_id(v); }
    bool number_unsigned(request_json::number_unsigned_t v) { return scalar_id(v); }
    bool number_float(request_json::number_float_t v, const request_json::string_t&) { return scalar_id(v); }
    bool binary(request_json::binary_t&) { return scalar_id(nullptr); }
    bool string(request_json::string_t& v) {
        strings++;
        bool faulty = bad(strings);
        // Copied before end_value moves an array's index on.
        if (strings == scan->bad_string && depth <= mcp_depth_max) fault_path = path;
        if (at_member("method")) f->method = v;
        if (faulty) {
            bool id = at_member("id");
            // A faulty id is passed on as null, so that its repaired text is not taken for the
            // real id. The flags are set afterwards because begin_value clears them.
            scalar_id(nullptr);
            if (id) {
                f->id_faulty = true;
                f->id_first_fault = strings == scan->bad_string;
            }
            return true;
        }
        return scalar_id(v);
    }
    bool open(bool object) {
        // Must run before depth grows, since the container is itself a value of the one around it.
        begin_value();
        if (depth == 0) f->is_object = object;
        depth++;
        if (depth <= mcp_depth_max) path.push_back(step{!object, "", 0});
        return true;
    }
    bool close() {
        // Tests the same depth as the push in open(), so pushes and pops stay matched. end_value
        // comes after the decrement, to advance the index in the outer array.
        if (depth <= mcp_depth_max) path.pop_back();
        depth--;
        end_value();
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(request_json::string_t& k) {
        // Counted before the depth test, or the numbers of later strings would no longer agree
        // with scan_line's.
        strings++;
        if (depth > mcp_depth_max) return true;
        if (strings == scan->bad_string) {
            // The last step is left out because it still holds the previous member's name; the
            // path then leads to the object that holds the faulty name.
            fault_path.assign(path.begin(), path.end() - 1);
            fault_in_name = true;
        }
        path.back().name = k;
        return true;
    }
    template <typename E>
    bool parse_error(std::size_t, const std::string&, const E&) {
        return false;
    }
};

// "edits[2].new" for the steps.
std::string joined(std::vector<step>::const_iterator from, std::vector<step>::const_iterator to) {
    std::string s;
    for (auto it = from; it != to; ++it) {
        if (it->is_index) {
            s += '[';
            s += std::to_string(it->index);
            s += ']';
        } else {
            if (!s.empty()) s += ".";
            s += it->name;
        }
    }
    return s;
}

}  // namespace

line_facts read_refused_line(std::string_view text, const line_scan& scan) {
    line_facts f;
    facts_reader reader;
    reader.scan = &scan;
    reader.f = &f;
    // The parser itself, not sax_parse: that one also instantiates the
    // library's binary formats, whose half-size floats need libm's ldexp,
    // and the product links the C library alone.
    auto input = nlohmann::detail::input_adapter(text.begin(), text.end());
    // The final true makes text after the first value an error. Exceptions are off, so a failure
    // comes back as false through parse_error.
    f.parsed = nlohmann::detail::parser<request_json, decltype(input)>(std::move(input), nullptr,
                                                                       false, false)
                   .sax_parse(&reader, true);
    // After a failed parse f still carries the id and method read up to that point, but no place.
    if (!f.parsed || scan.bad_string == 0) return f;
    const std::vector<step>& p = reader.fault_path;
    // Decided after the whole parse, so it does not matter whether method came before or after
    // params.
    bool under_arguments = f.method == "tools/call" && p.size() >= 2 && !p[0].is_index &&
                           p[0].name == "params" && !p[1].is_index && p[1].name == "arguments";
    f.in_params = !p.empty() && !p[0].is_index && p[0].name == "params";
    if (under_arguments) {
        // The steps params, arguments, edits, 2, new give "argument edits[2].new". Nothing is left
        // when the fault is in a name directly under arguments, or when arguments is itself a
        // string.
        std::string rest = joined(p.begin() + 2, p.end());
        if (reader.fault_in_name) f.where = rest.empty() ? "an argument name" : "a name in argument " + rest;
        else f.where = rest.empty() ? "arguments" : "argument " + rest;
    } else {
        std::string all = joined(p.begin(), p.end());
        if (reader.fault_in_name) f.where = all.empty() ? "a member name" : "a name in " + all;
        else f.where = all;
    }
    return f;
}
