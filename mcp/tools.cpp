#include "mcp/tools.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "body/body.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "ops/edit_batch.h"
#include "ops/find_from.h"
#include "ops/utf8_text.h"
#include "platform/platform.h"
#include "relay/link.h"
#include "store/store.h"

namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void appendf(std::string* out, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out->append(small, static_cast<std::size_t>(n));
        return;
    }
    std::size_t at = out->size();
    out->resize(at + static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(out->data() + at, static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    out->resize(at + static_cast<std::size_t>(n));
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// The command line's excerpt: at most `cap` bytes with line feed, carriage
// return and tab as \n, \r and \t, then "..." when there were more.
void append_excerpt(std::string_view bytes, std::uint64_t cap, std::string* out) {
    std::uint64_t n = bytes.size() < cap ? bytes.size() : cap;
    for (std::uint64_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\n') *out += "\\n";
        else if (c == '\r') *out += "\\r";
        else if (c == '\t') *out += "\\t";
        else *out += c;
    }
    if (bytes.size() > cap) *out += "...";
}

// One call's result being built: the structured result, the text block,
// and whether a text taken from the file had to be repaired.
struct call {
    tool_reply* reply;
    bool invalid_utf8 = false;

    json& r() { return reply->structured; }
    std::string& text() { return reply->text; }

    // The file's bytes as a result's text field.
    std::string clean(std::string_view bytes) {
        std::string s;
        s.reserve(bytes.size());
        if (utf8_append_clean(bytes, &s)) invalid_utf8 = true;
        return s;
    }
    // The text block: the same bytes, or the command line's escaped
    // excerpts of them, whose cuts may split a character.
    void show(std::string_view bytes) { (void)utf8_append_clean(bytes, &reply->text); }
};

void finish(call* c) {
    if (c->invalid_utf8) c->r()["invalid_utf8"] = true;
}

// The relay preamble of every document tool: start the relay when none
// answers, then fetch the person's saves. Their lines open the text block,
// as they open the command line's output.
void preamble(call* c) {
    c->r()["status"] = "ok";
    json alerts = json::array();
    if (!relay_ensure()) c->text() += std::string(relay_start_warning) + "\n";
    for (const std::string& a : relay_alerts()) {
        c->text() += "alert: ";
        c->show(a);
        c->text() += "\n";
        std::string line;
        (void)utf8_append_clean(a, &line);
        alerts.push_back(line);
    }
    c->r()["alerts"] = alerts;
}

// A failure: the command line's error line, as the message and the text.
void fail(call* c, const char* reason, const char* format, const char* path) {
    c->r()["status"] = "error";
    c->r()["reason"] = reason;
    std::string line;
    appendf(&line, format, path);
    std::string message;
    (void)utf8_append_clean(line, &message);
    c->r()["message"] = message;
    c->text() += message + "\n";
    c->reply->is_error = true;
}

void refuse(call* c, const char* reason) {
    c->r()["status"] = "refused";
    c->r()["reason"] = reason;
    c->reply->is_error = true;
}

doc_buffer load(call* c, const char* path, char version[version_text_size]) {
    doc_buffer doc = read_whole_file(path);
    if (!doc) fail(c, "cannot_read", "error: cannot read %s", path);
    else doc_version(doc.bytes.get(), doc.len, version);
    return doc;
}

// The body model, or 0 after failing the call with the command line's error.
int build_body(call* c, const char* path, const doc_buffer& doc, body_model* model) {
    int built = body_model_build(doc.bytes.get(), doc.len, model);
    if (built == body_ok) return 1;
    if (built == body_missing) fail(c, "no_body", "error: no <body> element in %s", path);
    else fail(c, "out_of_memory", "error: out of memory while reading %s", path);
    return 0;
}

// [start, end) of the file, `end` moved back to a character's start.
std::string_view range(const doc_buffer& doc, std::uint64_t start, std::uint64_t end) {
    end = utf8_char_start(doc.bytes.get(), doc.len, end);
    return {doc.bytes.get() + start, static_cast<std::size_t>(end > start ? end - start : 0)};
}

// Up to `n` bytes before `o`, the first moved on to a character's start.
std::string_view bytes_before(const doc_buffer& doc, std::uint64_t o, std::uint64_t n) {
    std::uint64_t start = utf8_char_end(doc.bytes.get(), doc.len, o > n ? o - n : 0);
    return {doc.bytes.get() + start, static_cast<std::size_t>(start < o ? o - start : 0)};
}

// Up to `n` bytes from `o`, cut at the file's end and at a character's start.
std::string_view bytes_from(const doc_buffer& doc, std::uint64_t o, std::uint64_t n) {
    return range(doc, o, o + n < doc.len ? o + n : doc.len);
}

// ---- read --------------------------------------------------------------------

void tool_read(const tool_request& q, call* c) {
    preamble(c);
    char version[version_text_size];
    doc_buffer doc = load(c, q.file.c_str(), version);
    if (!doc) return;
    save_snapshot(version, doc.bytes.get(), doc.len);

    bool whole = q.offset < 0 && q.length < 0;
    std::uint64_t asked = q.offset < 0 ? 0 : static_cast<std::uint64_t>(q.offset);
    std::uint64_t start = asked < doc.len ? utf8_char_start(doc.bytes.get(), doc.len, asked)
                                          : asked;
    std::uint64_t end = start;
    bool truncated = false;
    if (asked < doc.len) {
        end = doc.len;
        if (q.length >= 0 && asked + static_cast<std::uint64_t>(q.length) < end)
            end = asked + static_cast<std::uint64_t>(q.length);
        if (end - start > read_cut) {
            end = start + read_cut;
            truncated = true;
        }
        end = utf8_char_start(doc.bytes.get(), doc.len, end);
    }
    std::string_view text(doc.bytes.get() + (asked < doc.len ? start : 0),
                          static_cast<std::size_t>(end - start));

    json& r = c->r();
    r["version"] = version;
    r["size"] = doc.len;
    r["offset"] = start;
    r["length"] = end - start;
    r["text"] = c->clean(text);
    r["truncated"] = truncated;

    appendf(&c->text(), "version %s\n", version);
    if (!whole)
        appendf(&c->text(), "bytes %llu to %llu of %llu\n", ull(start), ull(end), ull(doc.len));
    c->show(text);
    if (!text.empty() && text.back() != '\n') c->text() += "\n";
    if (truncated)
        appendf(&c->text(), "(cut at %llu bytes: read on with offset %llu)\n", ull(read_cut),
                ull(end));
}

// ---- find --------------------------------------------------------------------

void tool_find(const tool_request& q, call* c) {
    preamble(c);
    const char* path = q.file.c_str();
    char version[version_text_size];
    doc_buffer doc = load(c, path, version);
    if (!doc) return;
    body_model model;
    // Without a model no version was seen: no snapshot.
    if (!build_body(c, path, doc, &model)) return;
    save_snapshot(version, doc.bytes.get(), doc.len);

    find_listing found = find_from(doc.bytes.get(), &model, q.text,
                                   static_cast<std::uint64_t>(q.from),
                                   static_cast<std::int32_t>(q.limit));
    std::uint64_t n = q.text.size();
    std::uint64_t ctx = static_cast<std::uint64_t>(q.context);
    json occurrences = json::array();
    appendf(&c->text(), "version %s\nfound %d\n", version, static_cast<int>(found.count));
    for (std::uint64_t o : found.offsets) {
        occurrences.push_back({{"offset", o},
                               {"before", c->clean(bytes_before(doc, o, ctx))},
                               {"after", c->clean(bytes_from(doc, o + n, ctx))}});
        // The command line's line: the window around the occurrence, cut
        // after 200 bytes at its 40 bytes of context, and as much longer as
        // a wider context asks.
        std::uint64_t start = o > ctx ? o - ctx : 0;
        std::uint64_t end = o + n + ctx < doc.len ? o + n + ctx : doc.len;
        std::string line;
        appendf(&line, "at %llu: ", ull(o));
        append_excerpt({doc.bytes.get() + start, static_cast<std::size_t>(end - start)},
                       2 * ctx + 120, &line);
        c->show(line);
        c->text() += "\n";
    }
    if (found.more)
        appendf(&c->text(), "(more follow: find again with from %llu)\n",
                ull(found.offsets.back() + 1));

    json& r = c->r();
    r["version"] = version;
    r["count"] = found.count;
    r["occurrences"] = occurrences;
    r["more"] = found.more;
}

// ---- replace and edit --------------------------------------------------------

// The snapshot of `version` as the change report reads it: none unless its
// bytes have that version.
doc_buffer snapshot_of(const char* version) {
    std::string path = snapshot_path(version);
    if (path.empty()) return {};
    doc_buffer snap = read_whole_file(path.c_str());
    if (!snap) return snap;
    char v[version_text_size];
    doc_version(snap.bytes.get(), snap.len, v);
    if (std::strcmp(v, version) != 0) return {};
    return snap;
}

constexpr std::uint64_t change_cap = 300;

// One side of the change: at most change_cap bytes, ending on a whole
// character.
json change_side(call* c, std::string_view bytes, std::uint64_t at, std::uint64_t len,
                 const char* cut_name, json* change) {
    std::uint64_t end = at + len;
    bool cut = len > change_cap;
    if (cut) end = utf8_char_start(bytes.data(), bytes.size(), at + change_cap);
    (*change)[cut_name] = cut;
    return c->clean(bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)));
}

// A refusal against a changed document: `line` (the command line's first
// line), the change since `was_version`, and where each edit now stands.
// The current version's snapshot is stored, so that a retry refused again
// can still show its change.
void refuse_changed(call* c, const tool_request& q, std::span<const edit_input> edits,
                    const char* reason, const std::string& line, const char* was_version,
                    const doc_buffer& now, const char* now_version) {
    refuse(c, reason);
    json& r = c->r();
    r["base"] = c->clean(q.base);
    r["version"] = now_version;
    c->show(line);
    std::vector<std::int64_t> retry(edits.size(), -1);
    doc_buffer snap = snapshot_of(was_version);
    if (!snap) {
        r["change"] = nullptr;
        std::string none;
        appendf(&none, "(no snapshot of version %s, so the change cannot be shown)\n", was_version);
        c->show(none);
    } else {
        change_span span = change_between(snap.view(), now.view());
        json change = {{"offset", span.offset}};
        change["was"] = change_side(c, snap.view(), span.offset, span.was_len, "was_cut", &change);
        change["now"] = change_side(c, now.view(), span.offset, span.now_len, "now_cut", &change);
        r["change"] = change;
        std::string report;
        appendf(&report, "change at offset %llu\n  was: ", ull(span.offset));
        append_excerpt(snap.view().substr(static_cast<std::size_t>(span.offset),
                                          static_cast<std::size_t>(span.was_len)),
                       change_cap, &report);
        report += "\n  now: ";
        append_excerpt(now.view().substr(static_cast<std::size_t>(span.offset),
                                         static_cast<std::size_t>(span.now_len)),
                       change_cap, &report);
        report += "\n";
        c->show(report);
        body_model now_model;
        bool has_body = body_model_build(now.bytes.get(), now.len, &now_model) == body_ok;
        retry = retry_offsets(snap.view(), now.view(), has_body ? &now_model : nullptr, edits);
    }
    c->text() += "re-read or re-find, then retry\n";
    json list = json::array();
    for (std::size_t i = 0; i < retry.size(); i++) {
        if (retry[i] < 0) list.push_back(nullptr);
        else list.push_back({{"offset", retry[i]}});
        if (q.tool != tool_id::edit) continue;
        if (retry[i] < 0) appendf(&c->text(), "retry: edit %zu: find it again\n", i);
        else appendf(&c->text(), "retry: edit %zu: at %lld\n", i, static_cast<long long>(retry[i]));
    }
    r["retry"] = list;
    save_snapshot(now_version, now.bytes.get(), now.len);
}

// A refusal from judging the edits against the base version.
void refuse_judged(call* c, const tool_request& q, const judge_result& j) {
    bool batch = q.tool == tool_id::edit;
    const edit_arg& e = q.edits[j.edit];
    std::string who = batch ? "edit " + std::to_string(j.edit) + ": old" : "--old";
    json& r = c->r();
    switch (j.status) {
    case judge_status::ok:
    case judge_status::out_of_memory: break;
    case judge_status::not_found:
        refuse(c, "not_found");
        appendf(&c->text(), "refused: %s not found in the document text\n", who.c_str());
        break;
    case judge_status::ambiguous:
        refuse(c, "ambiguous");
        r["count"] = j.count;
        r["offsets"] = j.offsets;
        appendf(&c->text(), "refused: %s found %d times; give %s with one of:", who.c_str(),
                static_cast<int>(j.count), batch ? "at" : "--at");
        for (std::uint64_t o : j.offsets) appendf(&c->text(), " %llu", ull(o));
        c->text() += "\n";
        break;
    case judge_status::not_at_offset:
        refuse(c, "not_at_offset");
        r["at"] = e.at;
        appendf(&c->text(), "refused: %s is not document text at offset %lld\n", who.c_str(),
                static_cast<long long>(e.at));
        break;
    case judge_status::overlap:
        refuse(c, "overlap");
        r["edits"] = {j.edit, j.other};
        appendf(&c->text(), "refused: edits %zu and %zu share bytes of the document\n", j.edit,
                j.other);
        break;
    }
    if (batch && j.status != judge_status::overlap) r["edit"] = j.edit;
}

void dry_run_result(call* c, const tool_request& q, const doc_buffer& doc,
                    const judge_result& j, const edited_doc& edited) {
    char version[version_text_size];
    doc_version(edited.bytes.get(), edited.len, version);
    json& r = c->r();
    r["dry_run"] = true;
    r["version"] = version;
    r["offsets"] = edited.offsets;
    json preview = json::array();
    appendf(&c->text(), "dry run: nothing written; the edit would make version %s\n", version);
    for (std::size_t i = 0; i < q.edits.size(); i++) {
        const edit_arg& e = q.edits[i];
        std::uint64_t o = j.located[i];
        std::string escaped(escape_growth * e.new_text.size(), '\0');
        escaped.resize(html_escape(e.new_text.data(), e.new_text.size(), escaped.data()));
        std::string_view before = bytes_before(doc, o, 40);
        std::string_view after = bytes_from(doc, o + e.old_text.size(), 40);
        preview.push_back({{"offset", o},
                           {"before", c->clean(before)},
                           {"old", e.old_text},
                           {"new", escaped},
                           {"after", c->clean(after)}});
        std::string line;
        appendf(&line, "at %llu: ", ull(o));
        append_excerpt(before, 40, &line);
        line += "[-";
        append_excerpt(e.old_text, e.old_text.size(), &line);
        line += "-]{+";
        append_excerpt(escaped, escaped.size(), &line);
        line += "+}";
        append_excerpt(after, 40, &line);
        c->show(line);
        c->text() += "\n";
    }
    r["preview"] = preview;
}

void tool_write(const tool_request& q, call* c) {
    preamble(c);
    const char* path = q.file.c_str();
    char version[version_text_size];
    doc_buffer doc = load(c, path, version);
    if (!doc) return;
    std::vector<edit_input> edits;
    edits.reserve(q.edits.size());
    for (const edit_arg& e : q.edits) edits.push_back({e.old_text, e.new_text, e.at});
    const char* name = base_name(path);

    // A stale view is refused before anything else about the file counts.
    if (q.base != version) {
        std::string line;
        appendf(&line, "refused: %s changed since version %s (now %s)\n", name, q.base.c_str(),
                version);
        refuse_changed(c, q, edits, "changed", line, q.base.c_str(), doc, version);
        return;
    }
    body_model model;
    if (!build_body(c, path, doc, &model)) return;
    judge_result j = judge_edits(doc.bytes.get(), doc.len, &model, edits);
    if (j.status == judge_status::out_of_memory) {
        fail(c, "out_of_memory", "error: out of memory while reading %s", path);
        return;
    }
    if (j.status != judge_status::ok) {
        refuse_judged(c, q, j);
        return;
    }
    model = body_model();

    edited_doc edited;
    switch (build_edited(doc.bytes.get(), doc.len, edits, j.located, &edited)) {
    case build_status::ok: break;
    case build_status::out_of_memory:
        fail(c, "out_of_memory", "error: out of memory while replacing %s", path);
        return;
    case build_status::too_large:
        fail(c, "cannot_write", "error: cannot write %s", path);
        return;
    }
    // A dry run stops here: no lock, no second read, no snapshot.
    if (q.dry_run) {
        dry_run_result(c, q, doc, j, edited);
        return;
    }

    commit_result w = doc_commit(path, version, edited.bytes.get(), edited.len, &doc);
    switch (w.status) {
    case commit_status::written: break;
    case commit_status::reread_failed:
        fail(c, "cannot_reread", "error: cannot re-read %s", path);
        return;
    case commit_status::changed: {
        std::string line;
        appendf(&line, "refused: %s changed while editing (now %s)\n", name, w.version);
        refuse_changed(c, q, edits, "changed_while_editing", line, version, w.current, w.version);
        return;
    }
    case commit_status::lock_failed:
    case commit_status::write_failed:
        fail(c, "cannot_write", "error: cannot write %s", path);
        return;
    }

    // The version of exactly the bytes written; the file is not read again.
    char new_version[version_text_size];
    doc_version(edited.bytes.get(), edited.len, new_version);
    save_snapshot(new_version, edited.bytes.get(), edited.len);
    char request[agent_saved_request_size];
    format_agent_saved(name, new_version, os_unix_ms(), request);
    char reply[64];
    if (!relay_request(request, reply, sizeof reply))
        std::snprintf(reply, sizeof reply, "OK 0 (relay not running)");
    cut_at_line_feed(reply);

    json& r = c->r();
    r["version"] = new_version;
    std::string notice;
    (void)utf8_append_clean(reply, &notice);
    r["notice"] = notice;
    r["offsets"] = edited.offsets;
    appendf(&c->text(), "ok version %s (app notified: %s)\n", new_version, notice.c_str());
}

// ---- stop_session -------------------------------------------------------------

void tool_stop_session(call* c) {
    bool stopped = session_stop() != 0;
    c->r()["status"] = "ok";
    c->r()["alerts"] = json::array();
    c->r()["relay"] = stopped ? "stopped" : "not running";
    c->text() += stopped ? "relay stopped\n" : "relay was not running\n";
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
    finish(&c);
}
