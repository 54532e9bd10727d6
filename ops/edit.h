// Edits in batches, find listed from an offset, and ranges of a read: the
// operations of the MCP front end that the command line has no word for,
// built like ops/ops.h's and returning plain results the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ops/edit_batch.h"
#include "ops/ops.h"

// A judged edit's status as an operation reports it.
op_status judged_status(judge_status s);

// ---- edit ---------------------------------------------------------------------

// Every edit judged against `base` as op_replace judges its one, all applied
// in one write (one new version, one snapshot, one agent-saved notice).
// Nothing is written unless the status is ok and it is no dry run.
//   ok                     `version` the loaded one (== base); `new_version`
//                          the one written, or for a dry run the one the write
//                          would give; `offsets` each edit's new text in it,
//                          `judged.located` each occurrence in the base, and
//                          for a dry run `doc` the loaded document. A write
//                          also sets `notified` and `reply` as op_replace does.
//   stale                  `version` the document's now, `doc` its bytes;
//                          `change` from base and `retry` (below).
//   changed_while_editing  `version` the loaded one, `now_version` and `doc`
//                          what the second read found; `change` from `version`
//                          and `retry`.
//   not_found, ambiguous, not_at_offset, overlap
//                          `judged` says which edit (ambiguous: the count and
//                          the first offsets; overlap: both indices).
//   out_of_memory          `while_replacing` as for op_replace.
//   cannot_read, no_body, cannot_reread, cannot_write: nothing else (a
//                          document in an encoding that does not keep ASCII as
//                          ASCII is cannot_write, as for op_replace).
// `encoding` is the document's declared one whenever it was read and not
// stale: the new texts are escaped for it (escape_new_text).
// `retry` holds, per edit, its occurrence's offset in the current document
// when it survived the change (retry_offsets), else -1. Unlike op_replace, a
// stale refusal stores the current version's snapshot, so that a retry
// refused again can still show its change. A dry run takes no lock, makes no
// second read and stores no snapshot, not even a refusal's.
struct edit_result {
    op_status status = op_status::cannot_read;
    relay_preamble preamble;
    std::string path;
    char version[version_text_size] = {};
    char now_version[version_text_size] = {};
    char new_version[version_text_size] = {};
    doc_buffer doc;
    change_report change;
    std::vector<std::int64_t> retry;
    judge_result judged;
    std::vector<std::uint64_t> offsets;
    doc_encoding encoding = doc_encoding::utf8;
    bool while_replacing = false;
    bool notified = false;
    std::string reply;
};
edit_result op_edit(const char* path, const char* base, std::span<const edit_input> edits,
                    bool dry_run);

// ---- find from an offset ------------------------------------------------------

// op_find, with `offsets` those of the occurrences at or after `from`, at
// most `limit` (1 or more) of them; `more` when another one follows the last
// listed. `count` still covers the whole body text.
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
