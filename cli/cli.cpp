/*
 * Matches the command word together with its argument count, so a known word with the wrong count,
 * such as read without a file, gets the usage text and 2; stop-session alone ignores extra words.
 */
#include "cli/cli.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/console.h"

static int run(int argc, const char* const* argv) {
    if (argc < 2) {
        out("%s", usage_text);
        return 2;
    }
    const char* command = argv[1];
    // Names are compared whole and case-sensitively.
    if (std::strcmp(command, "stop-session") == 0) return cmd_stop_session();
    if (std::strcmp(command, "read") == 0 && argc == 3) return cmd_read(argv[2]);
    if (std::strcmp(command, "find") == 0 && argc == 4) return cmd_find(argv[2], argv[3]);
    // With argc 3 the option count is 0, and cmd_replace itself judges the options.
    if (std::strcmp(command, "replace") == 0 && argc >= 3)
        return cmd_replace(argv[2], argc - 3, argv + 3);
    out("%s", usage_text);
    return 2;
}

int cli_main(int argc, const char* const* argv) { return out_finish(run(argc, argv)); }
