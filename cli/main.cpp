// Entry point: UTF-8 arguments, binary standard output, the socket layer,
// then one command chosen by its word and the argument count.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "mcp/server.h"
#include "platform/platform.h"

static int dispatch(int argc, const char* const* argv) {
    if (argc < 2) {
        out("%s", usage_text);
        return 2;
    }
    const char* command = argv[1];
    // The tests go in this order; names are compared whole and case-sensitively.
    if (std::strcmp(command, "relay") == 0) return relay_main();
    if (std::strcmp(command, "stop-session") == 0) return cmd_stop_session();
    if (std::strcmp(command, "read") == 0 && argc == 3) return cmd_read(argv[2]);
    if (std::strcmp(command, "find") == 0 && argc == 4) return cmd_find(argv[2], argv[3]);
    if (std::strcmp(command, "mcp") == 0 && argc == 2) return mcp_main();
    if (std::strcmp(command, "replace") == 0 && argc >= 3)
        return cmd_replace(argv[2], argc - 3, argv + 3);
    out("%s", usage_text);
    return 2;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
#else
int main(int argc, char** wargv) {
#endif
    // The list lives until the process ends; entry argc is null.
    std::vector<std::string> args = os_utf8_args(argc, wargv);
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    os_stdout_binary();
    if (!os_net_start()) return 2;
    int result = out_finish(dispatch(static_cast<int>(args.size()), argv.data()));
    os_net_stop();
    return result;
}
