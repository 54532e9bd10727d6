// Find listed from an offset and ranges of a read: the operations of the MCP
// front end that the command line has no word for, built like ops/ops.h's
// and returning plain results the same way. (Batches of edits are op_edit,
// in ops/ops.h beside the replace that is one of them.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ops/edit_batch.h"
#include "ops/ops.h"

// A judged edit's status as an operation reports it.
op_status judged_status(judge_status s);

// ---- find from an offset ------------------------------------------------------

// op_find, with `offsets` those of the occurrences at or after `from`, at
// most `limit` (1 or more) of them; `more` when another one follows the last
// listed. `count` still covers the whole body text; when it is 0, `near`
// says where the text stands as a person reads it.
find_result op_find_from(const char* path, const char* text, std::uint64_t from,
                         std::int32_t limit, bool* more);

// ---- a range of a read --------------------------------------------------------

// The bytes of a `len`-byte document that a ranged read gives: from `offset`
// (moved back to its character's start) for `length` bytes (all to the end
// when negative), at most `cap`; the end moved back to a character's start.
// An offset at or past the end gives an empty range at `offset`.
struct read_window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool truncated = false;  // cut at `cap` before the range's end
};
read_window read_range(const char* bytes, std::uint64_t len, std::uint64_t offset,
                       std::int64_t length, std::uint64_t cap);
