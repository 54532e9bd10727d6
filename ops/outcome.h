// Every outcome of an operation, described once: what kind it is, the exit
// code, MCP's `reason`, the command line's line and MCP's, and
// what a write does about snapshots and retry offsets. The renderers
// (ops/render.cpp, mcp/tools.cpp) and op_exit_code read this table; adding
// an outcome is one row here plus the arguments its line takes, and the
// switches over op_status (none has a default, and ops, cli and mcp build
// with -Wswitch-enum) name every place that must say more.
#pragma once

#include <cstddef>

enum class op_status {
    ok,
    cannot_read,            // the document could not be read
    no_body,                // the document has no <body> element
    out_of_memory,          // see the result's `while_replacing`
    stale,                  // a write: the document is no longer `base`
    not_found,              // a write: an old text is not in the body text
    ambiguous,              // a write: an old text occurs more than once and no at
    not_at_offset,          // a write: at names no occurrence of the old text
    changed_while_editing,  // a write: the document changed between the reads
    cannot_reread,          // a write: the second read failed
    cannot_write,           // a write: the new document could not be written
    overlap,                // a batch of edits: two edits share a byte
    structure,              // a write: the body would begin elsewhere, or a frameset take it
    reference,              // a write: a new text would join a character reference
    elements,               // a write: removing a text would change the elements around it
};

enum class outcome_kind {
    done,     // the operation did what was asked
    refused,  // a write refused for what the document holds; nothing written
    failed,   // the document or the system failed the operation
};

struct outcome {
    op_status status;
    outcome_kind kind;
    int exit_code;          // the command line's
    const char* reason;     // MCP's `reason` (null for done)
    // The command line's line (a replace's, and every operation's for a
    // failure), a printf format whose arguments ops/render.cpp gives: for a
    // failure the path (out_of_memory: first "reading" or "replacing"). Null
    // where the text is the renderer's own (done).
    const char* line;
    // MCP's line for replace and edit, which names MCP's arguments (old, at,
    // new): where it is about one edit, its first argument names that edit
    // ("edit 2: ", or "" for replace). Null where it is `line`.
    const char* mcp_line;
    // A write stores the snapshot of the version the result names (the one
    // written, or the document as the refusal found it), so that a later
    // refusal against that version can show its change. Never in a dry run.
    bool stores_snapshot;
    // A write refused for a changed document gives each edit's offset in the
    // document as it is now, where it survived the change.
    bool computes_retry;
};

// Indexed by op_status, in its order.
inline constexpr outcome outcomes[] = {
    {op_status::ok, outcome_kind::done, 0, nullptr, nullptr, nullptr, true, false},
    {op_status::cannot_read, outcome_kind::failed, 2, "cannot_read", "error: cannot read %s\n",
     nullptr, false, false},
    {op_status::no_body, outcome_kind::failed, 2, "no_body", "error: no <body> element in %s\n",
     nullptr, false, false},
    {op_status::out_of_memory, outcome_kind::failed, 2, "out_of_memory",
     "error: out of memory while %s %s\n", nullptr, false, false},
    {op_status::stale, outcome_kind::refused, 1, "changed",
     "refused: %s changed since version %s (now %s)\n", nullptr, true, true},
    {op_status::not_found, outcome_kind::refused, 1, "not_found",
     "refused: --old not found in the document text\n",
     "refused: %sold not found in the document text\n", false, false},
    {op_status::ambiguous, outcome_kind::refused, 1, "ambiguous",
     "refused: --old found %d times; give --at with one of:",
     "refused: %sold found %d times; give at with one of:", false, false},
    {op_status::not_at_offset, outcome_kind::refused, 1, "not_at_offset",
     "refused: --old is not document text at offset %lld\n",
     "refused: %sold is not document text at offset %lld\n", false, false},
    {op_status::changed_while_editing, outcome_kind::refused, 1, "changed_while_editing",
     "refused: %s changed while editing (now %s)\n", nullptr, true, true},
    {op_status::cannot_reread, outcome_kind::failed, 2, "cannot_reread",
     "error: cannot re-read %s\n", nullptr, false, false},
    {op_status::cannot_write, outcome_kind::failed, 2, "cannot_write", "error: cannot write %s\n",
     nullptr, false, false},
    {op_status::overlap, outcome_kind::refused, 1, "overlap",
     "refused: edits %llu and %llu share bytes of the document\n", nullptr, false, false},
    {op_status::structure, outcome_kind::refused, 1, "structure",
     "refused: --new would change where the body begins\n",
     "refused: new would change where the body begins\n", false, false},
    {op_status::reference, outcome_kind::refused, 1, "reference",
     "refused: --new would join a character reference\n",
     "refused: %snew would join a character reference\n", false, false},
    {op_status::elements, outcome_kind::refused, 1, "elements",
     "refused: --new would change the elements around it\n",
     "refused: %snew would change the elements around it\n", false, false},
};

constexpr const outcome& outcome_of(op_status s) { return outcomes[static_cast<std::size_t>(s)]; }

namespace outcome_detail {
constexpr bool in_order() {
    std::size_t i = 0;
    for (const outcome& o : outcomes)
        if (static_cast<std::size_t>(o.status) != i++) return false;
    return i == static_cast<std::size_t>(op_status::elements) + 1;
}
}  // namespace outcome_detail
static_assert(outcome_detail::in_order(), "one row per op_status, in its order");
