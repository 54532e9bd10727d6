// The stdio transport: lines in, reply lines out, nothing else on standard
// output. Problems with the input get one line each on standard error.
#include "mcp/server.h"

#include <cstdio>
#include <string>

#include "mcp/lines.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "platform/process.h"

// Writes the replies gathered so far; 0 when standard output is gone.
static int send(std::string* out) {
    if (out->empty()) return 1;
    bool ok = std::fwrite(out->data(), 1, out->size(), stdout) == out->size() &&
              std::fflush(stdout) == 0;
    out->clear();
    return ok;
}

static void handle(mcp_session* s, line_kind kind, std::string_view line, std::string* out) {
    if (kind == line_kind::too_long) {
        std::fprintf(stderr, "scrivlane mcp: a line longer than 64 MiB was discarded\n");
        mcp_reply_too_long(out);
    } else {
        mcp_handle_line(s, line, out);
    }
}

int mcp_main() {
    os_stdin_binary();
    mcp_session session;
    session.call = mcp_call_tool;
    line_splitter splitter;
    std::string out;
    static char chunk[1 << 16];
    for (;;) {
        int n = os_read_stdin(chunk, sizeof chunk);
        if (n <= 0) break;
        std::string_view bytes(chunk, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        std::string_view line;
        line_kind kind;
        // Requests are handled one at a time, in order, each reply sent
        // before the next line is looked at.
        while ((kind = splitter_next(&splitter, bytes, &pos, &line)) != line_kind::none) {
            handle(&session, kind, line, &out);
            if (!send(&out)) return 0;
        }
    }
    std::string_view line;
    line_kind kind = splitter_finish(&splitter, &line);
    if (kind != line_kind::none) handle(&session, kind, line, &out);
    (void)send(&out);
    return 0;
}
