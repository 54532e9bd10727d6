// The agent's operations: read, find, replace and stop-session, each run to
// its end and returned as a plain result. Nothing here prints; a front end
// renders the result (ops/render.h gives the command line's exact text) and
// chooses the exit code (op_exit_code).
//
// Every operation but op_stop_session runs the relay preamble first (relay
// started when none answers, the person's saves fetched as alert lines) and
// returns it in `preamble`, also when the document then proves unreadable.
//
// These signatures and fields are kept stable: a second front end builds on
// them. Fields are filled as each status says; the others keep their
// defaults.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "body/encoding.h"
#include "body/near.h"
#include "ops/edit_batch.h"
#include "ops/outcome.h"
#include "relay/link.h"
#include "store/store.h"

// 0 for ok; 1 for a refused write; 2 for every failure (ops/outcome.h).
constexpr int op_exit_code(op_status status) { return outcome_of(status).exit_code; }

// What the relay preamble found. `relay` tells whether a relay already ran,
// was started, or could not be started (then the command line warns); the
// alerts are the relay's queued human-save notes, one line each, without the
// "alert: " of their rendering, oldest first, escaped as fetch_alerts says.
// `budget` is what the command has left for relay requests after them.
struct relay_preamble {
    relay_start relay = relay_start::running;
    std::vector<std::string> alerts;
    relay_budget budget;
};

// Runs the preamble: ensure_relay, then the alerts.
relay_preamble op_relay_preamble();

// What a front end that can say more than the command line tells about the
// data folder: "no snapshots: cannot create <session folder>" when that
// folder cannot be made (refusals then show no change and no retry
// offsets). Empty when it is there, or when no data root is named at all.
std::vector<std::string> op_data_warnings();

// ---- read ---------------------------------------------------------------------

// ok: `version` and the whole document in `doc`; its snapshot is stored.
// cannot_read: nothing else.
struct read_result {
    op_status status = op_status::cannot_read;
    relay_preamble preamble;
    std::string path;                           // as given
    char version[version_text_size] = {};
    doc_buffer doc;
    file_failure failure;                       // cannot_read: why
};
read_result op_read(const char* path);

// ---- find ---------------------------------------------------------------------

// ok: `version`, the `count` of occurrences of the text in the body text and
// the first min(count, offsets_listed) of their byte offsets, ascending; `doc`
// holds the document (for excerpts) and its snapshot is stored.
// cannot_read, no_body, out_of_memory (building the body model): nothing else;
// no snapshot is stored.
struct find_result {
    op_status status = op_status::cannot_read;
    relay_preamble preamble;
    std::string path;
    char version[version_text_size] = {};
    doc_buffer doc;
    std::uint64_t text_len = 0;                 // of the text searched for
    std::int32_t count = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<near_match> near;               // op_find_from, count 0: body_find_near's
    file_failure failure;                       // cannot_read: why
};
find_result op_find(const char* path, const char* text);
// op_find, leaving the body model it built in `model` (when ok), for a
// caller that searches the same bytes again.
find_result op_find_model(const char* path, const char* text, body_model* model);

// The stretch of `len` bytes at `offset` that find shows around an
// occurrence: excerpt_context bytes either side, cut at the document's
// edges.
struct excerpt_span {
    std::uint64_t start = 0;
    std::uint64_t len = 0;
};
excerpt_span find_excerpt_span(std::uint64_t doc_len, std::uint64_t offset,
                               std::uint64_t text_len);

// ---- replace ------------------------------------------------------------------

// replace's options, as given; `at` is -1 when --at is absent. `old_text` is
// not empty.
struct replace_options {
    const char* base = nullptr;
    const char* old_text = nullptr;
    const char* new_text = nullptr;
    std::int64_t at = -1;
};

// A write: every edit judged against `base` (the occurrence rule of
// locate_edit), all applied in one write (one new version, one snapshot, one
// agent-saved notice). replace is the write of one edit. Nothing is written
// unless the status is ok and it is no dry run. What each status stores and
// computes is its row of ops/outcome.h.
//   ok                     `version` the loaded one (== base); `new_version`
//                          the one written, or for a dry run the one the write
//                          would give; `offsets` each edit's new text in it,
//                          `judged.located` each occurrence in the base, and
//                          for a dry run `doc` the loaded document. A write
//                          also sets `notified` and `reply`: whether a relay
//                          answered the agent-saved request, and its answer
//                          cut at the first line feed ("OK 0 (relay not
//                          running)" when none answered).
//   stale                  `version` the document's now, `doc` its bytes;
//                          `change` from base and `retry` (below).
//   changed_while_editing  `version` the loaded one, `now_version` and `doc`
//                          what the second read found; `change` from `version`
//                          and `retry`.
//   not_found, ambiguous, not_at_offset, overlap
//                          `judged` says which edit (ambiguous: the count and
//                          the first edit_offsets_max offsets, of which the
//                          command line names offsets_listed; not_found: the
//                          count when an occurrence past the last was asked
//                          for, else with `near` where the text stands as a
//                          person reads it; overlap: both indices);
//                          not_at_offset: `at` that edit's offset.
//   out_of_memory          `while_replacing`: false while building the body
//                          model, true while building the new bytes.
//   cannot_read, no_body, cannot_reread, cannot_write: `failure` where the
//                          OS gave a reason, nothing else (a document in an
//                          encoding that does not keep ASCII as ASCII is
//                          cannot_write, with no reason of the OS's).
// `base` is the base as given. `version` is the loaded one whenever the
// document could be read. `encoding` is the document's declared one whenever
// it was read and not stale: the new texts are escaped for it
// (escape_new_text). `retry` holds, per edit, its occurrence's offset in the
// current document when it survived the change (retry_offsets), else -1. A
// dry run takes no lock, makes no second read and stores no snapshot, not
// even a refusal's.
struct edit_result {
    op_status status = op_status::cannot_read;
    relay_preamble preamble;
    std::string path;
    std::string base;
    char version[version_text_size] = {};
    char now_version[version_text_size] = {};
    char new_version[version_text_size] = {};
    doc_buffer doc;
    change_report change;
    std::vector<std::int64_t> retry;
    judge_result judged;
    std::int64_t at = -1;
    std::vector<std::uint64_t> offsets;
    doc_encoding encoding = doc_encoding::utf8;
    bool while_replacing = false;
    bool notified = false;
    std::string reply;
    // cannot_read, cannot_reread, cannot_write: the OS's reason and the file
    // it failed on, where there was one.
    file_failure failure;
};
// With `near`, an edit not found at all gets body_find_near's spans in
// `judged.near`: a pass over the document that the command line, which
// prints none of it, does not ask for.
edit_result op_edit(const char* path, const char* base, std::span<const edit_input> edits,
                    bool dry_run, bool near = false);

// replace: the write of the one edit its options give.
using replace_result = edit_result;
replace_result op_replace(const char* path, const replace_options& options);

// The agent-saved notice of a write that made `version` of the document at
// `path`, within what is left of the command's `budget`: `notified` when a
// relay answered; the reply cut at its first line feed and escaped as
// escape_relay_text says, or "OK 0 (relay not running)".
std::string notify_agent_saved(const char* path, const char* version, relay_budget* budget,
                               bool* notified);

// ---- stop-session -------------------------------------------------------------

// `relay_stopped`: a relay answered the STOP request. The snapshots are then
// cleared either way (`snapshots_deleted` of them).
struct stop_result {
    bool relay_stopped = false;
    int snapshots_deleted = 0;
};
stop_result op_stop_session();

// ---- replace's pieces -----------------------------------------------------------

// The worst case of html_escape: every byte becomes the five of "&amp;".
inline constexpr std::size_t escape_growth = 5;

// Writes the text with "&", "<" and ">" as "&amp;", "&lt;" and "&gt;", every
// other byte as it stands, into `out` (room for escape_growth * len bytes).
// Returns the number of bytes written.
std::size_t html_escape(const char* text, std::size_t len, char* out);

// html_escape for a document in another encoding that keeps ASCII as ASCII:
// each well-formed UTF-8 character beyond ASCII is written as a decimal
// numeric character reference ("&#224;"), which means the same character in
// any such encoding. Bytes that are not UTF-8 pass as they stand. Needs no
// more room than html_escape.
std::size_t html_escape_ascii(const char* text, std::size_t len, char* out);

// New text as it goes into a document that declares `encoding`: as UTF-8
// (html_escape) where the document is read as UTF-8, as ASCII
// (html_escape_ascii) where it keeps ASCII as ASCII. A document whose
// encoding does not is never written, so it has no escaping.
std::size_t escape_new_text(doc_encoding encoding, const char* text, std::size_t len, char* out);

// escape_new_text for text written after the bytes [written, out) and before
// the byte `next` (-1 for none), so that it joins nothing around it
// (body_new_text_join): a first or last byte that would is written as a
// numeric reference. Needs escape_joined_extra bytes beyond escape_new_text.
inline constexpr std::size_t escape_joined_extra = 8;
std::size_t escape_joined(doc_encoding encoding, const char* written, const char* text,
                          std::size_t len, int next, char* out);

// The reply as the final line shows it: cut at its first line feed.
void cut_at_line_feed(char* reply);
