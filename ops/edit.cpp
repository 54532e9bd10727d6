#include "ops/edit.h"

#include <cstring>

#include "body/body.h"
#include "ops/find_from.h"
#include "ops/utf8_text.h"

namespace {

// A refusal against a changed document: the change since `was`, where each
// edit now stands, and (unless for a dry run) the current version's snapshot.
void refuse_changed(edit_result* r, op_status status, const char* was, const char* now_version,
                    std::span<const edit_input> edits, bool store) {
    r->status = status;
    // One read of the snapshot serves both the change and the retry offsets.
    doc_buffer snap = load_snapshot(was);
    r->change = change_between(snap, r->doc.bytes.get(), r->doc.len);
    r->retry.assign(edits.size(), -1);
    if (snap) {
        body_model now_model;
        bool has_body = body_model_build(r->doc.bytes.get(), r->doc.len, &now_model) == body_ok;
        r->retry = retry_offsets(snap.view(), r->doc.view(), has_body ? &now_model : nullptr,
                                 r->change, edits);
    }
    if (store) save_snapshot(now_version, r->doc.bytes.get(), r->doc.len);
}

}  // namespace

op_status judged_status(judge_status s) {
    switch (s) {
    case judge_status::ok: return op_status::ok;
    case judge_status::not_found: return op_status::not_found;
    case judge_status::ambiguous: return op_status::ambiguous;
    case judge_status::not_at_offset: return op_status::not_at_offset;
    case judge_status::overlap: return op_status::overlap;
    case judge_status::out_of_memory: break;
    }
    return op_status::out_of_memory;
}

edit_result op_edit(const char* path, const char* base, std::span<const edit_input> edits,
                    bool dry_run) {
    edit_result r;
    r.preamble = op_relay_preamble();
    r.path = path;
    r.doc = doc_load(path, r.version);
    if (!r.doc) return r;
    // A stale view is refused before anything else about the file counts.
    if (std::strcmp(r.version, base) != 0) {
        refuse_changed(&r, op_status::stale, base, r.version, edits, !dry_run);
        return r;
    }
    // As op_replace: new text only where it can be written as the file reads.
    r.encoding = detect_declared_encoding(r.doc.view()).kind;
    if (r.encoding == doc_encoding::not_ascii) {
        r.status = op_status::cannot_write;
        return r;
    }
    {
        body_model model;
        int built = body_model_build(r.doc.bytes.get(), r.doc.len, &model);
        if (built != body_ok) {
            r.status = built == body_missing ? op_status::no_body : op_status::out_of_memory;
            return r;
        }
        r.judged = judge_edits(r.doc.bytes.get(), r.doc.len, &model, edits);
        r.status = judged_status(r.judged.status);
        if (r.status != op_status::ok) return r;
    }
    edited_doc edited;
    switch (build_edited(r.doc.bytes.get(), r.doc.len, edits, r.judged.located, r.encoding,
                         &edited)) {
    case build_status::ok: break;
    case build_status::out_of_memory:
        r.status = op_status::out_of_memory;
        r.while_replacing = true;
        return r;
    case build_status::too_large: r.status = op_status::cannot_write; return r;
    }
    r.offsets = edited.offsets;
    // The version of exactly the bytes written (or that would be).
    doc_version(edited.bytes.get(), edited.len, r.new_version);
    if (dry_run) return r;

    // The loaded bytes give way to the second read, as in op_replace.
    commit_result c = doc_commit(path, r.version, edited.bytes.get(), edited.len, &r.doc);
    switch (c.status) {
    case commit_status::written: break;
    case commit_status::reread_failed: r.status = op_status::cannot_reread; return r;
    case commit_status::changed:
        std::memcpy(r.now_version, c.version, version_text_size);
        r.doc = std::move(c.current);
        refuse_changed(&r, op_status::changed_while_editing, r.version, r.now_version, edits,
                       true);
        return r;
    case commit_status::lock_failed:
    case commit_status::write_failed: r.status = op_status::cannot_write; return r;
    }
    r.doc = doc_buffer();
    save_snapshot(r.new_version, edited.bytes.get(), edited.len);
    r.reply = notify_agent_saved(path, r.new_version, &r.preamble.budget, &r.notified);
    return r;
}

find_result op_find_from(const char* path, const char* text, std::uint64_t from,
                         std::int32_t limit, bool* more) {
    find_result r = op_find(path, text);
    *more = false;
    if (r.status != op_status::ok) return r;
    // op_find's own list, the first offsets_listed from the start, serves
    // when it holds what is asked; any other listing is searched again.
    if (from == 0 && (limit <= offsets_listed || r.count <= offsets_listed)) {
        std::size_t n = r.offsets.size() < static_cast<std::size_t>(limit)
                            ? r.offsets.size()
                            : static_cast<std::size_t>(limit);
        r.offsets.resize(n);
        *more = static_cast<std::size_t>(r.count) > n;
        return r;
    }
    body_model model;
    if (body_model_build(r.doc.bytes.get(), r.doc.len, &model) != body_ok) {
        r.status = op_status::out_of_memory;
        return r;
    }
    find_listing l = find_from(r.doc.bytes.get(), &model, {text, r.text_len}, from, limit);
    r.offsets = std::move(l.offsets);
    *more = l.more;
    return r;
}

read_window read_range(const char* bytes, std::uint64_t len, std::uint64_t offset,
                       std::int64_t length, std::uint64_t cap) {
    read_window w;
    if (offset >= len) {
        w.start = w.end = offset;
        return w;
    }
    w.start = utf8_char_start(bytes, len, offset);
    // The range's end counts from the offset asked for.
    w.end = len;
    if (length >= 0 && static_cast<std::uint64_t>(length) < len - offset)
        w.end = offset + static_cast<std::uint64_t>(length);
    if (w.end - w.start > cap) {
        w.end = w.start + cap;
        w.truncated = true;
    }
    w.end = utf8_char_start(bytes, len, w.end);
    return w;
}
