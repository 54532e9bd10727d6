// libFuzzer target: byte streams through the MCP server's line splitter and
// message handler, with the tools replaced by a stub, so no file or socket
// is touched.
//
// Input: the first byte picks the chunk size (1 + byte % 64) in which the
// rest is fed to the splitter, whose cap is small (4096 bytes) so that
// over-long lines happen. Every reply must be one line of JSON, an object
// with "jsonrpc": "2.0" and an id, and a tool call that passed the checks
// must hold no NUL in its texts and its bounds.
//
// Built with SCRIVLANE_FUZZ_REPLAY it is a plain program that runs the
// target once on each file (or each file of each folder) named on its
// command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mcp/lines.h"
#include "mcp/protocol.h"

static void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "mcp_fuzz: invariant broken: %s\n", what);
    std::abort();
}

static bool no_nul(const std::string& s) { return s.find('\0') == std::string::npos; }

static void stub(const tool_request& q, tool_reply* reply) {
    check(no_nul(q.file) && no_nul(q.text) && no_nul(q.base), "a NUL reached a tool");
    check(q.limit >= 1 && q.limit <= 1000 && q.context >= 0 && q.context <= 400 && q.from >= 0,
          "find's bounds");
    check(q.tool != tool_id::edit || (!q.edits.empty() && q.edits.size() <= 1000), "edit count");
    for (const edit_arg& e : q.edits) check(!e.old_text.empty() && no_nul(e.old_text), "old");
    reply->structured = {{"status", "ok"}, {"alerts", json::array()}};
    reply->text = "ok\n";
}

static void check_replies(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t lf = out.find('\n', start);
        check(lf != std::string::npos, "a reply without its line feed");
        json r = json::parse(out.begin() + static_cast<std::ptrdiff_t>(start),
                             out.begin() + static_cast<std::ptrdiff_t>(lf), nullptr, false);
        check(r.is_object(), "a reply that is not a JSON object");
        check(r.contains("jsonrpc") && r["jsonrpc"] == "2.0" && r.contains("id"), "reply shape");
        check(r.contains("result") != r.contains("error"), "result or error");
        start = lf + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    mcp_session session;
    session.call = stub;
    line_splitter splitter;
    splitter.cap = 4096;
    std::string out;
    std::string_view line;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        std::string_view piece = input.substr(at, chunk);
        std::size_t pos = 0;
        line_kind k;
        while ((k = splitter_next(&splitter, piece, &pos, &line)) != line_kind::none) {
            if (k == line_kind::too_long) mcp_reply_too_long(&out);
            else mcp_handle_line(&session, line, &out);
        }
        check(splitter.pending.size() <= splitter.cap, "held more than the cap");
    }
    line_kind k = splitter_finish(&splitter, &line);
    if (k == line_kind::too_long) mcp_reply_too_long(&out);
    else if (k == line_kind::line) mcp_handle_line(&session, line, &out);
    check_replies(out);
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
