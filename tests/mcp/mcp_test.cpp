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
    // One splitter lives through the whole input, since a line cut by a chunk's end must be
    // carried over in it to the next piece.
    line_splitter s;
    s.cap = cap;
    std::vector<std::string> lines;
    // The view is copied into a string of its own at once, so the collected lines don't depend on
    // memory the splitter or the piece may reuse.
    auto take = [&](line_kind k, std::string_view line) {
        lines.push_back(k == line_kind::too_long ? "<long>" : std::string(line));
    };
    std::size_t held = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        // substr shortens the last piece by itself: 12 bytes in chunks of 7 give pieces of 7 and
        // 5.
        std::string_view piece = std::string_view(input).substr(at, chunk);
        // The position starts again with each piece but is kept between the calls for that piece,
        // so one piece can give several lines before the splitter answers none.
        std::size_t pos = 0;
        std::string_view line;
        line_kind k;
        while ((k = splitter_next(&s, piece, &pos, &line)) != line_kind::none) take(k, line);
        // Measured once the piece is used up, so this is the most carried over from one chunk to
        // the next, not what a call may hold while it runs.
        held = std::max(held, s.pending.size());
    }
    std::string_view line;
    // Only after the last piece can the splitter know that text without a line feed is a line.
    // Input that ended in a line feed gives none here, so no empty line is added.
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
    // The cap is 8 bytes in every row: "12345678" just fits, and a ninth byte makes the line too
    // long. A long line still takes its place in the order, and the line after it must come out
    // whole.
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
    // Chunks of 1 cut at every possible place, between a carriage return and its line feed too; 64
    // is longer than any input here, so everything comes in one piece.
    for (const row& r : rows)
        for (std::size_t chunk : {1, 2, 3, 7, 64}) {
            EXPECT_EQ(split(r.input, chunk, 8), r.lines) << r.name << ", chunks of " << chunk;
        }
}

TEST(Lines, AnOverLongLineIsNeverHeldWhole) {
    // In chunks of 10, the thousand bytes take 100 pieces before the line feed shows up, so a
    // splitter that kept them all would go far past the cap of 100.
    std::string input(1000, 'x');
    input += "\nok\n";
    std::size_t held = 0;
    EXPECT_EQ(split(input, 10, 100, &held), (std::vector<std::string>{"<long>", "ok"}));
    EXPECT_LE(held, 100u);
}

// What the stub last received and how often it ran. Both outlive a test, so a test that checks the
// count sets it to 0 first, and last_call is worth reading only right after a call that reached
// the stub.
tool_request last_call;
int calls = 0;
// Stands in for the real tools: it records the request and gives a fixed reply, so a test sees
// what argument checking let through without touching a document.
void stub(const tool_request& request, tool_reply* reply) {
    last_call = request;
    calls++;
    reply->structured = {{"status", "ok"}, {"alerts", json::array()}};
    reply->text = "stub\n";
}

// Each line gets a new session, so nothing carries over from one call to the next and a tool call
// here has no initialize before it. No output at all comes back as a JSON null, which is how the
// tests recognise silence.
json handle(const std::string& line) {
    mcp_session s;
    s.call = stub;
    std::string out;
    mcp_handle_line(&s, line, &out);
    if (out.empty()) return nullptr;
    // The first line feed must also be the last byte. This fails both for a reply with a line feed
    // inside it and for one with none, where find gives npos.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line per reply";
    return json::parse(out);
}

TEST(Messages, IdsComeBackAsGivenAndNotificationsGetNothing) {
    // Zero and the empty string are ids like any other, not a missing id, and 18446744073709551615
    // is the largest unsigned 64-bit integer, which a signed or floating type would spoil. Both
    // sides are compared as parsed JSON, so the reply may write the é escaped or not.
    for (const char* id : {"0", "-5", "18446744073709551615", "\"\"", "\"a\\u00e9\""}) {
        json r = handle(std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"method\":\"ping\"}");
        EXPECT_EQ(r["id"], json::parse(id)) << id;
        EXPECT_EQ(r["result"], json::object()) << id;
    }
    // The first three have no id, which makes them notifications even when the method is a tool
    // call or unknown; the last two hold nothing but blanks.
    const char* silent[] = {
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"read","arguments":{"file":"x"}}})",
        R"({"jsonrpc":"2.0","method":"nope","params":[1]})",
        "", " \t",
    };
    calls = 0;
    for (const char* line : silent) EXPECT_TRUE(handle(line).is_null()) << line;
    EXPECT_EQ(calls, 0) << "a notification runs no tool";
}

TEST(Messages, ATrueCallReachesTheToolWithItsArguments) {
    // The line breaks in this literal are plain JSON whitespace. They do no harm because the text
    // goes straight to the handler and not through the splitter.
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
    // An edit without "at" arrives as -1, which can't be mistaken for offset 0.
    EXPECT_EQ(last_call.edits[0].at, -1);
    // Written as 12.0 and still accepted, because the value is whole; compare the 1.5 below.
    EXPECT_EQ(last_call.edits[1].at, 12);

    handle(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"find",
        "arguments":{"file":"d.html","text":"x"}}})");
    // The three values the request left out arrive filled in, so the tool needs no defaults of its
    // own for them.
    EXPECT_EQ(last_call.from, 0);
    EXPECT_EQ(last_call.limit, 50);
    EXPECT_EQ(last_call.context, 40);

    // A fraction is refused rather than rounded, with the code for invalid params.
    json bad = handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"find",
        "arguments":{"file":"d.html","text":"x","from":1.5}}})");
    EXPECT_EQ(bad["error"]["code"], -32602);
}

// An error reply's id, code and message, as one row compares them.
struct error_row {
    const char* name;
    std::string line;
    // A null here expects a reply whose id is null, for lines where no usable id could be read.
    json id;
    int code;
    const char* message;
};

void expect_errors(const std::vector<error_row>& rows) {
    for (const error_row& r : rows) {
        json reply = handle(r.line);
        // A missing reply ends this function, so the rows after it aren't checked, though the
        // calling test goes on.
        ASSERT_TRUE(reply.is_object()) << r.name << ": no reply";
        EXPECT_EQ(reply["id"], r.id) << r.name;
        EXPECT_EQ(reply["error"]["code"], r.code) << r.name;
        EXPECT_EQ(reply["error"]["message"], r.message) << r.name;
    }
}

// Arrays inside one another: nested(2) gives [[1]].
std::string nested(int depth, const char* inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Both the id and the arguments go in as raw JSON text without any quoting, so a row can pass
// broken escapes or stray bytes; a string id must bring its own quotes.
std::string call_line(const char* id, const std::string& arguments) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + id +
           R"(,"method":"tools/call","params":{"name":"find","arguments":)" + arguments + "}}";
}

TEST(Messages, IdsThatAreNeitherStringsNorIntegersAreRefused) {
    const char* bad = "Invalid Request: id must be a string or an integer";
    std::vector<error_row> rows;
    // What counts is how the number is written: 2.0 and 1e2 are whole values but still refused,
    // unlike an edit's "at". The reply can't repeat such an id, so it carries null.
    for (const char* id : {"1.5", "2.0", "1e2", "-0.0", "true", "[1]", "{}"})
        rows.push_back({id, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})",
                        nullptr, -32600, bad});
    expect_errors(rows);
}

TEST(Messages, NestingDeeperThanTheLimitIsRefusedWithTheId) {
    const char* deep = "Invalid Request: nesting deeper than 64 arrays and objects";
    auto ping = [](const char* id, const std::string& params) {
        return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping","params":)" +
               params + "}";
    };
    // The request and params are two of the 64.
    json at_limit = handle(ping("1", R"({"a":)" + nested(62) + "}"));
    EXPECT_EQ(at_limit["result"], json::object());
    // 63 arrays plus the request and params make 65, one too many. The id is still found when it
    // follows the deep part, so reading must go on past the limit without keeping the levels. Text
    // that is cut off is a parse error with a null id, even though its id came first, while a
    // float id yields to the nesting message.
    expect_errors({
        {"one deeper", ping("2", R"({"a":)" + nested(63) + "}"), 2, -32600, deep},
        {"the id after 200,000 levels", std::string(R"({"jsonrpc":"2.0","params":{"a":)") +
                                            nested(200000) + R"(,"b":1},"method":"ping","id":"x"})",
         "x", -32600, deep},
        {"deep and cut off", ping("3", R"({"a":)" + std::string(100000, '[')), nullptr, -32700,
         "Parse error: not a JSON text"},
        {"a deep array alone", nested(100000), nullptr, -32600, deep},
        {"a float id", ping("4.5", nested(70)), nullptr, -32600, deep},
        {"deep objects in a tool's arguments",
         call_line("5", R"({"file":"a","text":)" + [] {
             // Five thousand objects, each the value of "k" in the one around it, so that objects
             // are seen to count towards the limit as arrays do.
             std::string s;
             for (int i = 0; i < 5000; i++) s += R"({"k":)";
             return s + "1" + std::string(5000, '}');
         }() + "}"),
         5, -32600, deep},
    });
    calls = 0;
    EXPECT_TRUE(handle(R"({"jsonrpc":"2.0","method":"ping","params":)" + nested(100000) + "}")
                    .is_null())
        << "a notification is never answered";
    EXPECT_EQ(calls, 0);
}

TEST(Messages, TextThatIsNotValidIsRefusedWithTheIdAndTheArgument) {
    expect_errors({
        {"a lone high surrogate", call_line("1", R"({"file":"a","text":"x\ud800y"})"), 1, -32602,
         "Invalid params: argument text holds an unpaired surrogate \\ud800"},
        {"a lone low surrogate in an edit",
         std::string(R"({"jsonrpc":"2.0","id":"e","method":"tools/call","params":{"name":"edit",)") +
             R"("arguments":{"file":"a","base":"b","edits":[{"old":"a","new":"b"},{"old":"\udc00","new":"c"}]}}})",
         "e", -32602, "Invalid params: argument edits[1].old holds an unpaired surrogate \\udc00"},
        {"two high surrogates", call_line("2", R"({"file":"a","text":"\ud83d\ud83d\ude00"})"), 2,
         -32602, "Invalid params: argument text holds an unpaired surrogate \\ud83d"},
        {"bytes that are not UTF-8", call_line("3", "{\"file\":\"a\xff\xfe\"}"), 3, -32602,
         "Invalid params: argument file is not valid UTF-8"},
        {"an overlong form", call_line("4", "{\"text\":\"\xc0\xaf\"}"), 4, -32602,
         "Invalid params: argument text is not valid UTF-8"},
        {"an escape JSON does not have", call_line("5", R"({"text":"a\qb"})"), 5, -32602,
         "Invalid params: argument text holds an invalid escape \\q"},
        {"a short unicode escape", call_line("6", R"({"text":"\u12G4"})"), 6, -32602,
         "Invalid params: argument text holds an invalid escape \\u12G4"},
        {"a raw tab", call_line("7", "{\"text\":\"a\tb\"}"), 7, -32602,
         "Invalid params: argument text holds a control character that is not escaped"},
        {"in an argument's name", call_line("8", "{\"te\xffxt\":\"a\"}"), 8, -32602,
         "Invalid params: an argument name is not valid UTF-8"},
        {"in a name inside an edit",
         std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"edit",)") +
             R"("arguments":{"edits":[{"\ud800":1}]}}})",
         9, -32602, "Invalid params: a name in argument edits[0] holds an unpaired surrogate \\ud800"},
        {"elsewhere in params",
         R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"clientInfo":{"name":"\ud800"}}})",
         10, -32602, "Invalid params: params.clientInfo.name holds an unpaired surrogate \\ud800"},
        {"the method", "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"pi\xffng\"}", 11, -32600,
         "Invalid Request: method is not valid UTF-8"},
        {"the id comes after the fault", "{\"params\":{\"x\":\"\xff\"},\"id\":\"late\"}", "late",
         -32602, "Invalid params: params.x is not valid UTF-8"},
        {"the id itself", "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", nullptr,
         -32700, "Parse error: the id is not valid UTF-8"},
        {"the id after an earlier fault",
         "{\"params\":{\"x\":\"\xff\"},\"id\":\"\\ud800\"}", nullptr, -32700,
         "Parse error: the id is not valid text"},
        {"a float id", "{\"id\":1.5,\"method\":\"\xff\"}", nullptr, -32600,
         "Invalid Request: id must be a string or an integer"},
        {"not an object", "[\"\xff\"]", nullptr, -32700, "Parse error: a string is not valid UTF-8"},
        {"not JSON either", "{\"id\":1,\"x\":\"\xff\" oops", nullptr, -32700,
         "Parse error: not a JSON text"},
    });
    calls = 0;
    // The same kind of fault as in the rows above, but without an id there is nobody to answer.
    EXPECT_TRUE(handle("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"a\":\"\xff\"}}").is_null())
        << "a notification is never answered";
    EXPECT_EQ(calls, 0);
    // A valid pair, escaped or written out, is text like any other.
    json ok = handle(call_line("12", std::string(R"({"file":"a","text":"\ud83d\ude00 )") +
                                             "\xf0\x9f\x98\x80\"}"));
    EXPECT_EQ(ok["result"]["isError"], false);
    // The escaped pair and the written-out character reach the tool as the same four UTF-8 bytes.
    EXPECT_EQ(last_call.text, "\xf0\x9f\x98\x80 \xf0\x9f\x98\x80");
}

TEST(Messages, InitializeAgreesOnAVersion) {
    struct row {
        const char* asked;
        const char* agreed;
    };
    // A version the server knows is given back as asked; the unknown 2099-01-01 gets 2025-11-25,
    // the newest in the table, instead of an error.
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
