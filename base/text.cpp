/*
 * Both helpers add to the end of the caller's string and leave what it already holds in place.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdio>

void print_excerpt(std::string* out, const char* bytes, std::uint64_t len, std::uint64_t cap) {
    std::uint64_t n = len < cap ? len : cap;
    for (std::uint64_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\n') out->append("\\n");
        else if (c == '\r') out->append("\\r");
        else if (c == '\t') out->append("\\t");
        else out->push_back(c);
    }
    if (len > cap) out->append("...");
}

void append_format(std::string* out, const char* format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    // This first pass also measures: 255 characters still fit beside the terminator, 256 need the
    // second pass. It uses up `ap`, hence the copy.
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        out->append(small, static_cast<std::size_t>(n));
    } else {
        std::size_t at = out->size();
        // The extra byte holds vsnprintf's terminator; the last resize drops it again.
        out->resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out->data() + at, static_cast<std::size_t>(n) + 1, format, again);
        out->resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}
