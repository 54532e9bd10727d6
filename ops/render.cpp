// The command line's words for every result, byte for byte.
#include "ops/render.h"

#include "base/base.h"
#include "base/text.h"

// Only not_started gives a warning: a relay that was running and one just started both leave no
// line, so the usual output begins with the alerts or with the operation's own text.
void render_preamble(std::string* out, const relay_preamble& preamble) {
    if (preamble.relay == relay_start::not_started)
        out->append("warning: could not start the relay; the app will not be notified\n");
    for (const std::string& line : preamble.alerts) {
        out->append("alert: ");
        out->append(line);
        out->append("\n");
    }
}

int render_failure(std::string* out, op_status status, const std::string& path,
                   bool while_replacing) {
    const outcome& o = outcome_of(status);
    // Testing the kind rather than listing statuses lets ok and every refusal return 0, so the
    // caller goes on to its own text. A new failed row is picked up here too, but its format must
    // take the path alone.
    if (o.kind != outcome_kind::failed) return 0;
    const char* p = path.c_str();
    // This format has two %s, the word before the path, as in "error: out of memory while reading
    // a.html"; the other failure formats have one.
    if (status == op_status::out_of_memory)
        append_format(out, o.line, while_replacing ? "replacing" : "reading", p);
    else
        append_format(out, o.line, p);
    return 1;
}

void render_read_around(std::string* before, std::string* after, const read_result& r) {
    render_preamble(before, r.preamble);
    if (render_failure(before, r.status, r.path, false)) return;
    append_format(before, "version %s\n", r.version);
    // A line feed only when the document does not end in one.
    if (r.doc.len != 0 && r.doc.bytes[r.doc.len - 1] != '\n') after->append("\n");
}

void render_find(std::string* out, const find_result& r) {
    render_preamble(out, r.preamble);
    if (render_failure(out, r.status, r.path, false)) return;
    // The count is the total found, while the loop below prints only the offsets kept, so it can
    // exceed the number of "at" lines.
    append_format(out, "version %s\nfound %d\n", r.version, static_cast<int>(r.count));
    for (std::uint64_t o : r.offsets) {
        append_format(out, "at %llu: ", static_cast<unsigned long long>(o));
        // The offsets index the bytes in r.doc, and the span is cut at the document's edges, so
        // the pointer and length below stay inside the buffer.
        excerpt_span span = find_excerpt_span(r.doc.len, o, r.text_len);
        print_excerpt(out, r.doc.bytes.get() + span.start, span.len, excerpt_cap);
        out->append("\n");
    }
}

void render_replace(std::string* out, const replace_result& r) {
    render_preamble(out, r.preamble);
    if (render_failure(out, r.status, r.path, r.while_replacing)) return;
    const char* name = base_name(r.path.c_str());
    // Null for ok, whose text is written out in its own case; only the refusals may use it.
    const char* line = outcome_of(r.status).line;
    switch (r.status) {
    case op_status::ok:
        append_format(out, "ok version %s (app notified: %s)\n", r.new_version, r.reply.c_str());
        return;
    case op_status::stale:
        // Here r.version is the document's version now and r.base the older one. In
        // changed_while_editing r.version is the older one, the version first loaded, and
        // r.now_version the newer.
        append_format(out, line, name, r.base.c_str(), r.version);
        show_change(out, r.base.c_str(), r.change);
        out->append("re-read or re-find, then retry\n");
        return;
    case op_status::changed_while_editing:
        append_format(out, line, name, r.now_version);
        show_change(out, r.version, r.change);
        out->append("re-read or re-find, then retry\n");
        return;
    case op_status::not_found: out->append(line); return;
    case op_status::ambiguous:
        // This format ends in "one of:" with no line feed; the offsets follow on the same line and
        // the append after the loop ends it.
        append_format(out, line, static_cast<int>(r.judged.count));
        // The first offsets_listed of the offsets judged.
        for (std::size_t i = 0; i < r.judged.offsets.size() && i < offsets_listed; i++)
            append_format(out, " %llu", static_cast<unsigned long long>(r.judged.offsets[i]));
        out->append("\n");
        return;
    case op_status::not_at_offset:
        append_format(out, line, static_cast<long long>(r.at));
        return;
    case op_status::structure:
    case op_status::reference:
    case op_status::elements: out->append(line); return;
    // One edit never overlaps another; the failures were rendered above.
    case op_status::overlap:
    case op_status::cannot_read:
    case op_status::no_body:
    case op_status::out_of_memory:
    case op_status::cannot_reread:
    case op_status::cannot_write: return;
    }
}

void render_stop_session(std::string* out, const stop_result& r) {
    out->append(r.relay_stopped ? "relay stopped\n" : "relay was not running\n");
}
