// Each tool runs one operation (ops/ops.h, ops/edit.h) and turns its result
// into structured content and the text block. Where the command line has the
// same request, the text is its renderer's, byte for byte, except that
// replace names MCP's arguments and says where to retry, an ambiguous text
// says how many of its offsets it lists, and a text found nowhere is
// followed by where it stands as read (near).
#include "mcp/tools.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/base.h"
#include "base/text.h"
#include "ops/edit.h"
#include "ops/outcome.h"
#include "ops/render.h"
#include "ops/utf8_text.h"

namespace {

// The %llu formats below need exactly unsigned long long, while std::uint64_t is unsigned long on
// some platforms.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// One call's result being built: the structured result, the text block,
// and whether a text taken from the file had to be repaired.
struct call {
    // Borrowed from the caller of mcp_call_tool and dereferenced without a check, so it must not
    // be null.
    tool_reply* reply;
    // Set by file_text and not cleared again during the call; mcp_call_tool reports it once the
    // tool has returned.
    bool invalid_utf8 = false;

    json& r() { return reply->structured; }

    // The file's bytes as a result's text field.
    std::string file_text(std::string_view bytes) {
        // The result becomes a JSON string, which has to be valid UTF-8. A repair means the client
        // sees text that differs from the file's bytes, hence the flag.
        std::string s;
        s.reserve(bytes.size());
        if (utf8_append_clean(bytes, &s)) invalid_utf8 = true;
        return s;
    }
    // Any other text: the text block (whose excerpts are cut by bytes, as
    // the command line cuts them), alerts, the relay's reply, messages.
    static std::string text(std::string_view bytes) {
        // The repair result is dropped on purpose: an excerpt cut in the middle of a character
        // needs repair even when the file itself is valid, and must not raise invalid_utf8.
        std::string s;
        (void)utf8_append_clean(bytes, &s);
        return s;
    }
    // Appends, so a tool may call it several times; tool_read puts its header lines first and the
    // document's bytes after them.
    void show(std::string_view bytes) { (void)utf8_append_clean(bytes, &reply->text); }
};

// status and alerts, the first fields of every result.
void begin(call* c, const relay_preamble& p) {
    // "ok" is provisional: failed() overwrites it with "error" and tool_write with "refused".
    c->r()["status"] = "ok";
    json alerts = json::array();
    for (const std::string& a : p.alerts) alerts.push_back(call::text(a));
    c->r()["alerts"] = alerts;
}

// A failed operation: 1 after filling the error result (its message the
// command line's error line), 0 when the status is no failure.
int failed(call* c, op_status status, const std::string& path, bool while_replacing,
           const file_failure& why) {
    const outcome& o = outcome_of(status);
    if (o.kind != outcome_kind::failed) return 0;
    std::string line;
    (void)render_failure(&line, status, path, while_replacing);
    line.pop_back();  // the line feed
    c->r()["status"] = "error";
    c->r()["reason"] = o.reason;
    c->r()["message"] = call::text(line);
    // The command line's line says what failed; these say why, and where.
    if (!why.path.empty()) c->r()["path"] = call::text(why.path);
    if (why.code != 0) {
        c->r()["os_error"] = call::text(os_error_text(why.code));
        c->r()["os_code"] = why.code;
    } else if (!why.reason.empty()) {
        c->r()["os_error"] = call::text(why.reason);
    }
    c->reply->is_error = true;
    return 1;
}

// The bytes of [start, end) of the document.
std::string_view span_of(const doc_buffer& doc, std::uint64_t start, std::uint64_t end) {
    // A view, not a copy: it is valid while `doc` lives, and callers must keep start <= end <=
    // doc.len, since the subtraction is unsigned.
    return {doc.bytes.get() + start, static_cast<std::size_t>(end - start)};
}

// Up to `n` bytes before `o`, the first moved on to a character's start.
std::string_view bytes_before(const doc_buffer& doc, std::uint64_t o, std::uint64_t n) {
    // With o = 100 and n = 40 the window starts at 60, or a little later if 60 falls inside a
    // character. When o <= n it starts from 0 rather than wrapping below it. If the adjustment
    // passes `o`, the result is empty.
    std::uint64_t start = utf8_char_end(doc.bytes.get(), doc.len, o > n ? o - n : 0);
    return span_of(doc, start < o ? start : o, o);
}

// Up to `n` bytes from `o`, cut at the file's end and at a character's start.
std::string_view bytes_from(const doc_buffer& doc, std::uint64_t o, std::uint64_t n) {
    // With doc.len = 100, o = 90 and n = 40 the end is 100, not 130. Moving back to a character's
    // start could put the end before `o`; the last line then gives an empty view instead of a
    // wrapped length.
    std::uint64_t end = utf8_char_start(doc.bytes.get(), doc.len, o + n < doc.len ? o + n : doc.len);
    return span_of(doc, o, end > o ? end : o);
}

// The longest excerpt of a near span in a result.
constexpr std::uint64_t near_text_cut = 200;

// The lines that say where a text not found stands as a person reads it,
// and the result's `near`.
void near_fields(call* c, const doc_buffer& doc, const std::vector<near_match>& near,
                 std::string* text) {
    json list = json::array();
    for (const near_match& n : near) {
        std::string_view span = span_of(doc, n.offset, n.offset + n.length);
        std::uint64_t cut = utf8_char_start(span.data(), span.size(), near_text_cut);
        list.push_back({{"offset", n.offset},
                        {"length", n.length},
                        {"differs", n.differs},
                        {"text", c->file_text(span.substr(0, static_cast<std::size_t>(cut)))}});
        append_format(text, "near at %llu (%llu bytes, %s): ", ull(n.offset), ull(n.length),
                      n.differs.c_str());
        print_excerpt(text, span.data(), span.size(), near_text_cut);
        text->append("\n");
    }
    c->r()["near"] = list;
}

// ---- read --------------------------------------------------------------------

void tool_read(const tool_request& q, call* c) {
    read_result r = op_read(q.file.c_str());
    begin(c, r.preamble);
    std::string text;
    render_preamble(&text, r.preamble);
    if (failed(c, r.status, r.path, false, r.failure)) {
        (void)render_failure(&text, r.status, r.path, false);
        c->show(text);
        return;
    }
    read_window w = read_range(r.doc.bytes.get(), r.doc.len,
                               q.offset < 0 ? 0 : static_cast<std::uint64_t>(q.offset), q.length,
                               read_cut);
    std::string_view bytes = w.start < r.doc.len ? span_of(r.doc, w.start, w.end) : "";
    json& s = c->r();
    s["version"] = r.version;
    s["size"] = r.doc.len;
    s["offset"] = w.start;
    s["length"] = bytes.size();
    s["text"] = c->file_text(bytes);
    s["truncated"] = w.truncated;

    bool whole = q.offset < 0 && q.length < 0;
    append_format(&text, "version %s\n", r.version);
    if (!whole)
        append_format(&text, "bytes %llu to %llu of %llu\n", ull(w.start),
                      ull(w.start + bytes.size()), ull(r.doc.len));
    c->show(text);
    c->show(bytes);
    // As the command line ends a document: on a whole line.
    if (!bytes.empty() && bytes.back() != '\n') c->reply->text += "\n";
    if (w.truncated)
        append_format(&c->reply->text, "(cut at %llu bytes: read on with offset %llu)\n",
                      ull(read_cut), ull(w.end));
}

// ---- find --------------------------------------------------------------------

void tool_find(const tool_request& q, call* c) {
    bool more = false;
    find_result r = op_find_from(q.file.c_str(), q.text.c_str(), static_cast<std::uint64_t>(q.from),
                                 static_cast<std::int32_t>(q.limit), &more);
    begin(c, r.preamble);
    std::string text;
    if (failed(c, r.status, r.path, false, r.failure)) {
        render_find(&text, r);
        c->show(text);
        return;
    }
    std::uint64_t n = r.text_len, ctx = static_cast<std::uint64_t>(q.context);
    json occurrences = json::array();
    for (std::uint64_t o : r.offsets)
        occurrences.push_back({{"offset", o},
                               {"before", c->file_text(bytes_before(r.doc, o, ctx))},
                               {"after", c->file_text(bytes_from(r.doc, o + n, ctx))}});
    json& s = c->r();
    s["version"] = r.version;
    s["count"] = r.count;
    s["occurrences"] = occurrences;
    s["more"] = more;

    bool as_command_line =
        q.from == 0 && q.limit == offsets_listed && q.context == std::int64_t{excerpt_context};
    if (as_command_line) {
        render_find(&text, r);
    } else {
        // The command line's lines, each window `context` bytes either side
        // and cut as much longer than both contexts as its own cut is.
        render_preamble(&text, r.preamble);
        append_format(&text, "version %s\nfound %d\n", r.version, static_cast<int>(r.count));
        for (std::uint64_t o : r.offsets) {
            std::uint64_t start = o > ctx ? o - ctx : 0;
            std::uint64_t end = o + n + ctx < r.doc.len ? o + n + ctx : r.doc.len;
            append_format(&text, "at %llu: ", ull(o));
            print_excerpt(&text, r.doc.bytes.get() + start, end - start,
                          2 * ctx + (excerpt_cap - 2 * excerpt_context));
            text += "\n";
        }
    }
    if (more)
        append_format(&text, "(more follow: find again with from %llu)\n",
                      ull(r.offsets.back() + 1));
    if (r.count == 0) near_fields(c, r.doc, r.near, &text);
    c->show(text);
}

// ---- replace and edit --------------------------------------------------------

// One side of the change as the result carries it: as much as the command
// line shows (change_shown_max bytes), ending on a whole character; `len` is
// the side's whole length.
std::string change_side(call* c, const std::string& kept, std::uint64_t len, bool* cut) {
    *cut = len > change_shown_max;
    std::uint64_t end = kept.size();
    if (*cut) end = utf8_char_start(kept.data(), kept.size(), change_shown_max);
    return c->file_text(std::string_view(kept).substr(0, static_cast<std::size_t>(end)));
}

// Shared by the two refusals where the file moved on. `now` is the version the client should
// continue from: e.version for stale, e.now_version for changed_while_editing.
void changed_fields(call* c, const tool_request& q, const edit_result& r, const char* now) {
    json& s = c->r();
    s["base"] = call::text(q.base);
    s["version"] = now;
    // Without a snapshot there is nothing to compare with, so "change" is an explicit null rather
    // than a missing field.
    if (!r.change.has_snapshot) {
        s["change"] = nullptr;
    } else {
        bool was_cut = false, now_cut = false;
        std::string was = change_side(c, r.change.was, r.change.was_len, &was_cut);
        std::string is = change_side(c, r.change.now, r.change.now_len, &now_cut);
        s["change"] = {{"offset", r.change.offset}, {"was", was}, {"now", is},
                       {"was_cut", was_cut}, {"now_cut", now_cut}};
    }
    json retry = json::array();
    // Entries stay in the order of the request's edits. A negative one means the edit has to be
    // found again: {120, -1} becomes [{"offset": 120}, null].
    for (std::int64_t o : r.retry) retry.push_back(o < 0 ? json(nullptr) : json{{"offset", o}});
    s["retry"] = retry;
}

// The text of replace and edit, in the command line's words but with MCP's
// names for the arguments (old, at), each edit of a batch named by its
// index.
void render_write(const tool_request& q, const edit_result& e, std::string* text) {
    render_preamble(text, e.preamble);
    if (render_failure(text, e.status, e.path, e.while_replacing)) return;
    const char* name = base_name(e.path.c_str());
    bool batch = q.tool == tool_id::edit;
    std::size_t i = e.judged.edit;
    const std::string edit = batch ? "edit " + std::to_string(i) + ": " : "";
    const outcome& o = outcome_of(e.status);
    const char* line = o.mcp_line ? o.mcp_line : o.line;
    switch (e.status) {
    case op_status::ok:
        append_format(text, "ok version %s (app notified: %s)\n", e.new_version, e.reply.c_str());
        return;
    case op_status::stale:
    case op_status::changed_while_editing:
        if (e.status == op_status::stale)
            append_format(text, line, name, q.base.c_str(), e.version);
        else
            append_format(text, line, name, e.now_version);
        show_change(text, e.status == op_status::stale ? q.base.c_str() : e.version, e.change);
        for (std::size_t k = 0; k < e.retry.size(); k++) {
            const std::string which = batch ? "edit " + std::to_string(k) + ": " : "";
            if (e.retry[k] < 0) append_format(text, "%sfind it again\n", which.c_str());
            else append_format(text, "%sretry at %lld\n", which.c_str(),
                               static_cast<long long>(e.retry[k]));
        }
        text->append("re-read or re-find, then retry\n");
        return;
    case op_status::not_found:
        // An occurrence past the last: the text is there, fewer times.
        if (e.judged.count > 0)
            append_format(text, "refused: %sold found %d times, so there is no occurrence %lld\n",
                          edit.c_str(), static_cast<int>(e.judged.count),
                          static_cast<long long>(q.edits[i].occurrence));
        else
            append_format(text, line, edit.c_str());
        return;
    case op_status::ambiguous: {
        append_format(text, line, edit.c_str(), static_cast<int>(e.judged.count));
        std::size_t listed = std::min<std::size_t>(e.judged.offsets.size(), offsets_listed);
        for (std::size_t k = 0; k < listed; k++) append_format(text, " %llu", ull(e.judged.offsets[k]));
        if (static_cast<std::size_t>(e.judged.count) > listed)
            append_format(text, " (first %llu of %d)", ull(listed), static_cast<int>(e.judged.count));
        text->append("\n");
        return;
    }
    case op_status::not_at_offset:
        append_format(text, line, edit.c_str(), static_cast<long long>(e.at));
        return;
    case op_status::overlap: append_format(text, line, ull(i), ull(e.judged.other)); return;
    case op_status::structure: text->append(line); return;
    case op_status::reference:
    case op_status::elements: append_format(text, line, edit.c_str()); return;
    // Rendered above.
    case op_status::cannot_read:
    case op_status::no_body:
    case op_status::out_of_memory:
    case op_status::cannot_reread:
    case op_status::cannot_write: return;
    }
}

// The longest old or new text a preview shows.
constexpr std::size_t preview_text_max = 65536;

void dry_run_fields(call* c, const tool_request& q, const edit_result& e, std::string* text) {
    render_preamble(text, e.preamble);
    append_format(text, "dry run: nothing written; the edits would make version %s\n",
                  e.new_version);
    json preview = json::array();
    for (std::size_t i = 0; i < q.edits.size(); i++) {
        const edit_arg& a = q.edits[i];
        std::uint64_t o = e.judged.located[i];
        std::string_view before = bytes_before(e.doc, o, excerpt_context);
        std::string_view after = bytes_from(e.doc, o + a.old_text.size(), excerpt_context);
        // Escaped as the write escapes it, after the bytes before it.
        std::string joined(before);
        joined.resize(before.size() + escape_growth * a.new_text.size() + escape_joined_extra);
        const std::size_t n = escape_joined(
            e.encoding, joined.data(), a.new_text.data(), a.new_text.size(),
            after.empty() ? -1 : static_cast<unsigned char>(after[0]), joined.data() + before.size());
        const std::string escaped = joined.substr(before.size(), n);
        // A text past the preview's bound is shown by its size: echoed
        // whole, twice (result and text), a large new would make the reply
        // larger than a client takes.
        auto shown = [](const std::string& t) {
            return t.size() <= preview_text_max ? json(t) : json(nullptr);
        };
        preview.push_back({{"offset", o}, {"before", c->file_text(before)},
                           {"old", shown(a.old_text)}, {"old_length", a.old_text.size()},
                           {"new", shown(escaped)}, {"new_length", escaped.size()},
                           {"after", c->file_text(after)}});
        auto excerpt = [text](const std::string& t) {
            if (t.size() > preview_text_max) append_format(text, "(%llu bytes)", ull(t.size()));
            else print_excerpt(text, t.data(), t.size(), t.size());
        };
        append_format(text, "at %llu: ", ull(o));
        print_excerpt(text, before.data(), before.size(), excerpt_context);
        text->append("[-");
        excerpt(a.old_text);
        text->append("-]{+");
        excerpt(escaped);
        text->append("+}");
        print_excerpt(text, after.data(), after.size(), excerpt_context);
        text->append("\n");
    }
    json& s = c->r();
    s["dry_run"] = true;
    s["version"] = e.new_version;
    s["offsets"] = e.offsets;
    s["preview"] = preview;
}

void tool_write(const tool_request& q, call* c) {
    std::vector<edit_input> edits;
    edits.reserve(q.edits.size());
    for (const edit_arg& e : q.edits)
        edits.push_back({e.old_text, e.new_text, e.at, static_cast<std::int32_t>(e.occurrence)});
    edit_result e = op_edit(q.file.c_str(), q.base.c_str(), edits, q.dry_run, /*near=*/true);
    begin(c, e.preamble);
    bool batch = q.tool == tool_id::edit;
    std::string text;
    if (e.status == op_status::ok && q.dry_run) {
        dry_run_fields(c, q, e, &text);
        c->show(text);
        return;
    }
    render_write(q, e, &text);
    if (failed(c, e.status, e.path, e.while_replacing, e.failure)) {
        c->show(text);
        return;
    }
    json& s = c->r();
    if (e.status == op_status::ok) {
        s["version"] = e.new_version;
        s["notice"] = call::text(e.reply);
        s["offsets"] = e.offsets;
        c->show(text);
        return;
    }
    s["status"] = "refused";
    s["reason"] = outcome_of(e.status).reason;
    c->reply->is_error = true;
    switch (e.status) {
    case op_status::stale: changed_fields(c, q, e, e.version); break;
    case op_status::changed_while_editing: changed_fields(c, q, e, e.now_version); break;
    case op_status::ambiguous:
        s["count"] = e.judged.count;
        s["offsets"] = e.judged.offsets;
        break;
    case op_status::not_at_offset: s["at"] = q.edits[e.judged.edit].at; break;
    case op_status::overlap: s["edits"] = {e.judged.edit, e.judged.other}; break;
    case op_status::not_found:
        if (e.judged.count > 0) s["count"] = e.judged.count;
        else near_fields(c, e.doc, e.judged.near, &text);
        break;
    case op_status::structure:
    case op_status::reference:
    case op_status::elements: break;
    // Answered above.
    case op_status::ok:
    case op_status::cannot_read:
    case op_status::no_body:
    case op_status::out_of_memory:
    case op_status::cannot_reread:
    case op_status::cannot_write: break;
    }
    if (batch && (e.status == op_status::not_found || e.status == op_status::ambiguous ||
                  e.status == op_status::not_at_offset || e.status == op_status::reference ||
                  e.status == op_status::elements))
        s["edit"] = e.judged.edit;
    c->show(text);
}

// ---- stop_session -------------------------------------------------------------

void tool_stop_session(call* c) {
    // There is no failure path: the status stays "ok" even if no relay was running, and "relay"
    // tells the two cases apart.
    stop_result r = op_stop_session();
    // No document is opened, so a default preamble stands in to give the result the same first
    // fields as the other tools.
    begin(c, relay_preamble());
    c->r()["relay"] = r.relay_stopped ? "stopped" : "not running";
    std::string text;
    render_stop_session(&text, r);
    c->show(text);
}

}  // namespace

void mcp_call_tool(const tool_request& request, tool_reply* reply) {
    call c{reply};
    switch (request.tool) {
    case tool_id::read: tool_read(request, &c); break;
    case tool_id::find: tool_find(request, &c); break;
    case tool_id::replace:
    case tool_id::edit: tool_write(request, &c); break;
    case tool_id::stop_session: tool_stop_session(&c); break;
    }
    // After the operation, which made the folder when it could.
    if (request.tool != tool_id::stop_session) {
        std::vector<std::string> warnings = op_data_warnings();
        if (!warnings.empty()) {
            json w = json::array();
            for (const std::string& line : warnings) w.push_back(call::text(line));
            reply->structured["warnings"] = w;
        }
    }
    if (c.invalid_utf8) reply->structured["invalid_utf8"] = true;
}
