// The command line's text of each operation's result, appended to a buffer.
// The command line writes the buffer to standard output; another front end
// may put the same text in its own results. Every line ends in one line feed.
#pragma once

#include <string>

#include "ops/ops.h"

// The relay preamble's lines: the warning when the relay could not be
// started, then one "alert: <note>" line per note.
void render_preamble(std::string* out, const relay_preamble& preamble);

// The failure lines a document operation shares ("error: cannot read %s"
// and the like); 0, with nothing appended, when the status is none of them.
int render_failure(std::string* out, op_status status, const std::string& path,
                   bool while_replacing);

// Each operation's whole text, its preamble first (read's is
// render_read_around).
void render_find(std::string* out, const find_result& r);
void render_replace(std::string* out, const replace_result& r);
void render_stop_session(std::string* out, const stop_result& r);

// read's text without the copy of the document: `before` gets everything up
// to the document's first byte, `after` what follows its last. When the
// status is ok, the whole text is before + r.doc + after; else all of it is
// in `before`.
void render_read_around(std::string* before, std::string* after, const read_result& r);
