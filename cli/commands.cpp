// The agent's document commands. Each runs the relay preamble first (except
// stop-session), then does its one job and returns the exit code.
#include "cli/commands.h"

#include "cli/console.h"
#include "platform/platform.h"
#include "relay/link.h"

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
    (void)path;
    out("error: not built yet\n");
    return 2;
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
