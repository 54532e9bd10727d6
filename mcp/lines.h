// Splits a byte stream into lines of at most a fixed size without ever
// holding more than that size: a longer line is dropped as it arrives and
// reported once, when its line feed (or the end of input) comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest line the server accepts, without its line feed.
inline constexpr std::size_t mcp_line_max = 64u * 1024 * 1024;

struct line_splitter {
    std::size_t cap = mcp_line_max;
    std::string pending;        // the start of a line that spans chunks
    bool discarding = false;    // inside a line already known to be too long
    bool handed_out = false;    // `pending` was last returned as a line
};

enum class line_kind {
    none,      // the chunk is used up (or the input ended with nothing left)
    line,      // `line` holds one line, its line feed and one carriage return
               // before it removed; valid until the next call
    too_long,  // a line longer than `cap` ended; its bytes are gone
};

// The next line from `chunk`, starting at *pos and moving it on. Call until
// it gives none, then feed the next chunk.
line_kind splitter_next(line_splitter* s, std::string_view chunk, std::size_t* pos,
                        std::string_view* line);

// At the end of input: the last line when it had no line feed.
line_kind splitter_finish(line_splitter* s, std::string_view* line);
