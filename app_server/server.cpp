// Layout: tokens and the private folder's files; the log; answers; the
// session (launch codes and secrets); documents; the router (app_handle);
// the loop (app_server_main).
#include "app_server/server.h"

#include <cstdio>
#include <cstring>

#ifndef JSON_NOEXCEPTION
#define JSON_NOEXCEPTION
#endif
#include <nlohmann/json.hpp>

#include "app_server/bundle.h"
#include "base/base.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "store/store.h"

using json = nlohmann::ordered_json;

// ---- Tokens and the private folder's files ---------------------------------

std::string app_random_hex(std::size_t n) {
    static const char hex[] = "0123456789abcdef";
    unsigned char raw[64];
    if (n > sizeof raw || !os_random_bytes(raw, n)) return {};
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        out += hex[raw[i] >> 4];
        out += hex[raw[i] & 15];
    }
    return out;
}

std::string app_proof(std::string_view key, std::string_view nonce) {
    std::string text(key);
    text += ':';
    text += nonce;
    unsigned char sum[20];
    if (!os_sha1(text.data(), text.size(), sum)) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : sum) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool app_is_token(std::string_view text) {
    if (text.size() != app_token_len) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string app_key_path(const std::string& folder) {
    return folder + os_path_separator() + "server-key";
}
std::string app_code_path(const std::string& folder, std::string_view code) {
    return folder + os_path_separator() + "code-" + std::string(code);
}
std::string app_launch_page_path(const std::string& folder, std::string_view code) {
    return folder + os_path_separator() + "launch-" + std::string(code) + ".html";
}

// ---- The log ------------------------------------------------------------------

static os_file app_log_file;

void app_log_open(const std::string& path) {
#ifdef _WIN32
    app_log_file = os_file(os_fopen(path.c_str(), "at"));
#else
    app_log_file = os_file(os_fopen(path.c_str(), "a"));
#endif
}

void app_log(const char* message, std::string_view detail) {
    if (!app_log_file) return;
    os_local_time t = os_local_now();
    std::fprintf(app_log_file.f, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %.*s\n", t.year, t.month,
                 t.day, t.hour, t.minute, t.second, t.millisecond, message,
                 static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
    std::fflush(app_log_file.f);
}

// ---- Answers ------------------------------------------------------------------

static app_answer answer(int status, std::string_view type, std::string body,
                         std::string_view extra = {}) {
    app_answer a;
    a.head = http_response_head(status, type, body.size(), extra);
    a.body = std::move(body);
    return a;
}

// A refusal: the status, a sentence for the person, and a log line.
static app_answer refusal(int status, std::string_view why, std::string_view request_line) {
    std::string line = std::to_string(status) + " " + std::string(why) + " | " +
                       std::string(request_line);
    app_log("refused:", line);
    std::string body(why);
    body += '\n';
    return answer(status, "text/plain; charset=utf-8", std::move(body));
}

static app_answer json_answer(int status, const json& value, std::string_view extra = {}) {
    return answer(status, "application/json",
                  value.dump(-1, ' ', false, json::error_handler_t::replace), extra);
}

// ---- The session: launch codes and secrets --------------------------------------

// A launch code's file: "scrivlane-launch", the time it was made (Unix ms),
// then one "file <path>" line per document to open, the first one shown.
struct launch_code {
    std::int64_t made_ms = 0;
    std::vector<std::string> files;
};

static int read_code(const std::string& path, launch_code* out) {
    doc_buffer b = read_whole_file(path.c_str());
    if (!b) return 0;
    std::string_view text = b.view();
    int line_no = 0;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (line_no == 0 && line != "scrivlane-launch") return 0;
        if (line_no == 1) {
            std::int64_t ms = 0;
            for (char c : line) {
                if (c < '0' || c > '9' || ms > INT64_MAX / 20) return 0;
                ms = ms * 10 + (c - '0');
            }
            out->made_ms = ms;
        }
        if (line_no >= 2 && line.starts_with("file ")) out->files.emplace_back(line.substr(5));
        line_no++;
    }
    return line_no >= 2;
}

static const app_secret* secret_of(const app_server_state& s, std::string_view authorization) {
    if (!authorization.starts_with("Bearer ")) return nullptr;
    std::string_view given = authorization.substr(7);
    if (!app_is_token(given)) return nullptr;
    for (const app_secret& k : s.secrets) {
        // Equal lengths; compared whole so that the time says nothing.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < app_token_len; i++)
            diff |= static_cast<unsigned char>(k.secret[i] ^ given[i]);
        if (diff == 0) return k.revoked ? nullptr : &k;
    }
    return nullptr;
}

static const app_document* document_of(const app_server_state& s, int id) {
    for (const app_document& d : s.documents)
        if (d.id == id) return &d;
    return nullptr;
}

static json document_json(const app_document& d) {
    return json{{"id", d.id}, {"name", base_name(d.path.c_str())}, {"path", d.path}};
}

// Opens a document by path: the one the page may read and save from now on.
// 0 with the status and reason when it is none.
static int open_path(app_server_state* s, const std::string& given, const app_document** out,
                     int* status, std::string* why) {
    if (given.empty() || given.find('\0') != std::string::npos) {
        *status = 400;
        *why = "no path given";
        return 0;
    }
    if (!app_is_whole_path(given)) {
        *status = 422;
        *why = "give the document's whole path (" + given + " is relative)";
        return 0;
    }
    std::string real = os_full_path(given.c_str());
    if (real.empty()) {
        *status = 404;
        *why = "there is no file " + given;
        return 0;
    }
    if (os_file_size(real.c_str()) < 0) {
        *status = 422;
        *why = given + " is a folder or no regular file, not a document";
        return 0;
    }
    for (const app_document& d : s->documents) {
        if (d.path == real) {
            *out = &d;
            return 1;
        }
    }
    s->documents.push_back({s->next_id++, real});
    app_log("document opened:", real);
    *out = &s->documents.back();
    return 1;
}

static app_answer redeem_code(app_server_state* s, std::string_view code,
                              std::string_view request_line) {
    if (!app_is_token(code)) return refusal(400, "the launch code is malformed", request_line);
    for (app_secret& k : s->secrets) {
        if (k.code != code) continue;
        // Someone else has seen this code: the tab that used it first may be
        // theirs, so its secret goes too.
        k.revoked = true;
        return refusal(403,
                       "this launch code was used before, so the session it opened is ended; "
                       "run scrivlane app again",
                       request_line);
    }
    launch_code lc;
    std::string path = s->folder.empty() ? std::string() : app_code_path(s->folder, code);
    if (path.empty() || !read_code(path, &lc))
        return refusal(403, "unknown launch code; run scrivlane app again", request_line);
    (void)os_delete_file(path.c_str());
    (void)os_delete_file(app_launch_page_path(s->folder, code).c_str());
    std::int64_t age = os_unix_ms() - lc.made_ms;
    if (age < -5000 || age > app_code_life_ms)
        return refusal(403, "the launch code is older than a minute; run scrivlane app again",
                       request_line);
    std::string secret = app_random_hex(app_token_len / 2);
    if (secret.empty()) return refusal(503, "no random bytes for a session secret", request_line);
    s->secrets.push_back({secret, std::string(code), false});
    json docs = json::array();
    json first = nullptr;
    // A launch that names no file (the link) opens the newest document of
    // the agent's session, unless the person has a document open in a tab
    // already: then the new tab offers the list and opens nothing, and
    // the tab the person works in stays as it is.
    if (lc.files.empty() && !s->showing.empty()) {
        app_log("session secret given for a launch that names no file; a tab has a document open, so none is opened here", "");
        return json_answer(200, json{{"secret", secret}, {"documents", docs}, {"open", nullptr},
                                     {"choose", true}});
    }
    if (lc.files.empty()) {
        std::vector<std::string> session = session_documents();
        if (!session.empty()) lc.files.push_back(session.front());
    }
    for (const std::string& f : lc.files) {
        const app_document* d = nullptr;
        int status = 0;
        std::string why;
        if (!open_path(s, f, &d, &status, &why)) {
            app_log("launch file not opened:", why);
            continue;
        }
        if (first.is_null()) {
            first = d->id;
            app_recent_note(s, d->path);
        }
        docs.push_back(document_json(*d));
    }
    app_log("session secret given for a launch code", "");
    return json_answer(200, json{{"secret", secret}, {"documents", docs}, {"open", first}});
}

// ---- Documents ------------------------------------------------------------------

static app_answer document_bytes(int status, doc_buffer& bytes, const char* version) {
    std::string extra = "Scrivlane-Version: ";
    extra += version;
    extra += "\r\n";
    return answer(status, "application/octet-stream", std::string(bytes.view()), extra);
}

static app_answer read_document(const app_document& d, std::string_view request_line) {
    char version[version_text_size];
    doc_buffer b = doc_load(d.path.c_str(), version);
    if (!b) return refusal(404, "cannot read " + d.path, request_line);
    return document_bytes(200, b, version);
}

static bool is_version(std::string_view v) {
    if (v.size() != version_text_size - 1) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The person's save: written only when the document still has the version
// the page's bytes are based on, checked under the document's lock as a
// replace is; else nothing is written and the answer carries the file.
static app_answer save_document(const app_document& d, std::string_view base,
                                std::string_view body, std::string_view request_line) {
    if (!is_version(base))
        return refusal(400, "a save names its base version in Scrivlane-Base", request_line);
    std::string base_text(base);
    commit_result r = doc_commit(d.path.c_str(), base_text.c_str(), body.data(), body.size());
    switch (r.status) {
    case commit_status::written:
        app_log("saved:", d.path + " version " + r.version);
        return json_answer(200, json{{"version", r.version}, {"bytes", body.size()}});
    case commit_status::changed:
        app_log("save refused, changed on disk:", d.path);
        return document_bytes(409, r.current, r.version);
    case commit_status::lock_failed:
        return refusal(423, "another save or replace holds " + d.path + "; save again", request_line);
    case commit_status::reread_failed:
        return refusal(500, "cannot read " + d.path, request_line);
    case commit_status::write_failed:
        return refusal(500, "cannot write " + d.path + ": " + os_error_text(os_last_error()),
                       request_line);
    }
    return refusal(500, "cannot write " + d.path, request_line);
}

// ---- The router ------------------------------------------------------------------

static const app_file* static_file(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (int i = 0; i < app_file_count; i++)
        if (path == app_files[i].path) return &app_files[i];
    return nullptr;
}

static int document_id(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return 0;
    std::string_view digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 6) return 0;
    int id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        id = id * 10 + (c - '0');
    }
    return id;
}

int app_body_allowed(const app_server_state& s, std::string_view head, app_answer* refused) {
    http_request r = http_parse_head(head, doc_max_len);
    if (r.verdict != http_verdict::ok || r.body_len <= app_small_body_max) return 1;
    std::string_view first_line = head.substr(0, head.find('\r'));
    if (first_line.size() > 200) first_line = first_line.substr(0, 200);
    bool save = r.method == "PUT" && http_target_path(r.target).starts_with("/api/document/");
    if (r.host == app_host && save && r.has_origin && r.origin == app_origin &&
        secret_of(s, r.authorization))
        return 1;
    *refused = refusal(413, "a body this large is taken only for a save of the app's own page",
                       first_line);
    return 0;
}

app_answer app_handle(app_server_state* s, std::string_view bytes) {
    http_request r = http_parse_head(bytes, doc_max_len);
    std::string_view first_line = bytes.substr(0, bytes.find('\r'));
    if (first_line.size() > 200) first_line = first_line.substr(0, 200);
    if (r.verdict != http_verdict::ok) return refusal(r.status ? r.status : 400, r.reason, first_line);
    // A name that resolves to this address but is no name of it is another
    // site's page, rebinding its own name to reach this server.
    if (r.host != app_host)
        return refusal(421, "this server answers only to Host 127.0.0.1:47616", first_line);
    std::string_view path = http_target_path(r.target);
    std::string_view body = bytes.substr(r.head_len, static_cast<std::size_t>(r.body_len));
    bool get = r.method == "GET" || r.method == "HEAD";

    if (!path.starts_with("/api/")) {
        if (path.starts_with("/proof/")) {
            // For the tool, which sends no Origin; a page's request does.
            std::string_view nonce = path.substr(7);
            if (!get || r.has_origin || !app_is_token(nonce))
                return refusal(403, "proof requests are for the tool", first_line);
            s->idle_since_ms = os_tick_ms();
            return answer(200, "text/plain", app_proof(s->key, nonce));
        }
        if (!get) return refusal(405, "the app's files are only read", first_line);
        const app_file* f = static_file(path);
        if (!f) return refusal(404, "no such file", first_line);
        std::string extra = "Content-Security-Policy: frame-ancestors 'self'\r\n";
        // The preview's frame is sandboxed to an origin of its own, for which
        // a same-origin policy would refuse the frame its script.
        if (path == "/dist/preview.bundle.js") extra += "Cross-Origin-Resource-Policy: cross-origin\r\n";
        app_answer a = answer(200, f->type, std::string(reinterpret_cast<const char*>(f->bytes), f->len),
                              extra);
        if (r.method == "HEAD") a.body.clear();
        return a;
    }

    // A preflight is another origin asking; no CORS header is ever sent.
    if (r.method == "OPTIONS") return refusal(405, "no requests from other origins", first_line);
    // The API: the app's own pages only. Browsers send Origin with every
    // request but a same-origin GET; Sec-Fetch-Site tells those apart too.
    if (r.has_origin && r.origin != app_origin)
        return refusal(403, "requests from " + r.origin + " are refused", first_line);
    if (!get && !r.has_origin) return refusal(403, "the API answers only the app's own pages", first_line);
    if (!r.sec_fetch_site.empty() && r.sec_fetch_site != "same-origin")
        return refusal(403, "the API answers only the app's own pages", first_line);

    if (path == "/api/session") {
        if (r.method != "POST") return refusal(405, "POST the launch code", first_line);
        return redeem_code(s, body, first_line);
    }
    const app_secret* secret = secret_of(*s, r.authorization);
    if (!secret) return refusal(401, "no valid session secret; run scrivlane app again", first_line);

    if (path == "/api/alive") {
        if (!get) return refusal(405, "GET only", first_line);
        app_answer a;
        // No length: the body ends when the tab goes.
        a.head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
                 "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
        a.body = "alive\n";
        a.keep_open = true;
        // The tab says which document it has open; it asks again when that
        // changes. A number this server did not give is none.
        if (int id = document_id(http_query_value(r.target, "document"), "")) {
            if (document_of(*s, id)) a.showing = id;
        }
        return a;
    }
    if (path == "/api/documents") {
        if (!get) return refusal(405, "GET only", first_line);
        json opened = json::array();
        for (const app_document& d : s->documents) opened.push_back(document_json(d));
        json session = json::array();
        for (const std::string& p : session_documents())
            session.push_back(json{{"name", base_name(p.c_str())}, {"path", p}});
        json recent = json::array();
        for (const std::string& p : s->recent)
            recent.push_back(json{{"name", base_name(p.c_str())}, {"path", p}});
        json showing = json::array();
        for (int id : s->showing)
            if (const app_document* d = document_of(*s, id)) showing.push_back(d->path);
        return json_answer(200, json{{"session", session}, {"opened", opened}, {"recent", recent},
                                     {"showing", showing}});
    }
    if (path == "/api/open") {
        if (r.method != "POST") return refusal(405, "POST the path", first_line);
        const app_document* d = nullptr;
        int status = 0;
        std::string why;
        if (!open_path(s, std::string(body), &d, &status, &why)) return refusal(status, why, first_line);
        app_recent_note(s, d->path);
        return json_answer(200, document_json(*d));
    }
    if (int id = document_id(path, "/api/document/")) {
        const app_document* d = document_of(*s, id);
        if (!d) return refusal(404, "no document opened with that number", first_line);
        if (get) return read_document(*d, first_line);
        if (r.method == "PUT") return save_document(*d, r.base_version, body, first_line);
        return refusal(405, "GET or PUT a document", first_line);
    }
    return refusal(404, "no such API", first_line);
}
