// libFuzzer target: byte streams through the MCP server's line splitter and
// message handler, with the tools replaced by a stub, so no file or socket
// is touched.
//
// Input: the first byte picks how the rest is fed to the splitter: bits 0-5
// the chunk size (1 + bits), bit 6 chunks 1024 times that size (and at
// least a 4096th of the stream in any case), and bit 7
// a small line cap (4096 bytes, so that over-long lines happen) instead of
// the server's. The rest is the stream, except for two repeats, up to a
// stream of 256 KiB, so that a short input makes long lines and deep
// nesting: the byte 0xF5 (never part of UTF-8) and the two after it, L and
// C, repeat the last L % 64 + 1 bytes of the stream so far (C + 1) * 256
// times ("[" F5 00 FF is 65,537 brackets); 0xF6 and L repeat the last
// L % 64 + 1 bytes as often as the repeat before did, so that one mutated
// count changes both sides of "[" F5 00 C "]" F6 00 alike. The first 128
// lines are handled. Every reply must be one line of JSON, an object with
// "jsonrpc": "2.0" and an id, and a tool call that passed the checks must
// hold no NUL in its texts and its bounds.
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

static constexpr std::size_t stream_max = 256u << 10;

// The stream the input stands for, repeats expanded.
static std::string expand(std::string_view in) {
    std::string s;
    std::size_t times = 0;
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(in[i])); };
    for (std::size_t i = 0; i < in.size() && s.size() < stream_max; i++) {
        bool repeat = byte(i) == 0xF5 && i + 2 < in.size();
        bool again = byte(i) == 0xF6 && i + 1 < in.size();
        if (!repeat && !again) {
            s += in[i];
            continue;
        }
        std::size_t n = byte(i + 1) % 64 + 1;
        if (repeat) times = (byte(i + 2) + 1) * 256;
        i += repeat ? 2 : 1;
        if (n > s.size()) n = s.size();
        std::string unit = s.substr(s.size() - n);
        for (std::size_t k = 0; k < times && s.size() + n <= stream_max; k++) s += unit;
    }
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = (1 + (data[0] & 63)) * (data[0] & 64 ? 1024 : 1);
    std::string stream = expand({reinterpret_cast<const char*>(data) + 1, size - 1});
    // A long stream in at most 4096 chunks: byte by byte it would only be slow.
    if (chunk < stream.size() / 4096) chunk = stream.size() / 4096;
    std::string_view input(stream);
    mcp_session session;
    session.call = stub;
    line_splitter splitter;
    if (data[0] & 128) splitter.cap = 4096;
    std::string out;
    std::string_view line;
    // Lines are handled one by one, so a hundred show what many would;
    // more only slow each run down.
    int lines_left = 128;
    for (std::size_t at = 0; at < input.size() && lines_left > 0; at += chunk) {
        std::string_view piece = input.substr(at, chunk);
        std::size_t pos = 0;
        line_kind k;
        while (lines_left > 0 &&
               (k = splitter_next(&splitter, piece, &pos, &line)) != line_kind::none) {
            if (k == line_kind::too_long) mcp_reply_too_long(&out);
            else mcp_handle_line(&session, line, &out);
            lines_left--;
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
