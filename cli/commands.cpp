// The agent's document commands. Each runs the relay preamble first (except
// stop-session), then does its one job and returns the exit code.
#include "cli/commands.h"

#include "cli/console.h"
#include "platform/platform.h"
#include "relay/link.h"
#include "store/store.h"

#include <cstdio>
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
    (void)path;
    (void)text;
    out("error: not built yet\n");
    return 2;
}

int cmd_replace(const char* path, int count, const char* const* words) {
    (void)path;
    (void)count;
    (void)words;
    out("error: not built yet\n");
    return 2;
}
