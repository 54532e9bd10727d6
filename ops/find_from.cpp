#include "ops/find_from.h"

find_listing find_from(const char* doc, body_model* model, std::string_view needle,
                       std::uint64_t from, std::int32_t limit) {
    find_listing r;
    r.count = body_find(doc, model, needle.data(), needle.size(), nullptr, 0);
    if (r.count == 0) return r;
    // Occurrences at or after `from` are exactly those of a body that starts
    // there; one more than the limit tells whether more follow.
    std::uint64_t body_start = model->body_start;
    if (from > model->body_start) model->body_start = from;
    r.offsets.resize(static_cast<std::size_t>(limit) + 1);
    std::int32_t n = body_find(doc, model, needle.data(), needle.size(), r.offsets.data(),
                               limit + 1);
    model->body_start = body_start;
    r.more = n > limit;
    r.offsets.resize(static_cast<std::size_t>(n > limit ? limit : n));
    return r;
}
