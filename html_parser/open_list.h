// The open-element list of html_scan, with an index by name so that pairing
// an end tag never walks the list. Internal to html_parser; the tests drive
// it directly to compare it with a plain walk of the list.
//
// The list holds the records in the order of their start tags (appended at
// the tail). The index is an open-addressing table with one slot per name
// (compared ignoring ASCII case) that has open records; the slot points at
// the newest such record, and each record points at the next older one of
// the same name (same_prev). Closing removes records from the tail only, and
// the tail is always the newest record of its name, so every removal is at
// the top of its name's chain.
#pragma once

#include <cstdint>

#include "html_parser/html_parser.h"

// Records are carved from blocks of this many, so that a document of many
// open elements (unclosed void elements) costs one allocation per block
// rather than one per record; the blocks live until open_list_free.
inline constexpr int open_block_records = 64;

struct open_block {
    open_block* older;
    open_tag records[open_block_records];
};

struct open_list {
    open_tag* head;
    open_tag* tail;
    open_tag** slots;  // slot_frame until the first growth, then a heap table
    std::uint32_t slot_mask;
    std::int32_t slot_used;
    open_tag* slot_frame[64];
    open_tag* spare;  // records closed, kept for reuse (linked by next) until free
    open_block* blocks;     // the newest block, linked to the older ones
    std::int32_t block_used;  // records handed out from the newest block
};

void open_list_init(open_list* list);

// Frees every record block and a heap table; the list is empty afterwards.
void open_list_free(open_list* list);

// Appends a record for the name [name_begin, name_end) at the tail, with no
// content start. Null when memory ran out; the list is then unchanged.
[[nodiscard]] open_tag* open_list_push(open_list* list, const char* name_begin,
                                       const char* name_end);

// The newest open record whose name equals [name_begin, name_end) ignoring
// ASCII case; null when there is none.
open_tag* open_list_find(const open_list* list, const char* name_begin, const char* name_end);

// Unlinks and frees match and every record after it; match's predecessor
// becomes the tail.
void open_list_close(open_list* list, open_tag* match);

// Test hook for the allocation failures of html_parser: while it is 0 or
// more, that many allocations still succeed and every later one fails.
// -1 (the default) leaves allocation alone.
extern int html_parser_test_allocs_left;
