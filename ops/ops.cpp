// The agent's operations. Each returns what happened; ops/render.cpp says it.
#include "ops/ops.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/base.h"
#include "body/body.h"
#include "ops/edit.h"
#include "platform/clock.h"

int op_exit_code(op_status status) {
    switch (status) {
    case op_status::ok: return 0;
    case op_status::stale:
    case op_status::not_found:
    case op_status::ambiguous:
    case op_status::not_at_offset:
    case op_status::changed_while_editing:
    case op_status::overlap: return 1;
    case op_status::cannot_read:
    case op_status::no_body:
    case op_status::out_of_memory:
    case op_status::cannot_reread:
    case op_status::cannot_write: break;
    }
    return 2;
}

relay_preamble op_relay_preamble() {
    relay_preamble p;
    p.relay = ensure_relay(&p.budget);
    p.alerts = fetch_alerts(&p.budget);
    return p;
}

read_result op_read(const char* path) {
    read_result r;
    // The preamble comes first, even when the file then proves unreadable.
    r.preamble = op_relay_preamble();
    r.path = path;
    r.doc = doc_load(path, r.version);
    if (!r.doc) return r;
    save_snapshot(r.version, r.doc.bytes.get(), r.doc.len);
    r.status = op_status::ok;
    return r;
}

// The body model of a loaded document; else the status that says why there
// is none.
static op_status build_body(const doc_buffer& doc, body_model* model) {
    int built = body_model_build(doc.bytes.get(), doc.len, model);
    if (built == body_ok) return op_status::ok;
    return built == body_missing ? op_status::no_body : op_status::out_of_memory;
}

find_result op_find(const char* path, const char* text) {
    find_result r;
    r.preamble = op_relay_preamble();
    r.path = path;
    // The fingerprint runs beside the model build and the search; it is
    // finished (joined) before `r`, whose bytes it reads, leaves this scope.
    doc_fingerprint fp;
    r.doc = doc_load_started(path, &fp);
    if (!r.doc) return r;
    // The search too runs beside the model build, and is finished (joined)
    // before the bytes it reads go.
    r.text_len = std::strlen(text);
    body_search search;
    body_search_start(&search, r.doc.bytes.get(), r.doc.len, text, r.text_len);
    body_model model;
    // Without a model nothing is reported, so no version was seen: no
    // snapshot.
    r.status = build_body(r.doc, &model);
    if (r.status != op_status::ok) return r;

    r.offsets.resize(offsets_listed);
    r.count = body_search_finish(&search, &model, r.offsets.data(), offsets_listed);
    r.offsets.resize(static_cast<std::size_t>(r.count < offsets_listed ? r.count : offsets_listed));
    doc_version_finish(&fp, r.version);
    save_snapshot(r.version, r.doc.bytes.get(), r.doc.len);
    return r;
}

excerpt_span find_excerpt_span(std::uint64_t doc_len, std::uint64_t offset,
                               std::uint64_t text_len) {
    std::uint64_t start = offset > 40 ? offset - 40 : 0;
    std::uint64_t end = offset + text_len + 40 < doc_len ? offset + text_len + 40 : doc_len;
    return {start, end - start};
}

// ---- replace -------------------------------------------------------------------

std::size_t html_escape(const char* text, std::size_t len, char* out_buf) {
    char* o = out_buf;
    for (std::size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '&') {
            std::memcpy(o, "&amp;", 5);
            o += 5;
        } else if (c == '<') {
            std::memcpy(o, "&lt;", 4);
            o += 4;
        } else if (c == '>') {
            std::memcpy(o, "&gt;", 4);
            o += 4;
        } else {
            *o++ = c;
        }
    }
    return static_cast<std::size_t>(o - out_buf);
}

// The length of the well-formed UTF-8 character beyond ASCII at `p` (2 to 4)
// and its code point; 0 when the bytes there are none.
static int utf8_character(const unsigned char* p, std::size_t left, std::uint32_t* cp) {
    unsigned char c = p[0];
    int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || left < static_cast<std::size_t>(n)) return 0;
    std::uint32_t v = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *cp = v;
    return n;
}

std::size_t html_escape_ascii(const char* text, std::size_t len, char* out_buf) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    char* o = out_buf;
    for (std::size_t i = 0; i < len;) {
        std::uint32_t cp = 0;
        int n = t[i] >= 0x80 ? utf8_character(t + i, len - i, &cp) : 0;
        if (n == 0) {
            o += html_escape(text + i, 1, o);
            i++;
            continue;
        }
        // At most "&#1114111;", 10 bytes for 4: within escape_growth.
        o += std::snprintf(o, 12, "&#%u;", static_cast<unsigned>(cp));
        i += static_cast<std::size_t>(n);
    }
    return static_cast<std::size_t>(o - out_buf);
}

std::size_t escape_new_text(doc_encoding encoding, const char* text, std::size_t len,
                            char* out_buf) {
    return encoding == doc_encoding::utf8 ? html_escape(text, len, out_buf)
                                          : html_escape_ascii(text, len, out_buf);
}

void cut_at_line_feed(char* reply) {
    char* lf = std::strchr(reply, '\n');
    if (lf) *lf = '\0';
}

// Where --old is replaced: located as each edit of a batch is. ok with
// `r->at`, or the refusal (ambiguous with the count and the offsets).
static op_status find_target(const doc_buffer& doc, const body_model& model,
                             const replace_options& opts, replace_result* r) {
    const edit_input e{{opts.old_text, std::strlen(opts.old_text)}, {}, opts.at};
    judge_result judged;
    const judge_status s = locate_edit(doc.bytes.get(), doc.len, &model, e, &r->at, &judged);
    r->count = judged.count;
    r->offsets = std::move(judged.offsets);
    return judged_status(s);
}

replace_result op_replace(const char* path, const replace_options& opts) {
    replace_result r;
    r.preamble = op_relay_preamble();
    r.path = path;
    r.options = opts;

    // The fingerprint runs beside the model build and the search, and is
    // finished before anything is decided: a stale view is refused before
    // anything else about the file counts, even a missing body. Declared
    // after the buffer whose bytes it reads, so that it is joined first.
    doc_buffer doc;
    doc_fingerprint fp;
    doc = doc_load_started(path, &fp);
    if (!doc) return r;
    // New text goes in as UTF-8 only where the document is read as UTF-8;
    // where ASCII stays ASCII it goes in as ASCII; otherwise not at all.
    doc_encoding encoding = detect_declared_encoding(doc.view()).kind;
    {
        body_model model;
        op_status found = build_body(doc, &model);
        if (found == op_status::ok) found = find_target(doc, model, opts, &r);
        doc_version_finish(&fp, r.version);
        bool stale = std::strcmp(r.version, opts.base) != 0;
        if (stale || encoding == doc_encoding::not_ascii) {
            // A stale view, then a document the new text cannot go into:
            // neither keeps the search's findings. The model goes first,
            // since the change report needs memory for the snapshot.
            model = body_model();
            r.count = 0;
            r.offsets.clear();
            r.at = 0;
            found = op_status::cannot_write;
            if (stale) {
                found = op_status::stale;
                r.change = change_since(opts.base, doc.bytes.get(), doc.len);
            }
        }
        r.status = found;
        if (r.status != op_status::ok) return r;
    }

    // One allocation for the worst case: every byte of --new as "&amp;".
    std::uint64_t old_len = std::strlen(opts.old_text);
    std::size_t new_text_len = std::strlen(opts.new_text);
    std::uint64_t cap = escape_growth * new_text_len + (doc.len - old_len) + 1;
    std::unique_ptr<char[], doc_bytes_free> content = doc_alloc(static_cast<std::size_t>(cap));
    if (!content) {
        r.status = op_status::out_of_memory;
        r.while_replacing = true;
        return r;
    }
    char* p = content.get();
    std::memcpy(p, doc.bytes.get(), static_cast<std::size_t>(r.at));
    p += r.at;
    p += escape_new_text(encoding, opts.new_text, new_text_len, p);
    std::uint64_t tail = doc.len - r.at - old_len;
    std::memcpy(p, doc.bytes.get() + r.at + old_len, static_cast<std::size_t>(tail));
    p += tail;
    std::uint64_t new_len = static_cast<std::uint64_t>(p - content.get());
    // A document the tool could not read back is never written.
    if (new_len > doc_max_len) {
        r.status = op_status::cannot_write;
        return r;
    }

    // The loaded bytes are no longer needed (the refusals below show the
    // change from the loaded version's snapshot): the second read reuses
    // their buffer.
    commit_result c = doc_commit(path, r.version, content.get(), new_len, &doc);
    switch (c.status) {
    case commit_status::written: break;
    case commit_status::reread_failed: r.status = op_status::cannot_reread; return r;
    case commit_status::changed:
        r.status = op_status::changed_while_editing;
        std::memcpy(r.now_version, c.version, version_text_size);
        r.change = change_since(r.version, c.current.bytes.get(), c.current.len);
        return r;
    case commit_status::lock_failed:
    case commit_status::write_failed: r.status = op_status::cannot_write; return r;
    }
    r.status = op_status::ok;

    // The version of exactly the bytes written, computed beside the flush;
    // the file is not read again.
    std::memcpy(r.new_version, c.version, version_text_size);
    save_snapshot(r.new_version, content.get(), new_len);

    r.reply = notify_agent_saved(path, r.new_version, &r.preamble.budget, &r.notified);
    return r;
}

std::string notify_agent_saved(const char* path, const char* version, relay_budget* budget,
                               bool* notified) {
    char request[agent_saved_request_size];
    format_agent_saved(base_name(path), version, os_unix_ms(), request);
    char reply[64];
    *notified = relay_request(request, reply, sizeof reply, budget) != 0;
    if (!*notified) std::snprintf(reply, sizeof reply, "OK 0 (relay not running)");
    cut_at_line_feed(reply);
    std::string shown;
    escape_relay_text(reply, &shown);
    return shown;
}

// ---- stop-session -------------------------------------------------------------

stop_result op_stop_session() {
    stop_result r;
    // First, so that the folder exists afterwards even when nothing is deleted.
    (void)data_dir("session");
    char reply[64];
    r.relay_stopped = relay_request(request_stop, reply, sizeof reply) != 0;
    r.snapshots_deleted = clear_snapshots();
    return r;
}
