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

int cmd_find(const char* path, const char* text) {
    ensure_relay();
    print_alerts();
    char version[version_text_size];
    doc_buffer doc = doc_load(path, version);
    if (!doc) return 2;
    const char* bytes = doc.bytes.get();
    body_model model;
    int built = body_model_build(bytes, doc.len, &model);
    if (built == body_missing) {
        // Nothing was reported, so no version was seen: no snapshot.
        out("error: no <body> element in %s\n", path);
        return 2;
    }
    if (built != body_ok) {
        out("error: out of memory while reading %s\n", path);
        return 2;
    }
    save_snapshot(version, bytes, doc.len);

    constexpr std::int32_t listed = 50;
    std::uint64_t offsets[listed];
    std::uint64_t len = std::strlen(text);
    std::int32_t found = body_find(bytes, &model, text, len, offsets, listed);
    out("version %s\nfound %d\n", version, static_cast<int>(found));
    for (std::int32_t i = 0; i < found && i < listed; i++) {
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

int cmd_replace(const char* path, int count, const char* const* words) {
    (void)path;
    // Incomplete options end the command before any file or the relay is
    // touched.
    replace_options opts;
    if (!parse_replace_options(count, words, &opts)) {
        out("%s", usage_text);
        return 2;
    }
    out("error: not built yet\n");
    return 2;
}
