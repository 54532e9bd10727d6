// Where a text that body_find does not find stands as a person reads the
// page: with character references decoded (the file's "caf&eacute;" reads
// as the text's "café", its "&amp;" as "&"), markup between its characters
// skipped ("over <em>the</em> river" reads as "over the river"), and every
// run of white space (no-break spaces too) read as one space. The text is
// read the same way, its tags left out. It tells an agent why its text was
// not found and where the text it meant stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "body/body.h"

// At most this many spans are reported, the first in the document.
inline constexpr int near_max = 5;
// A longer text is not looked for: no text that long is a near miss.
inline constexpr std::size_t near_text_max = 65536;

struct near_match {
    std::uint64_t offset = 0;  // the span in the document, from its first
    std::uint64_t length = 0;  // character read to its last
    // What differs from the text as written, each of these that applies, in
    // this order, joined by "; ": "crosses markup", "written as `&amp;`"
    // (the file's writing of the first character written otherwise),
    // "white space differs", "the text holds markup".
    std::string differs;
};

// The spans of the body text of `model`'s document that read as `text`
// reads, in document order and not overlapping, at most `max`. Linear in
// the document. Nothing when the text reads as nothing, is longer than
// near_text_max, or memory runs out.
std::vector<near_match> body_find_near(const char* doc, const body_model* model,
                                       std::string_view text, int max = near_max);
