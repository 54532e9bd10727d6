// The WebSocket endpoint: handshake, header lookup, accept value, frames.
#include <string>
#include <vector>

#include "relay_fixture.h"

using websocket = relay_fixture;

// Key and accept value form the sample pair published in RFC 6455, so they are only valid
// together; a new key needs its accept value here and in the response below.
static const char sample_key[] = "dGhlIHNhbXBsZSBub25jZQ==";
static const char sample_accept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Compared with everything sent on the socket, so an extra header, another order or a second reply
// fails the handshake tests.
static const std::string accepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// One answer serves all refusals, whether the key is missing or the origin is wrong; only the log
// line tells the cases apart.
static const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// The accept value is the base64 form of a 20-byte SHA-1 digest, which takes 28 characters
// whatever the key's length. Keys of 91 characters pass and 92 are refused with 0.
TEST(ws_accept_key, rfc6455_sample_and_limits) {
    char out[64];
    ASSERT_NE(ws_accept_key(sample_key, out, sizeof out), 0);
    EXPECT_STREQ(out, sample_accept);
    std::string key91(91, 'k'), key92(92, 'k');
    EXPECT_NE(ws_accept_key(key91.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out).size(), 28u);
    EXPECT_EQ(ws_accept_key(key92.c_str(), out, sizeof out), 0);
}

// Runs the lookup on plain text, without a slot. Names match in any letter case but must start a
// line after the request line and run straight up to the colon. A value counts only when its line
// end has arrived.
TEST(http_header_value, lookup_rules) {
    struct {
        const char* name;
        const char* text;
        const char* header;
        // Room handed to the lookup, terminating nul included: with 4, "abcdef" comes back as
        // "abc" and still counts as found, so a caller can't tell a cut value from a whole one by
        // the result.
        int size;
        int found;
        const char* value;
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nOrigin: https://a\r\n\r\n", "Origin", 256, 1, "https://a"},
        {"lower-case name", "GET / HTTP/1.1\r\norigin: https://a\r\n\r\n", "Origin", 256, 1, "https://a"},
        {"upper-case name", "GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY: k\r\n\r\n", "Sec-WebSocket-Key", 64, 1, "k"},
        {"blank before colon", "GET / HTTP/1.1\r\nOrigin : https://a\r\n\r\n", "Origin", 256, 0, ""},
        {"blanks and tabs skipped, trailing kept", "GET / HTTP/1.1\r\nOrigin: \t https://a \r\n\r\n", "Origin", 256, 1, "https://a "},
        {"empty value", "GET / HTTP/1.1\r\nOrigin:\r\n\r\n", "Origin", 256, 1, ""},
        {"first match wins", "GET / HTTP/1.1\r\nOrigin: one\r\nOrigin: two\r\n\r\n", "Origin", 256, 1, "one"},
        {"request line never taken", "Origin: x\r\nHost: h\r\n\r\n", "Origin", 256, 0, ""},
        {"name must start the line", "GET / HTTP/1.1\r\nX-Origin: x\r\n\r\n", "Origin", 256, 0, ""},
        {"longer name is another header", "GET / HTTP/1.1\r\nOrigins: x\r\n\r\n", "Origin", 256, 0, ""},
        {"value without line end", "GET / HTTP/1.1\r\nOrigin: x", "Origin", 256, 0, ""},
        {"no line end at all", "GET / HTTP/1.1", "Origin", 256, 0, ""},
        {"cut to size - 1", "GET / HTTP/1.1\r\nOrigin: abcdef\r\n\r\n", "Origin", 4, 1, "abc"},
        {"exactly size - 1", "GET / HTTP/1.1\r\nOrigin: abc\r\n\r\n", "Origin", 4, 1, "abc"},
    };
    for (auto& c : cases) {
        // The marker text makes a call that reports a find without writing a value fail the
        // comparison. The array always has 256 bytes, whatever smaller size a row passes.
        char out[256] = "unchanged";
        int found = http_header_value(c.text, c.header, out, c.size);
        EXPECT_EQ(found, c.found) << c.name;
        // After a miss the buffer is not looked at; the empty value in those rows is only a
        // filler.
        if (c.found) { EXPECT_STREQ(out, c.value) << c.name; }
    }
}

// Each header passed in must bring its own CRLF, because the one appended here is the blank line
// that ends the head. Key and Origin are left to the caller, as those are what the tests vary.
static std::string head(const std::string& headers) {
    return "GET /app HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + headers + "\r\n";
}

// Sends whole requests through the receive path and checks reply, slot state and log together. The
// origin must equal the allowed one byte for byte, so a trailing blank, a slash or a capital
// letter is refused. The log shows "(none)" when the lookup finds no Origin header, which includes
// one with a blank before its colon, and nothing after the colon when the value is empty.
TEST_F(websocket, handshake_answers) {
    const std::string key = std::string("Sec-WebSocket-Key: ") + sample_key + "\r\n";
    struct {
        const char* name;
        std::string request;
        bool accept;
        const char* logged;
    } cases[] = {
        {"accepted", head(key + "Origin: https://app.example.test\r\n"), true, "app connected \n"},
        {"lower-case names", head("sec-websocket-key: " + std::string(sample_key) +
                                  "\r\norigin: https://app.example.test\r\n"), true, "app connected \n"},
        {"origin with a blank before the colon",
         head(key + "Origin : https://app.example.test\r\n"), false,
         "refused browser connection, origin: (none)\n"},
        {"origin with a trailing blank", head(key + "Origin: https://app.example.test \r\n"),
         false, "refused browser connection, origin: https://app.example.test \n"},
        {"origin in other letter case", head(key + "Origin: https://App.example.test\r\n"),
         false, "refused browser connection, origin: https://App.example.test\n"},
        {"origin with a trailing slash", head(key + "Origin: https://app.example.test/\r\n"),
         false, "refused browser connection, origin: https://app.example.test/\n"},
        {"no origin", head(key), false, "refused browser connection, origin: (none)\n"},
        {"empty origin", head(key + "Origin:\r\n"), false, "refused browser connection, origin: \n"},
        {"no key", head("Origin: https://app.example.test\r\n"), false,
         "refused browser connection, origin: https://app.example.test\n"},
    };
    for (auto& c : cases) {
        // Starts the row with cleared slots, an empty capture and a truncated log; otherwise
        // replies and log lines of earlier rows would add up and break the exact comparisons.
        SetUp();
        client_slot* s = connect(9);
        feed(s, c.request);
        if (c.accept) {
            EXPECT_EQ(sent_to(fake_socket(9)), accepted) << c.name;
            EXPECT_EQ(s->sock, fake_socket(9)) << c.name;
            EXPECT_EQ(s->is_websocket, 1) << c.name;
            // The head must have left the buffer, or its bytes would be read as the start of a
            // frame.
            EXPECT_EQ(s->used, 0) << c.name;
        } else {
            EXPECT_EQ(sent_to(fake_socket(9)), forbidden) << c.name;
            EXPECT_TRUE(was_closed(fake_socket(9))) << c.name;
            // A refusal also frees the slot, beyond closing the socket.
            EXPECT_EQ(s->sock, os_invalid_socket) << c.name;
        }
        EXPECT_EQ(log_events(), c.logged) << c.name;
        // Removes this row's log. The framework runs TearDown once more after the last row, which
        // then finds the log already closed and deleted.
        TearDown();
    }
}

TEST_F(websocket, a_cut_origin_never_matches) {
    // The Origin buffer keeps 255 bytes; an allowed origin of that length
    // could otherwise be matched by any longer value that starts with it.
    relay.allowed_origin = "https://" + std::string(247, 'a');
    // 8 characters of scheme plus 247 make 255, exactly what the buffer can hold. The value sent
    // below has 268, and its first 255 equal the allowed origin.
    ASSERT_EQ(relay.allowed_origin.size(), 255u);
    client_slot* s = connect(0);
    feed(s, head(std::string("Sec-WebSocket-Key: ") + sample_key + "\r\nOrigin: " +
                 relay.allowed_origin + ".evil.example\r\n"));
    EXPECT_EQ(sent_to(fake_socket(0)), forbidden);
    // One character less, 254, must still be accepted: a value of that length can't be the result
    // of a cut. This also shows that the refusal above wasn't caused by long origins as such.
    relay.allowed_origin = "https://" + std::string(246, 'a');
    s = connect(0);
    feed(s, head(std::string("Sec-WebSocket-Key: ") + sample_key + "\r\nOrigin: " +
                 relay.allowed_origin + "\r\n"));
    // Checks the slot and not the bytes sent, since the capture still holds the 403 from the same
    // fake socket.
    EXPECT_EQ(s->is_websocket, 1);
}

// The relay must stay silent until the blank line is complete, however the head is divided.
TEST_F(websocket, head_in_segments_and_bytes_behind_it) {
    std::string request =
        head(std::string("Sec-WebSocket-Key: ") + sample_key + "\r\nOrigin: https://app.example.test\r\n");
    client_slot* s = connect(0);
    // Feeds seven bytes at a time but holds back the very last byte; the min shortens the final
    // piece so that the closing line feed is never sent here.
    for (std::size_t i = 0; i + 1 < request.size(); i += 7) {
        feed(s, request.substr(i, std::min<std::size_t>(7, request.size() - 1 - i)));
        ASSERT_TRUE(capture.sent.empty()) << "answered before the blank line, at " << i;
    }
    // The last byte comes with a whole text frame behind it: the frame is
    // dropped with the head.
    feed(s, request.substr(request.size() - 1) + client_frame(0x1, "human-saved 1"));
    EXPECT_EQ(sent_to(fake_socket(0)), accepted);
    EXPECT_EQ(s->used, 0);
    EXPECT_EQ(relay.note_count, 0);
}

// One connection serves all rows, so a row that left bytes behind or closed the slot would also
// upset the next. Text is taken with or without a mask, a fragment's start counts as a full
// message, and other opcodes are skipped without a reply.
TEST_F(websocket, text_frames_reach_the_notes) {
    client_slot* app = connect_app(0);
    struct {
        const char* name;
        // A payload with a nul inside needs its length given, 19 for the row with "tail"; built
        // from the literal alone it would end at the nul before reaching the relay.
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"masked", client_frame(0x1, "human-saved 10"), "from app: human-saved 10\n"},
        {"unmasked", client_frame(0x1, "human-saved 11", false), "from app: human-saved 11\n"},
        {"fragment start taken whole, continuations ignored",
         client_frame(0x1, "human-saved 12", true, false) + client_frame(0x0, "34", true, false) +
             client_frame(0x0, "56"),
         "from app: human-saved 12\n"},
        {"nul ends the text", client_frame(0x1, std::string("human-saved 13\0tail", 19)),
         "from app: human-saved 13\n"},
        {"several in one segment",
         client_frame(0x1, "a") + client_frame(0x1, "b", false) + client_frame(0x1, "c"),
         "from app: a\nfrom app: b\nfrom app: c\n"},
        {"binary and pong ignored", client_frame(0x2, "human-saved 1") + client_frame(0xA, "x") +
                                        client_frame(0x3, "reserved"),
         ""},
        {"empty text", client_frame(0x1, ""), "from app: \n"},
    };
    for (auto& c : cases) {
        // Reopening with "w+b" empties the log while the app stays connected, which SetUp would
        // not allow.
        relay.log_file = os_file(os_fopen(log_path.c_str(), "w+b"));
        relay.note_count = 0;
        feed(app, c.bytes);
        EXPECT_EQ(log_events(), c.logged) << c.name;
        // Ignored frames must be consumed as well, or they would block whatever follows them.
        EXPECT_EQ(app->used, 0) << c.name;
        EXPECT_EQ(app->sock, fake_socket(0)) << c.name;
    }
    EXPECT_TRUE(capture.sent.empty());
}

// The payload is 12 + 1988 = 2000 bytes, of which 1023 are logged. The other 977 must still be
// skipped; the "next" frame proves that reading resumes at the right byte and not inside the long
// text.
TEST_F(websocket, a_long_text_is_cut_to_1023_bytes_and_consumed) {
    client_slot* app = connect_app(0);
    std::string text = "human-saved " + std::string(1988, '7');
    feed(app, client_frame(0x1, text) + client_frame(0x1, "next"));
    EXPECT_EQ(log_events(), "app connected \nfrom app: " + text.substr(0, 1023) + "\nfrom app: next\n");
    EXPECT_EQ(app->used, 0);
}

// The payload is 12 + 300 = 312 bytes, so the frame needs the two-byte length form: 4 header
// bytes, 4 key bytes and 312 of payload, 320 in all.
TEST_F(websocket, a_frame_split_over_segments) {
    client_slot* app = connect_app(0);
    std::string f = client_frame(0x1, "human-saved " + std::string(300, '1'));
    f += client_frame(0x1, "human-saved 2");
    for (std::size_t i = 0; i < f.size(); i++) {
        feed(app, f.substr(i, 1));
        // Up to byte 319 nothing may be handled; from byte 320 on the check is off, and the final
        // count of 2 covers both frames.
        if (i + 1 < 4 + 4 + 312) { EXPECT_EQ(relay.note_count, 0) << "handled early at byte " << i; }
    }
    EXPECT_EQ(relay.note_count, 2);
    EXPECT_EQ(app->used, 0);
}

// The payload limit is 8176 bytes, masked or not; with header and key the largest masked frame
// takes 8184. A length above it closes the connection from the four header bytes alone, before
// payload arrives. The eight-byte form is refused for its form, even when it announces just 5
// bytes.
TEST_F(websocket, length_limits) {
    struct {
        const char* name;
        std::string bytes;
        bool closes;
    } cases[] = {
        {"8176 masked fits", client_frame(0x2, std::string(8176, 'x')), false},
        {"8176 unmasked fits", client_frame(0x2, std::string(8176, 'x'), false), false},
        {"8177 closes", client_frame(0x2, std::string(8177, 'x')), true},
        {"8177 announced closes at once", client_frame(0x1, std::string(8177, 'x')).substr(0, 4), true},
        {"eight-byte length closes", std::string("\x81\xff\0\0\0\0\0\0\0\x05", 10), true},
        {"eight-byte length, header only", std::string("\x81\x7f", 2), true},
    };
    for (auto& c : cases) {
        // Gives the row a new log and cleared close tallies, so the expected line reads 1 in every
        // closing row.
        SetUp();
        client_slot* app = connect_app(0);
        feed(app, c.bytes);
        EXPECT_EQ(was_closed(fake_socket(0)), c.closes) << c.name;
        if (!c.closes) { EXPECT_EQ(app->used, 0) << c.name; }
        EXPECT_EQ(log_events(), c.closes ? "app connected \nconnections closed for oversized input: 1\n"
                                         : "app connected \n")
            << c.name;
        // An oversized frame ends the connection without a close frame; the handshake reply was
        // already cleared by connect_app.
        EXPECT_TRUE(capture.sent.empty()) << c.name;
        TearDown();
    }
}

// The size reported covers header, key and payload, and tells the caller where the next frame
// starts: masked "hello" gives 2 + 4 + 5 = 11, and the first of two frames gives 8. One byte short
// of 11 yields need_more, not a partial frame.
TEST(ws_next_frame, reads_a_buffer_alone) {
    // The codec on bytes, with no slot or socket: what it says of each buffer.
    using st = ws_frame_status;
    std::string two = client_frame(0x1, "ab") + client_frame(0x9, "c");
    struct {
        const char* name;
        std::string bytes;
        st status;
        unsigned char opcode;
        std::string payload;
        std::int32_t size;
    } cases[] = {
        {"empty", "", st::need_more, 0, "", 0},
        {"one byte", "\x81", st::need_more, 0, "", 0},
        {"126 form without its length", std::string("\x81\xfe\x01", 3), st::need_more, 0, "", 0},
        {"masked, unmasked in place", client_frame(0x1, "hello"), st::frame, 0x1, "hello", 11},
        {"unmasked", client_frame(0x2, "xy", false), st::frame, 0x2, "xy", 4},
        {"the first of two", two, st::frame, 0x1, "ab", 8},
        {"payload cut short", client_frame(0x1, "hello").substr(0, 10), st::need_more, 0, "", 0},
        {"64-bit length", std::string("\x81\x7f", 2), st::bad, 0, "", 0},
        {"longer than the limit", client_frame(0x1, std::string(8177, 'x')).substr(0, 4),
         st::bad, 0, "", 0},
    };
    for (auto& c : cases) {
        // Unmasking overwrites the buffer, so the codec gets a writable copy and the table row
        // stays as it was.
        std::string buf = c.bytes;
        ws_frame f = ws_next_frame(buf.data(), static_cast<std::int32_t>(buf.size()));
        EXPECT_EQ(f.status, c.status) << c.name;
        // Opcode, payload and size are compared for complete frames only; the other rows carry
        // fillers there.
        if (f.status != st::frame) continue;
        EXPECT_EQ(f.opcode, c.opcode) << c.name;
        EXPECT_EQ(std::string(f.payload, static_cast<std::size_t>(f.len)), c.payload) << c.name;
        EXPECT_EQ(f.size, c.size) << c.name;
        // The payload must point into the buffer itself, so it lasts no longer than the buffer
        // does.
        EXPECT_GE(f.payload, buf.data()) << c.name;
        EXPECT_LE(f.payload + f.len, buf.data() + buf.size()) << c.name;
    }
}

// A 256-byte payload has length bytes 01 00, so its frame begins 81 fe 01, the same three bytes
// sent by hand here. The remainder from offset 3 therefore continues with the low length byte 00
// and completes a valid frame.
TEST_F(websocket, a_short_header_waits) {
    client_slot* app = connect_app(0);
    feed(app, std::string("\x81", 1));
    feed(app, std::string("\xfe\x01", 2));  // 126 form, one length byte so far
    EXPECT_EQ(app->used, 3);
    feed(app, client_frame(0x1, std::string(256, 'z')).substr(3));
    EXPECT_EQ(app->used, 0);
    EXPECT_EQ(log_events(), "app connected \nfrom app: " + std::string(256, 'z') + "\n");
}

// Pings are answered with unmasked pongs carrying the same payload, in order, even when several
// arrive in one receive.
TEST_F(websocket, ping_pong_and_close) {
    client_slot* app = connect_app(0);
    feed(app, client_frame(0x9, "abc") + client_frame(0x9, "", false) +
                  client_frame(0x9, std::string(200, 'q')));
    // The count of 11 covers 2 + 3 + 2 + 4 bytes and is needed because of the nuls. "abc" stands
    // in its own literal since its letters are hex digits and would be taken into the \x03 escape.
    EXPECT_EQ(sent_to(fake_socket(0)),
              std::string("\x8a\x03" "abc" "\x8a\x00" "\x8a\x7e\x00\xc8", 11) + std::string(200, 'q'));
    capture.sent.clear();
    // The payload is status 1000, normal closure. The text frame arrives in the same receive and
    // must be dropped, since the slot is already closed when its turn comes.
    feed(app, client_frame(0x8, "\x03\xe8") + client_frame(0x1, "human-saved 9"));
    EXPECT_TRUE(was_closed(fake_socket(0)));
    EXPECT_TRUE(capture.sent.empty());  // no close frame back
    EXPECT_EQ(relay.note_count, 0);
    EXPECT_EQ(app->sock, os_invalid_socket);
    EXPECT_EQ(app->is_websocket, 0);
    EXPECT_EQ(app->used, 0);
    EXPECT_EQ(log_events(), "app connected \napp closed \n");
}

// Up to 125 the length fits the second byte; from 126 on that byte is 7e and two bytes follow,
// high byte first, so 8186 becomes 1f fa. The top bit of the second byte stays clear because the
// relay's frames are not masked.
TEST_F(websocket, send_frame_header_forms) {
    struct { std::int32_t len; std::string header; } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, std::string("\x81\x7d", 2)},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {8186, std::string("\x81\x7e\x1f\xfa", 4)},
        {65535, std::string("\x81\x7e\xff\xff", 4)},
    };
    for (auto& c : cases) {
        capture.sent.clear();
        std::string payload(static_cast<std::size_t>(c.len), 'm');
        // Longer than an app's queue: it goes out whole while the socket
        // takes it.
        EXPECT_EQ(ws_send_frame(connect_app(1), 0x1, payload.data(), c.len), 1) << c.len;
        // connect_app sets up slot 1 again and clears the capture before the frame is sent, so
        // this holds that one frame and nothing of the handshake.
        std::string all = sent_to(fake_socket(1));
        EXPECT_EQ(all.substr(0, c.header.size()), c.header) << c.len;
        EXPECT_EQ(all.substr(c.header.size()), payload) << c.len;
    }
}
