// The agent's document commands. Each runs the relay preamble first (except
// stop-session), then does its one job and returns the exit code.
#include "cli/commands.h"

#include "cli/console.h"

int cmd_stop_session() {
    out("error: not built yet\n");
    return 2;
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
