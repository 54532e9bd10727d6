// The body text model and search.
#include "body/body.h"

#include <cstring>

int body_occurs_at(const char* doc, std::uint64_t doc_len, const body_model* model,
                   const char* needle, std::uint64_t n, std::uint64_t o) {
    // Written so that no sum can wrap: o and n both come from outside.
    if (n > doc_len || o > doc_len - n) return 0;
    if (o < model->body_start || n > model->body_end || o > model->body_end - n) return 0;
    if (std::memcmp(doc + o, needle, n) != 0) return 0;
    for (std::int32_t i = 0; i < model->range_count; i++) {
        const byte_range& r = model->ranges[i];
        if (r.start < o + n && o < r.end) return 0;
    }
    return 1;
}
