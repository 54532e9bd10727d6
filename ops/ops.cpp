// The agent's operations. Each returns what happened; ops/render.cpp says it.
#include "ops/ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/base.h"
#include "body/body.h"
#include "ops/edit.h"
#include "ops/outcome.h"
#include "platform/clock.h"

relay_preamble op_relay_preamble() {
    relay_preamble p;
    p.relay = ensure_relay(&p.budget);
    p.alerts = fetch_alerts(&p.budget);
    return p;
}

std::vector<std::string> op_data_warnings() {
    std::vector<std::string> w;
    std::string dir = data_dir("session");
    if (!dir.empty() && !os_is_dir(dir.c_str())) w.push_back("no snapshots: cannot create " + dir);
    return w;
}

read_result op_read(const char* path) {
    read_result r;
    // The preamble comes first, even when the file then proves unreadable.
    r.preamble = op_relay_preamble();
    r.path = path;
    os_clear_last_error();
    r.doc = doc_load(path, r.version);
    if (!r.doc) {
        r.failure = {os_last_error(), path};
        return r;
    }
    save_snapshot(r.version, r.doc.bytes.get(), r.doc.len);
    session_note_document(path);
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
    body_model model;
    return op_find_model(path, text, &model);
}

// op_find_model on one reading of the file, as a view of it when `view`:
// false when another program cut that view short or wrote the file while it
// was read, and nothing of it counts.
static bool find_in(const char* path, const char* text, bool view, body_model* model,
                    find_result* out) {
    find_result& r = *out;
    // The fingerprint runs beside the model build and the search; it is
    // finished (joined) before `r`, whose bytes it reads, leaves this scope.
    doc_fingerprint fp;
    os_clear_last_error();
    r.doc = doc_load_started(path, &fp, view);
    if (!r.doc) {
        r.failure = {os_last_error(), path};
        return true;
    }
    // The search too runs beside the model build, and is finished (joined)
    // before the bytes it reads go.
    r.text_len = std::strlen(text);
    body_search search;
    body_search_start(&search, r.doc.bytes.get(), r.doc.len, text, r.text_len);
    // Without a model nothing is reported, so no version was seen: no
    // snapshot.
    r.status = build_body(r.doc, model);
    if (r.status != op_status::ok) return doc_intact(r.doc);

    r.offsets.resize(offsets_listed);
    r.count = body_search_finish(&search, model, r.offsets.data(), offsets_listed);
    r.offsets.resize(static_cast<std::size_t>(r.count < offsets_listed ? r.count : offsets_listed));
    doc_version_finish(&fp, r.version);
    if (!doc_intact(r.doc)) return false;
    save_snapshot(r.version, r.doc.bytes.get(), r.doc.len);
    session_note_document(path);
    return true;
}

find_result op_find_model(const char* path, const char* text, body_model* model) {
    find_result r;
    r.preamble = op_relay_preamble();
    r.path = path;
    if (find_in(path, text, true, model, &r)) return r;
    // Another program cut the file short or wrote it while it was viewed:
    // read it again, into memory this time, and find in what it holds now.
    find_result again;
    again.preamble = std::move(r.preamble);
    again.path = std::move(r.path);
    r = find_result();
    *model = body_model();
    (void)find_in(path, text, false, model, &again);
    return again;
}

excerpt_span find_excerpt_span(std::uint64_t doc_len, std::uint64_t offset,
                               std::uint64_t text_len) {
    const std::uint64_t c = excerpt_context;
    std::uint64_t start = offset > c ? offset - c : 0;
    std::uint64_t end = offset + text_len + c < doc_len ? offset + text_len + c : doc_len;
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

std::size_t escape_joined(doc_encoding encoding, const char* written, const char* text,
                          std::size_t len, int next, char* out) {
    const body_join j = body_new_text_join(written, out, text, len, next);
    char* o = out;
    std::size_t from = 0, to = len;
    if (j.first_as_reference) {
        o += std::snprintf(o, 8, "&#%u;", static_cast<unsigned>(static_cast<unsigned char>(text[0])));
        from = 1;
    }
    if (j.last_as_reference) to = len - 1;
    if (to > from) o += escape_new_text(encoding, text + from, to - from, o);
    if (j.last_as_reference) {
        std::memcpy(o, "&#13;", 5);
        o += 5;
    }
    return static_cast<std::size_t>(o - out);
}

void cut_at_line_feed(char* reply) {
    char* lf = std::strchr(reply, '\n');
    if (lf) *lf = '\0';
}

// A refusal against a changed document `r->doc`: the change since `was`,
// where each edit now stands (`now_model`, null when none was built, is the
// document's), and unless for a dry run the document's snapshot, as its row
// of the outcome table says.
static void refuse_changed(edit_result* r, op_status status, const char* was,
                           const char* now_version, std::span<const edit_input> edits,
                           body_model* now_model, bool dry_run) {
    r->status = status;
    const outcome& o = outcome_of(status);
    // One read of the snapshot serves both the change and the retry offsets.
    doc_buffer snap = load_snapshot(was);
    r->change = change_between(snap, r->doc.bytes.get(), r->doc.len);
    r->retry.assign(edits.size(), -1);
    if (o.computes_retry && snap) {
        body_model built;
        if (!now_model &&
            body_model_build(r->doc.bytes.get(), r->doc.len, &built) == body_ok)
            now_model = &built;
        r->retry = retry_offsets(snap.view(), r->doc.view(), now_model, r->change, edits);
    }
    // Never at the cost of the snapshot this refusal was shown from.
    if (o.stores_snapshot && !dry_run)
        save_snapshot(now_version, r->doc.bytes.get(), r->doc.len, was);
}

// Which edit would remove the run of character data at which a browser
// reopens formatting elements (body_run_emptied, body_formatting_reopens),
// or edits.size() for none.
static std::size_t removes_reopening(const char* was, std::uint64_t was_len,
                                     std::span<const std::uint64_t> located, const char* now,
                                     std::uint64_t now_len, std::span<const std::uint64_t> offsets) {
    std::vector<std::size_t> emptied;
    for (std::size_t i = 0; i < offsets.size(); i++)
        if (body_run_emptied(now, now_len, offsets[i])) emptied.push_back(i);
    if (emptied.empty()) return offsets.size();
    std::sort(emptied.begin(), emptied.end(),
              [&](std::size_t x, std::size_t y) { return located[x] < located[y]; });
    std::vector<std::int32_t> at(emptied.size());
    for (std::size_t k = 0; k < emptied.size(); k++)
        at[k] = located[emptied[k]] > static_cast<std::uint64_t>(INT32_MAX)
                    ? INT32_MAX
                    : static_cast<std::int32_t>(located[emptied[k]]);
    std::vector<unsigned char> reopens(emptied.size(), 0);
    body_formatting_reopens(was, was_len, at.data(), static_cast<std::int32_t>(at.size()), reopens.data());
    for (std::size_t k = 0; k < emptied.size(); k++)
        if (reopens[k]) return emptied[k];
    return offsets.size();
}

// The part of op_edit that reads the document: loaded (as a view of the
// file when `view`), judged, and where nothing refuses, its new bytes built
// in `*edited` (for a dry run, only their version). False when another
// program cut that view short or wrote the file while it was read: nothing
// of it counts, and the caller starts again on a read into memory.
// What a commit that follows a read under the lock needs of that read.
struct read_state {
    os_file_id seen;
    bool have_id = false;
    std::unique_ptr<std::uint64_t[]> marks;  // of its fingerprint
};

static bool edit_read(const char* path, const char* base, std::span<const edit_input> edits,
                      bool dry_run, bool near, bool view, edit_result* out, edited_doc* edited,
                      read_state* state, commit_ahead* ahead) {
    edit_result& r = *out;
    // The fingerprint runs beside the model build and the judging, and is
    // finished before anything is decided: a stale view is refused before
    // anything else about the file counts, even a missing body. Declared
    // after the buffer whose bytes it reads, so that it is joined first.
    doc_buffer doc;
    doc_fingerprint fp;
    os_clear_last_error();
    doc = doc_load_started(path, &fp, view, &state->seen, &state->have_id);
    if (!doc) {
        r.failure = {os_last_error(), path};
        return true;
    }
    session_note_document(path);
    // A large document's temporary is begun as its copy beside the judging.
    if (ahead && doc.len >= doc_ahead_min) doc_commit_ahead(ahead, path, doc.bytes.get(), doc.len);
    // New text goes in as UTF-8 only where the document is read as UTF-8;
    // where ASCII stays ASCII it goes in as ASCII; otherwise not at all.
    const doc_encoding encoding = detect_declared_encoding(doc.view()).kind;
    body_model model;
    int built = body_model_build(doc.bytes.get(), doc.len, &model);
    if (built == body_ok) r.judged = judge_edits(doc.bytes.get(), doc.len, &model, edits, near);
    if (ahead && built == body_ok && r.judged.status == judge_status::ok &&
        encoding != doc_encoding::not_ascii)
        doc_commit_ahead_flush(ahead);
    doc_version_finish(&fp, r.version);
    state->marks = std::move(fp.marks);
    // Whatever is decided below is decided on what the file held.
    if (!doc_intact(doc)) {
        // Its copy goes before the bytes it copies.
        if (ahead) doc_commit_ahead_drop(ahead);
        return false;
    }
    r.doc = std::move(doc);

    if (std::strcmp(r.version, base) != 0) {
        // Stale: the judging is of no account, but the model is of the
        // document the retry offsets are found in.
        r.judged = judge_result();
        refuse_changed(&r, op_status::stale, base, r.version, edits,
                       built == body_ok ? &model : nullptr, dry_run);
        return true;
    }
    r.encoding = encoding;
    if (encoding == doc_encoding::not_ascii) {
        r.judged = judge_result();
        r.status = op_status::cannot_write;
        return true;
    }
    if (built != body_ok) {
        r.status = built == body_missing ? op_status::no_body : op_status::out_of_memory;
        return true;
    }
    r.status = judged_status(r.judged.status);
    if (r.status == op_status::not_at_offset) r.at = edits[r.judged.edit].at;
    if (r.status != op_status::ok) return true;
    const std::uint64_t body_start = model.body_start;
    const bool body_implied = model.body_implied != 0;
    // The model is done with; the new bytes may need its memory.
    model = body_model();

    bool joins_reference = false;
    switch (build_edited(r.doc.bytes.get(), r.doc.len, edits, r.judged.located, r.encoding,
                         edited, &r.doc)) {
    case build_status::ok: break;
    case build_status::out_of_memory:
        r.status = op_status::out_of_memory;
        r.while_replacing = true;
        return true;
    case build_status::too_large: r.status = op_status::cannot_write; return true;
    case build_status::reference: joins_reference = true; break;
    }
    // The new bytes are built from what the fingerprint saw only if the file
    // stayed as it was until they were copied (and, built in a copy of its
    // view, until they were built).
    if (!doc_intact(r.doc) || !doc_intact(edited->bytes)) return false;
    if (joins_reference) {
        r.status = op_status::reference;
        r.judged.edit = edited->joined;
        return true;
    }
    std::uint64_t first_at = UINT64_MAX;
    for (std::uint64_t o : r.judged.located) first_at = o < first_at ? o : first_at;
    if (!body_start_kept(body_start, body_implied, edited->bytes.get(), edited->len, first_at)) {
        r.status = op_status::structure;
        return true;
    }
    const std::size_t removes = removes_reopening(r.doc.bytes.get(), r.doc.len, r.judged.located,
                                                  edited->bytes.get(), edited->len, edited->offsets);
    if (removes < edits.size()) {
        r.status = op_status::elements;
        r.judged.edit = removes;
        return true;
    }
    r.offsets = edited->offsets;
    // The version the write would give.
    if (dry_run) doc_version(edited->bytes.get(), edited->len, r.new_version);
    return true;
}

edit_result op_edit(const char* path, const char* base, std::span<const edit_input> edits,
                    bool dry_run, bool near) {
    edit_result r;
    r.preamble = op_relay_preamble();
    r.path = path;
    r.base = base;
    edited_doc edited;
    read_state state;
    // Taken before the read, so that the read is the one under the lock and
    // the commit needs no second one; one that cannot be had is reported
    // where the commit would have taken it, after every refusal of the read.
    os_lock lock;
    file_failure lock_failure;
    if (!dry_run) {
        os_clear_last_error();
        lock = doc_lock_acquire(path);
        if (!lock.held()) lock_failure = {os_last_error(), os_real_path(path) + ".scrivlane-lock"};
    }
    // Declared after the result, whose loaded bytes it copies.
    commit_ahead ahead;
    commit_ahead* begun = lock.held() ? &ahead : nullptr;
    if (!edit_read(path, base, edits, dry_run, near, true, &r, &edited, &state, begun)) {
        doc_commit_ahead_drop(&ahead);
        // Another program cut the file short or wrote it while it was
        // viewed: all again on a read into memory.
        edit_result again;
        again.preamble = std::move(r.preamble);
        again.path = std::move(r.path);
        again.base = base;
        r = std::move(again);
        edited = edited_doc();
        state = read_state();
        (void)edit_read(path, base, edits, dry_run, near, false, &r, &edited, &state, begun);
    }
    if (r.status != op_status::ok || dry_run) return r;
    if (!lock.held()) {
        r.status = op_status::cannot_write;
        r.failure = std::move(lock_failure);
        return r;
    }

    // The loaded bytes are no longer needed (the refusals below show the
    // change from the loaded version's snapshot). The new version's snapshot
    // is stored beside the flush.
    commit_basis basis;
    basis.seen = state.seen;
    basis.have_id = state.have_id;
    basis.marks = state.marks.get();
    basis.ahead = &ahead;
    basis.same = UINT64_MAX;
    for (std::uint64_t o : r.judged.located) basis.same = std::min(basis.same, o);
    commit_result c = doc_commit(path, r.version, edited.bytes.get(), edited.len, &r.doc, true,
                                 &basis);
    lock.release();
    switch (c.status) {
    case commit_status::written: break;
    case commit_status::reread_failed:
        r.status = op_status::cannot_reread;
        r.failure = std::move(c.failure);
        return r;
    case commit_status::changed:
        std::memcpy(r.now_version, c.version, version_text_size);
        r.doc = std::move(c.current);
        refuse_changed(&r, op_status::changed_while_editing, r.version, r.now_version, edits,
                       nullptr, dry_run);
        return r;
    case commit_status::lock_failed:
    case commit_status::write_failed:
        r.status = op_status::cannot_write;
        r.failure = std::move(c.failure);
        return r;
    }
    r.status = op_status::ok;
    r.doc = doc_buffer();
    // The version of exactly the bytes written, computed beside the writing;
    // the file is not read again.
    std::memcpy(r.new_version, c.version, version_text_size);
    r.reply = notify_agent_saved(path, r.new_version, &r.preamble.budget, &r.notified);
    return r;
}

replace_result op_replace(const char* path, const replace_options& opts) {
    const edit_input one{{opts.old_text, std::strlen(opts.old_text)},
                         {opts.new_text, std::strlen(opts.new_text)},
                         opts.at};
    return op_edit(path, opts.base, {&one, 1}, false);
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
    session_documents_clear();
    return r;
}
