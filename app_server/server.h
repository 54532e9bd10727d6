// The app server: the person's side of a session, served on 127.0.0.1:47616.
//
// One process serves every tab: the app's files (embedded at build time,
// bundle.h) to anyone who asks with the right Host, and the API (/api/...)
// only to a page of the app's own origin that holds a session secret. A
// page gets its secret once, for a launch code that `scrivlane app` left in
// the user's private folder (launch.h). Documents enter only by path, through
// the API, and a save is the store's guarded commit against the version the
// page's bytes are based on.
//
// One thread, one readiness loop; a request is answered whole, then the
// connection closes, except a tab's "alive" request, which stays open for
// as long as the tab does, so that the server can end when the last one
// goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.h"

inline constexpr std::uint16_t app_port = 47616;
inline constexpr char app_origin[] = "http://127.0.0.1:47616";
inline constexpr char app_host[] = "127.0.0.1:47616";

inline constexpr int app_conn_max = 32;
// A tab holds one connection open while it lives; at most this many tabs.
inline constexpr int app_tab_max = 24;
// A request must be whole within this long of its last bytes.
inline constexpr std::uint32_t app_request_wait_ms = 10000;
// A launch code is good once, for this long after it was made.
inline constexpr std::int64_t app_code_life_ms = 60000;
// With no tab connected the server ends after this long (a reload comes
// back well within it); after its start, or a tool's proof request, it
// waits for the first tab as long as a launch code lives.
inline constexpr std::uint32_t app_idle_end_ms = 15000;
// Secrets and codes are 128 bits, as 32 lowercase hex digits.
inline constexpr std::size_t app_token_len = 32;

// What the server answers to one whole request. `keep_open`: the tab's
// alive request, which stays connected.
struct app_answer {
    std::string head;
    std::string body;
    bool keep_open = false;
    int showing = 0;  // keep_open: the document the tab has open, 0 for none
};

// A document opened through the API: only these paths are ever read or
// written for a page.
struct app_document {
    int id = 0;
    std::string path;  // the real path, links followed
};

// A secret given for a launch code; revoked when the code comes again.
struct app_secret {
    std::string secret;
    std::string code;
    bool revoked = false;
};

struct app_server_state {
    std::string folder;    // the private folder (data_dir("app")); empty: none
    std::string key;       // the server's key, also in <folder>/server-key
    std::vector<app_secret> secrets;
    std::vector<app_document> documents;
    int next_id = 1;
    std::uint32_t idle_since_ms = 0;
    // The documents the live tabs have open (ids), as the loop last saw its
    // tabs' alive requests; a link opens none of its own while one is.
    std::vector<int> showing;
    // The person's recent documents, newest first (recent.cpp).
    std::vector<std::string> recent;
};

// The answer to the whole request `bytes` (head and body); logs refusals.
// `state` is changed only by POST and PUT requests of a page that holds a
// secret, and by POST /api/session.
app_answer app_handle(app_server_state* state, std::string_view bytes);

// Bodies up to this size are read from anyone; a larger one only for a
// save by a page that holds a secret, so that no other program can make
// the server take in a document's worth of memory.
inline constexpr std::uint64_t app_small_body_max = 4096;

// Whether the body that the head `bytes` announces may be read: 1, or 0
// with the refusal to send at once in *refused.
int app_body_allowed(const app_server_state& state, std::string_view head, app_answer* refused);

// Runs the server until no tab has been connected for app_idle_end_ms;
// 0 when it ran, 1 when the port was taken (another server runs).
int app_server_main();

// Lowercase hex of `n` random bytes; empty when the system offers none.
std::string app_random_hex(std::size_t n);
// The answer a server holding `key` gives to a proof request for `nonce`:
// SHA-1 of the key, ":" and the nonce, in hex.
std::string app_proof(std::string_view key, std::string_view nonce);
// Whether the text is app_token_len lowercase hex digits.
bool app_is_token(std::string_view text);

// The files of the private folder.
std::string app_key_path(const std::string& folder);
std::string app_code_path(const std::string& folder, std::string_view code);
std::string app_launch_page_path(const std::string& folder, std::string_view code);

// The person's recent documents, kept in <folder>/recent.list (mode 0600):
// at most this many, paths of at most app_path_max bytes.
inline constexpr std::size_t app_recent_max = 10;
inline constexpr std::size_t app_path_max = 4096;
std::string app_recent_path(const std::string& folder);
// The list as the folder holds it, newest first; empty (and logged) when the
// file is not this user's own private file or not in the form written here.
std::vector<std::string> app_recent_load(const std::string& folder);
// Puts the path first in s->recent and writes the list aside and renames it.
void app_recent_note(app_server_state* s, const std::string& path);
// Whether the text is a whole path (from a root or a drive), with no NUL.
bool app_is_whole_path(std::string_view p);

// Opens logs/app.log for app_log.
void app_log_open(const std::string& path);
// One line "<local time> <message> <detail>" in logs/app.log.
void app_log(const char* message, std::string_view detail);
