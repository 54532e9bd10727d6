// Several replacements judged against one version and applied in one
// write, and what a stale refusal can tell about each: the pieces that sit
// between loading a document and committing it, with no file access.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "body/body.h"
#include "body/encoding.h"
#include "body/near.h"
#include "ops/limits.h"
#include "store/store.h"

struct edit_input {
    std::string_view old_text;  // not empty
    std::string_view new_text;  // plain text, escaped when applied
    std::int64_t at = -1;       // the occurrence's offset, or -1: the only one
    // The n-th occurrence in the body text (from 1), when at is -1; 0: the
    // only one.
    std::int32_t occurrence = 0;
};

// How many offsets an ambiguous refusal gives in all, for a front end that
// lists them beyond the first offsets_listed.
inline constexpr std::int32_t edit_offsets_max = 10000;


enum class judge_status { ok, not_found, ambiguous, not_at_offset, overlap, out_of_memory };

struct judge_result {
    judge_status status = judge_status::ok;
    std::size_t edit = 0;            // the edit refused; overlap: the lower index
    std::size_t other = 0;           // overlap: the higher index
    std::int32_t count = 0;          // ambiguous: every occurrence; not_found: those
                                     // there are, fewer than the occurrence asked for
    std::vector<std::uint64_t> offsets;  // ambiguous: the first edit_offsets_max
    std::vector<std::uint64_t> located;  // ok: each edit's offset, in the order given
    std::vector<near_match> near;    // not_found with no occurrence at all, when asked
};

// The occurrence rule of replace, and of each edit: the one at `e.at`
// (>= 0), checked where it stands, else the e.occurrence-th (>= 1), else
// the only one. ok with *located. When r is not null: for ambiguous it gets
// every occurrence counted and the first edit_offsets_max; for not_found,
// the count (not 0 only for an occurrence past the last) and, with `near`,
// when there is none at all, where the text stands as a person reads it.
judge_status locate_edit(const char* doc, std::uint64_t len, const body_model* model,
                         const edit_input& e, std::uint64_t* located, judge_result* r,
                         bool near = false);

// Locates every edit in the document as replace locates its one (the only
// occurrence, or the one at `at`), in the order given, and reports the
// first that fails; once all are located, refuses the first pair in offset
// order that shares a byte.
judge_result judge_edits(const char* doc, std::uint64_t len, const body_model* model,
                         std::span<const edit_input> edits, bool near = false);

// The edited document: every located occurrence replaced by its new text,
// escaped for the document's `encoding` (escape_new_text), and where each
// new text begins.
struct edited_doc {
    std::unique_ptr<char[], doc_bytes_free> bytes;  // from doc_alloc
    std::uint64_t len = 0;
    std::vector<std::uint64_t> offsets;  // in the order given
    std::size_t joined = 0;              // build_status::reference: the edit
};

enum class build_status { ok, out_of_memory, too_large, reference };

// `located` is judge_edits' result for the same edits. The new texts are
// escaped so that they join nothing (escape_joined); where the bytes on both
// sides of an occurrence would still make or change a character reference
// that begins before it (an empty new text: "&noXt;" without the X), the
// build is refused with build_status::reference and `joined` set.
// With `source`, the doc_buffer that `doc` and `len` are, the new bytes are
// built in doc_alloc_from's memory, writing only what differs from it.
build_status build_edited(const char* doc, std::uint64_t len, std::span<const edit_input> edits,
                          std::span<const std::uint64_t> located, doc_encoding encoding,
                          edited_doc* out, const doc_buffer* source = nullptr);

// Where each edit's occurrence stands in `now`, when it survived the change
// from `was` (the snapshot of the version the edits were meant for; `change`
// the report between the two): located in `was` as judge_edits would,
// wholly before or after the changed stretch, and still body text at its
// shifted offset in `now`. -1 where it did not or cannot be told.
// `now_model` is null when `now` has no body.
std::vector<std::int64_t> retry_offsets(std::string_view was, std::string_view now,
                                        const body_model* now_model, const change_report& change,
                                        std::span<const edit_input> edits);
