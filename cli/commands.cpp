// The agent's document commands. Each runs the relay preamble first (except
// stop-session), then does its one job and returns the exit code.
#include "cli/commands.h"

#include "body/body.h"
#include "cli/console.h"
#include "platform/platform.h"
#include "relay/link.h"
#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

int cmd_stop_session() {
    // First, so that the folder exists afterwards even when nothing is deleted.
    std::string folder = data_dir("session");

    char reply[64];
    if (relay_request("STOP", reply, sizeof reply)) out("relay stopped\n");
    else out("relay was not running\n");

    if (folder.empty()) return 0;
    // Every *.html entry goes, not only snapshots; folders among them fail to
    // delete and stay, silently.
    for (const std::string& name : os_list_dir(folder.c_str(), ".html")) {
        std::string path = folder;
        path += os_path_separator();
        path += name;
        (void)os_delete_file(path.c_str());
    }
    return 0;
}

int cmd_read(const char* path) {
    // The relay's warning and alert lines come first, even when the file
    // then proves unreadable.
    ensure_relay();
    print_alerts();
    char version[version_text_size];
    doc_buffer doc = doc_load(path, version);
    if (!doc) return 2;
    save_snapshot(version, doc.bytes.get(), doc.len);
    out("version %s\n", version);
    // The document goes out in one raw write behind the buffered version line.
    std::fflush(stdout);
    out_bytes(doc.bytes.get(), static_cast<std::size_t>(doc.len));
    if (doc.len != 0 && doc.bytes[doc.len - 1] != '\n') out("\n");
    return 0;
}

// How many occurrence offsets find lists and replace names in its refusal;
// the count beside them is always the full one.
constexpr std::int32_t offsets_listed = 50;

// Why a document has no body model, from what body_model_build returned.
static void report_no_body(const char* path, int built) {
    if (built == body_missing) out("error: no <body> element in %s\n", path);
    else out("error: out of memory while reading %s\n", path);
}

// The body model of a loaded document; 0 after printing why there is none.
static int build_body(const char* path, const doc_buffer& doc, body_model* model) {
    int built = body_model_build(doc.bytes.get(), doc.len, model);
    if (built == body_ok) return 1;
    report_no_body(path, built);
    return 0;
}

int cmd_find(const char* path, const char* text) {
    ensure_relay();
    print_alerts();
    // The fingerprint runs beside the model build and the search.
    doc_buffer doc;
    doc_fingerprint fp;
    doc = doc_load_started(path, &fp);
    if (!doc) return 2;
    const char* bytes = doc.bytes.get();
    body_model model;
    // Without a model nothing was reported, so no version was seen: no
    // snapshot.
    if (!build_body(path, doc, &model)) return 2;

    std::uint64_t offsets[offsets_listed];
    std::uint64_t len = std::strlen(text);
    std::int32_t found = body_find(bytes, &model, text, len, offsets, offsets_listed);
    char version[version_text_size];
    doc_version_finish(&fp, version);
    save_snapshot(version, bytes, doc.len);
    out("version %s\nfound %d\n", version, static_cast<int>(found));
    for (std::int32_t i = 0; i < found && i < offsets_listed; i++) {
        std::uint64_t o = offsets[i];
        out("at %llu: ", static_cast<unsigned long long>(o));
        // 40 bytes either side of the occurrence, cut at the file's edges.
        std::uint64_t start = o > 40 ? o - 40 : 0;
        std::uint64_t end = o + len + 40 < doc.len ? o + len + 40 : doc.len;
        print_excerpt(bytes + start, end - start, 200);
        out("\n");
    }
    return 0;
}

int parse_replace_options(int count, const char* const* words, replace_options* opts) {
    for (int i = 0; i < count; i += 2) {
        const char* name = words[i];
        if (i + 1 >= count) return 0;
        const char* value = words[i + 1];
        if (std::strcmp(name, "--base") == 0) opts->base = value;
        else if (std::strcmp(name, "--old") == 0) opts->old_text = value;
        else if (std::strcmp(name, "--new") == 0) opts->new_text = value;
        // Leading white space, an optional sign, digits up to the first other
        // byte; no digits gives 0, and out-of-range values saturate.
        else if (std::strcmp(name, "--at") == 0) opts->at = std::strtoll(value, nullptr, 10);
        else return 0;
    }
    return opts->base && opts->old_text && opts->new_text && opts->old_text[0] != '\0';
}

// ---- replace ---------------------------------------------------------------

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

std::size_t agent_saved_file_field(const char* name, char* out_buf) {
    static const char hex[] = "0123456789ABCDEF";
    char* o = out_buf;
    for (std::size_t i = 0; i < agent_saved_name_max && name[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return static_cast<std::size_t>(o - out_buf);
}

void format_agent_saved(const char* name, const char* version, std::int64_t unix_ms,
                        char out_buf[agent_saved_request_size]) {
    char file[3 * agent_saved_name_max + 1];
    agent_saved_file_field(name, file);
    std::snprintf(out_buf, agent_saved_request_size,
                  "MSG web+scrivlane:agent-saved?file=%s&v=%s&t=%lld", file, version,
                  static_cast<long long>(unix_ms));
}

void cut_at_line_feed(char* reply) {
    char* lf = std::strchr(reply, '\n');
    if (lf) *lf = '\0';
}

// The rest of a refusal against a changed document: what changed since the
// version `was`, then the retry line.
static int refuse_changed(const char* was, const doc_buffer& now) {
    show_change(was, now.bytes.get(), now.len);
    out("re-read or re-find, then retry\n");
    return 1;
}

int cmd_replace(const char* path, int count, const char* const* words) {
    // Incomplete options end the command before any file or the relay is
    // touched.
    replace_options opts;
    if (!parse_replace_options(count, words, &opts)) {
        out("%s", usage_text);
        return 2;
    }
    ensure_relay();
    print_alerts();

    // The fingerprint runs beside the model build and the search; nothing is
    // printed before it is known, since a stale view is refused before
    // anything else about the file counts, even a missing body.
    doc_buffer doc;
    doc_fingerprint fp;
    doc = doc_load_started(path, &fp);
    if (!doc) return 2;
    const char* name = base_name(path);
    char version[version_text_size];
    body_model model;
    // The refusal's change report then needs memory for the snapshot: the
    // model goes first.
    auto stale = [&] {
        doc_version_finish(&fp, version);
        if (std::strcmp(version, opts.base) == 0) return false;
        model = body_model();
        out("refused: %s changed since version %s (now %s)\n", name, opts.base, version);
        return true;
    };

    int have_model = body_model_build(doc.bytes.get(), doc.len, &model);
    if (have_model != body_ok) {
        if (stale()) return refuse_changed(opts.base, doc);
        report_no_body(path, have_model);
        return 2;
    }

    const char* old_text = opts.old_text;
    std::uint64_t old_len = std::strlen(old_text);
    std::uint64_t at;
    if (opts.at >= 0) {
        // The named occurrence is checked where it stands; no search is made.
        at = static_cast<std::uint64_t>(opts.at);
        bool occurs = body_occurs_at(doc.bytes.get(), doc.len, &model, old_text, old_len, at);
        if (stale()) return refuse_changed(opts.base, doc);
        if (!occurs) {
            out("refused: --old is not document text at offset %lld\n",
                static_cast<long long>(opts.at));
            return 1;
        }
    } else {
        std::uint64_t offsets[offsets_listed];
        std::int32_t n = body_find(doc.bytes.get(), &model, old_text, old_len, offsets,
                                   offsets_listed);
        if (stale()) return refuse_changed(opts.base, doc);
        if (n == 0) {
            out("refused: --old not found in the document text\n");
            return 1;
        }
        if (n >= 2) {
            out("refused: --old found %d times; give --at with one of:", static_cast<int>(n));
            for (std::int32_t i = 0; i < n && i < offsets_listed; i++)
                out(" %llu", static_cast<unsigned long long>(offsets[i]));
            out("\n");
            return 1;
        }
        at = offsets[0];
    }
    model = body_model();

    // One allocation for the worst case: every byte of --new as "&amp;".
    std::size_t new_text_len = std::strlen(opts.new_text);
    std::uint64_t cap = escape_growth * new_text_len + (doc.len - old_len) + 1;
    std::unique_ptr<char[], doc_bytes_free> content = doc_alloc(static_cast<std::size_t>(cap));
    if (!content) {
        out("error: out of memory while replacing %s\n", path);
        return 2;
    }
    char* p = content.get();
    std::memcpy(p, doc.bytes.get(), static_cast<std::size_t>(at));
    p += at;
    p += html_escape(opts.new_text, new_text_len, p);
    std::uint64_t tail = doc.len - at - old_len;
    std::memcpy(p, doc.bytes.get() + at + old_len, static_cast<std::size_t>(tail));
    p += tail;
    std::uint64_t new_len = static_cast<std::uint64_t>(p - content.get());
    // A document the tool could not read back is never written.
    if (new_len > doc_max_len) {
        out("error: cannot write %s\n", path);
        return 2;
    }

    // The loaded bytes are no longer needed (the refusals below show the
    // change from the loaded version's snapshot): the second read reuses
    // their buffer.
    commit_result r = doc_commit(path, version, content.get(), new_len, &doc);
    switch (r.status) {
    case commit_status::written: break;
    case commit_status::reread_failed:
        out("error: cannot re-read %s\n", path);
        return 2;
    case commit_status::changed:
        out("refused: %s changed while editing (now %s)\n", name, r.version);
        return refuse_changed(version, r.current);
    case commit_status::lock_failed:
    case commit_status::write_failed:
        out("error: cannot write %s\n", path);
        return 2;
    }
    // The document has changed: from here on an output failure must not
    // turn the exit code into a failure.
    out_keep_result();

    // The version of exactly the bytes written; the file is not read again.
    const char* new_version = r.version;
    save_snapshot(new_version, content.get(), new_len);

    char request[agent_saved_request_size];
    format_agent_saved(name, new_version, os_unix_ms(), request);
    char reply[64];
    if (!relay_request(request, reply, sizeof reply))
        std::snprintf(reply, sizeof reply, "OK 0 (relay not running)");
    cut_at_line_feed(reply);
    out("ok version %s (app notified: %s)\n", new_version, reply);
    return 0;
}
