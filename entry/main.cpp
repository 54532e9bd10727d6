// Entry point: UTF-8 arguments, binary standard output, the socket layer,
// then the front end that the first word chooses: the relay, the MCP server,
// or the command line (which answers every other word, its usage text
// included).
#include <cstring>
#include <string>
#include <vector>

#include "app_server/app.h"
#include "app_server/server.h"
#include "cli/cli.h"
#include "mcp/server.h"
#include "platform/network.h"
#include "platform/process.h"
#include "relay/server.h"

static int dispatch(int argc, const char* const* argv) {
    // Words are compared whole and case-sensitively.
    if (argc >= 2 && std::strcmp(argv[1], "relay") == 0) return relay_main();
    // The MCP server takes its word alone; with any other argument count the
    // word falls to the command line, which answers with its usage text.
    if (argc == 2 && std::strcmp(argv[1], "mcp") == 0) return mcp_main();
    // The person's app; `app-server` is the server it starts, detached.
    if (argc >= 2 && std::strcmp(argv[1], "app") == 0) return app_main(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "app-server") == 0) return app_server_main() == 0 ? 0 : 2;
    return cli_main(argc, argv);
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
#else
int main(int argc, char** wargv) {
#endif
    // The program's own list, which lives until the process ends, ends in a
    // null entry behind its argc texts.
    std::vector<std::string> args = os_utf8_args(argc, wargv);
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    os_stdout_binary();
    if (!os_net_start()) return 2;
    int result = dispatch(static_cast<int>(args.size()), argv.data());
    os_net_stop();
    return result;
}
