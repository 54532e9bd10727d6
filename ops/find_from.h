// find's search, listed from an offset onwards: the count still covers the
// whole body text, as the command line counts it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "body/body.h"

struct find_listing {
    std::int32_t count = 0;               // every occurrence in the body text
    std::vector<std::uint64_t> offsets;   // those at or after `from`, at most `limit`
    bool more = false;                    // another one follows the last listed
};

// `model` is only borrowed: its span is narrowed for the listing and put
// back before this returns.
find_listing find_from(const char* doc, body_model* model, std::string_view needle,
                       std::uint64_t from, std::int32_t limit);
