// The server's line splitting and message handling, in process: lines cut
// into arbitrary chunks, lines over the cap, and what the tool call receives
// once its arguments passed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/lines.h"
#include "mcp/protocol.h"

namespace {

// Every line the splitter gives for `input` fed in chunks of `chunk` bytes;
// "<long>" stands for a line over the cap.
std::vector<std::string> split(const std::string& input, std::size_t chunk, std::size_t cap,
                               std::size_t* most_held = nullptr) {
    line_splitter s;
    s.cap = cap;
    std::vector<std::string> lines;
    // The view is copied into an owned string at once, so the collected lines do not depend on the
    // splitter's buffer or on the current piece.
    auto take = [&](line_kind k, std::string_view line) {
        lines.push_back(k == line_kind::too_long ? "<long>" : std::string(line));
    };
    std::size_t held = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        std::string_view piece = std::string_view(input).substr(at, chunk);
        // The position starts over with each piece and is carried from call to call within it, so
        // one piece can give several lines before the splitter answers none.
        std::size_t pos = 0;
        std::string_view line;
        line_kind k;
        while ((k = splitter_next(&s, piece, &pos, &line)) != line_kind::none) take(k, line);
        // Measured once the piece is drained, so this is the most that was carried over from one
        // piece to the next, not a peak inside a call.
        held = std::max(held, s.pending.size());
    }
    std::string_view line;
    // Input may stop without a line feed: for "ab\ncd" the loop gives "ab" and only this call
    // gives "cd".
    line_kind k = splitter_finish(&s, &line);
    if (k != line_kind::none) take(k, line);
    if (most_held) *most_held = held;
    return lines;
}

TEST(Lines, WholeLinesWhateverTheChunks) {
    struct row {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {"line feeds", "ab\ncd\n", {"ab", "cd"}},
        {"one carriage return before the line feed goes", "ab\r\ncd\r\r\n", {"ab", "cd\r"}},
        {"a last line without a line feed", "ab\ncd", {"ab", "cd"}},
        {"empty lines are lines (the handler skips them)", "\n\nab\n", {"", "", "ab"}},
        {"a lone carriage return is text", "a\rb\n", {"a\rb"}},
        {"at the cap", "12345678\nab\n", {"12345678", "ab"}},
        {"over the cap, then the next line", "123456789\nab\n", {"<long>", "ab"}},
        {"over the cap at the end of input", "ab\n123456789", {"ab", "<long>"}},
        {"two long lines", "123456789\n123456789\n", {"<long>", "<long>"}},
    };
    // The cap is 8 bytes, so "12345678" passes and "123456789" does not. Chunks of 1 part a
    // carriage return from its line feed; 64 is longer than any row's input, so the whole input
    // comes in one piece.
    for (const row& r : rows)
        for (std::size_t chunk : {1, 2, 3, 7, 64}) {
            EXPECT_EQ(split(r.input, chunk, 8), r.lines) << r.name << ", chunks of " << chunk;
        }
}

TEST(Lines, AnOverLongLineIsNeverHeldWhole) {
    // A hundred chunks of 10 bytes against a cap of 100: a splitter that kept collecting until the
    // line feed would hold far more than the cap. The "ok" shows that reading resumes after the
    // dropped line.
    std::string input(1000, 'x');
    input += "\nok\n";
    std::size_t held = 0;
    EXPECT_EQ(split(input, 10, 100, &held), (std::vector<std::string>{"<long>", "ok"}));
    EXPECT_LE(held, 100u);
}

// The stub has no context argument, so it records into globals. They outlive a single test: a
// refused call leaves the previous request in place.
tool_request last_call;
int calls = 0;
void stub(const tool_request& request, tool_reply* reply) {
    last_call = request;
    calls++;
    reply->structured = {{"status", "ok"}, {"alerts", json::array()}};
    reply->text = "stub\n";
}

// Each line gets a new session, so no state passes from one message to the next. No output becomes
// a JSON null, which callers test with is_null().
json handle(const std::string& line) {
    mcp_session s;
    s.call = stub;
    std::string out;
    mcp_handle_line(&s, line, &out);
    if (out.empty()) return nullptr;
    // The first line feed must also be the last byte; with none at all, find gives npos and the
    // check fails too.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line per reply";
    return json::parse(out);
}

TEST(Messages, IdsComeBackAsGivenAndNotificationsGetNothing) {
    // The third id is the largest unsigned 64-bit value, which would not survive a trip through a
    // double. Ids are compared as parsed values, so the escaped spelling need not come back.
    for (const char* id : {"0", "-5", "18446744073709551615", "\"\"", "\"a\\u00e9\""}) {
        json r = handle(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"method\":\"ping\"}");
        EXPECT_EQ(r["id"], json::parse(id)) << id;
        EXPECT_EQ(r["result"], json::object()) << id;
    }
    const char* silent[] = {
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"read","arguments":{"file":"x"}}})",
        R"({"jsonrpc":"2.0","method":"nope","params":[1]})",
        "", " \t",
    };
    // Other tests in the same process may already have run the stub.
    calls = 0;
    for (const char* line : silent) EXPECT_TRUE(handle(line).is_null()) << line;
    EXPECT_EQ(calls, 0) << "a notification runs no tool";
}

TEST(Messages, ATrueCallReachesTheToolWithItsArguments) {
    // The second edit's 12.0 is accepted as the integer 12, while the first edit has no "at" and
    // arrives as -1. The line breaks inside the raw string are plain JSON whitespace, since this
    // path bypasses the splitter.
    json r = handle(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"edit",
        "arguments":{"file":"d.html","base":"b","dry_run":true,
        "edits":[{"old":"a","new":"<b>"},{"old":"c","new":"","at":12.0}]}}})");
    EXPECT_EQ(r["result"]["isError"], false);
    EXPECT_EQ(r["result"]["content"][0]["text"], "stub\n");
    EXPECT_EQ(last_call.tool, tool_id::edit);
    EXPECT_EQ(last_call.file, "d.html");
    EXPECT_TRUE(last_call.dry_run);
    ASSERT_EQ(last_call.edits.size(), 2u);
    EXPECT_EQ(last_call.edits[0].new_text, "<b>");
    EXPECT_EQ(last_call.edits[0].at, -1);
    EXPECT_EQ(last_call.edits[1].at, 12);

    handle(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"find",
        "arguments":{"file":"d.html","text":"x"}}})");
    EXPECT_EQ(last_call.from, 0);
    EXPECT_EQ(last_call.limit, 50);
    EXPECT_EQ(last_call.context, 40);

    // Unlike 12.0 above, 1.5 has no integer value, so the reply is a JSON-RPC invalid params error
    // instead of a result.
    json bad = handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"find",
        "arguments":{"file":"d.html","text":"x","from":1.5}}})");
    EXPECT_EQ(bad["error"]["code"], -32602);
}

TEST(Messages, InitializeAgreesOnAVersion) {
    struct row {
        const char* asked;
        const char* agreed;
    };
    // A listed version is echoed; the unknown 2099-01-01 is answered with 2025-11-25, not with an
    // error.
    const row rows[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
                        {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
                        {"2099-01-01", "2025-11-25"}};
    for (const row& r : rows) {
        json reply = handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)") +
                            R"("params":{"protocolVersion":")" + r.asked + R"("}})");
        EXPECT_EQ(reply["result"]["protocolVersion"], r.agreed) << r.asked;
    }
}

}  // namespace
