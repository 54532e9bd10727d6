// The line protocol, the notes and the log, driven through the slots' receive
// path.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "relay_fixture.h"

using line_protocol = relay_fixture;

TEST_F(line_protocol, requests_and_replies) {
    struct {
        const char* name;
        std::vector<std::string> segments;
        std::string reply;
        int stop;
    } cases[] = {
        {"ping lf", {"PING\n"}, "PONG\n", 0},
        {"ping crlf", {"PING\r\n"}, "PONG\n", 0},
        {"ping then lf later", {"PI", "NG", "\r", "\n"}, "PONG\n", 0},
        {"ping then stop in one segment", {"PING\nSTOP\n"}, "PONG\n", 0},
        {"stop", {"STOP\n"}, "BYE\n", 1},
        {"stop crlf", {"STOP\r\n"}, "BYE\n", 1},
        {"lower-case ping", {"ping\n"}, "", 0},
        {"ping with a blank", {"PING \n"}, "", 0},
        {"two carriage returns", {"PING\r\r\n"}, "", 0},
        {"msg without a blank", {"MSG\n"}, "", 0},
        {"empty line", {"\n"}, "", 0},
        {"lone carriage return", {"\r\n"}, "", 0},
        {"http post", {"POST / HTTP/1.1\r\nHost: x\r\n\r\n"}, "", 0},
        {"empty queue", {"HUMAN?\n"}, "", 0},
        {"human? lower", {"human?\n"}, "", 0},
    };
    for (auto& c : cases) {
        SetUp();
        client_slot* s = connect(0);
        int stop = 0;
        for (auto& seg : c.segments) {
            ASSERT_FALSE(was_closed(fake_socket(0))) << c.name << ": closed early";
            stop |= feed(s, seg);
        }
        EXPECT_EQ(sent_to(fake_socket(0)), c.reply) << c.name;
        EXPECT_EQ(stop, c.stop) << c.name;
        EXPECT_TRUE(was_closed(fake_socket(0))) << c.name;
        EXPECT_EQ(s->sock, os_invalid_socket) << c.name;
        EXPECT_EQ(s->used, 0) << c.name;
        EXPECT_EQ(s->is_websocket, 0) << c.name;
        TearDown();
    }
}

TEST_F(line_protocol, incomplete_lines_wait_for_more) {
    struct { const char* name; std::string bytes; } cases[] = {
        {"no line feed yet", "PING"},
        {"carriage return only", "PING\r"},
        {"line feed behind a nul", std::string("PI\0NG\n", 6)},
        {"http head not complete", "GET / HTTP/1.1\r\nHost: x\r\n"},
    };
    for (auto& c : cases) {
        SetUp();
        client_slot* s = connect(3);
        feed(s, c.bytes);
        EXPECT_EQ(s->sock, fake_socket(3)) << c.name;
        EXPECT_TRUE(capture.sent.empty()) << c.name;
        EXPECT_EQ(s->used, static_cast<int>(c.bytes.size())) << c.name;
        TearDown();
    }
}

TEST_F(line_protocol, a_full_buffer_without_a_request_is_closed_without_a_reply) {
    struct { const char* name; std::string bytes; } cases[] = {
        {"8191 bytes, no line feed", std::string(8191, 'A')},
        {"nul before the line feed", std::string("PING\0", 5) + std::string(8186, 'x') + "\n"},
        {"http head that never ends", "GET / HTTP/1.1\r\n" + std::string(8175, 'h')},
    };
    for (auto& c : cases) {
        SetUp();
        client_slot* s = connect(0);
        feed(s, c.bytes.substr(0, 8190));
        EXPECT_EQ(s->sock, fake_socket(0)) << c.name << ": closed before the buffer was full";
        feed(s, c.bytes.substr(8190));
        EXPECT_TRUE(was_closed(fake_socket(0))) << c.name;
        EXPECT_TRUE(capture.sent.empty()) << c.name;
        EXPECT_EQ(log_events(), "connections closed for oversized input: 1\n") << c.name;
        TearDown();
    }
}

TEST_F(line_protocol, the_longest_msg_line_is_forwarded) {
    client_slot* app = connect_app(5);
    std::string payload(8186, 'p');
    client_slot* tool = connect(0);
    feed(tool, "MSG " + payload + "\n");
    EXPECT_EQ(sent_to(fake_socket(0)), "OK 1\n");
    std::string frame = sent_to(app->sock);
    ASSERT_EQ(frame.size(), 4u + 8186u);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x81\x7e\x1f\xfa", 4));
    EXPECT_EQ(frame.substr(4), payload);
}

TEST_F(line_protocol, msg_goes_to_every_app_in_slot_order_before_the_reply) {
    client_slot* tool = connect(0);
    feed(tool, "MSG hello\n");
    EXPECT_EQ(sent_to(fake_socket(0)), "OK 0\n");

    connect_app(7);
    connect_app(2);
    client_slot* pending = connect(4);  // an HTTP head still arriving: not an app
    feed(pending, "GET / HTTP/1.1\r\n");
    capture.sent.clear();
    tool = connect(0);
    feed(tool, "MSG hello\r\n");
    ASSERT_EQ(capture.sent.size(), 5u);  // two frames of header + payload, the reply
    EXPECT_EQ(capture.sent[0].sock, fake_socket(2));
    EXPECT_EQ(capture.sent[2].sock, fake_socket(7));
    EXPECT_EQ(sent_to(fake_socket(2)), "\x81\x05hello");
    EXPECT_EQ(sent_to(fake_socket(7)), "\x81\x05hello");
    EXPECT_EQ(capture.sent[4].sock, fake_socket(0));
    EXPECT_EQ(capture.sent[4].bytes, "OK 2\n");
    EXPECT_EQ(sent_to(fake_socket(4)), "");

    capture.sent.clear();
    tool = connect(0);
    feed(tool, "MSG \n");  // empty payload: an empty text frame to each app
    EXPECT_EQ(sent_to(fake_socket(2)), std::string("\x81\x00", 2));
    EXPECT_EQ(sent_to(fake_socket(0)), "OK 2\n");
    EXPECT_EQ(log_events(),
              "to app: hello\napp connected \napp connected \nto app: hello\nto app: \n");
}

TEST_F(line_protocol, human_notes_queue_and_drain) {
    note_human_message("human-saved 5120");
    note_human_message("human-saved abc");
    note_human_message("Human-saved 1");
    note_human_message("human-saved1");
    note_human_message("human-saved ");
    EXPECT_EQ(relay.note_count, 3);
    os_local_time t = os_local_now();
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:", t.hour, t.minute);
    // The seconds may have ticked over; the minute is checked when stable.
    std::string first = relay.notes[0];
    ASSERT_EQ(first.size(), std::string("human saved 5120 bytes at 00:00:00").size()) << first;
    EXPECT_EQ(first.substr(0, 26), "human saved 5120 bytes at ");
    if (t.second < 58) { EXPECT_EQ(first.substr(26, 6), stamp); }
    EXPECT_TRUE(std::string(relay.notes[1]).starts_with("human saved abc bytes at ")) << relay.notes[1];
    EXPECT_TRUE(std::string(relay.notes[2]).starts_with("human saved  bytes at ")) << relay.notes[2];

    client_slot* tool = connect(0);
    feed(tool, "HUMAN?\n");
    std::string want = std::string(relay.notes[0]) + "\n" + relay.notes[1] + "\n" +
                       relay.notes[2] + "\n";
    EXPECT_EQ(sent_to(fake_socket(0)), want);
    EXPECT_EQ(relay.note_count, 0);
    capture.sent.clear();
    tool = connect(0);
    feed(tool, "HUMAN?\n");
    EXPECT_EQ(sent_to(fake_socket(0)), "");
    EXPECT_EQ(log_events(),
              "from app: human-saved 5120\nfrom app: human-saved abc\nfrom app: Human-saved 1\n"
              "from app: human-saved1\nfrom app: human-saved \n");
}

TEST_F(line_protocol, the_65th_note_drops_the_oldest) {
    for (int i = 1; i <= 65; i++) {
        std::string text = "human-saved " + std::to_string(i);
        note_human_message(text.c_str());
    }
    ASSERT_EQ(relay.note_count, 64);
    EXPECT_TRUE(std::string(relay.notes[0]).starts_with("human saved 2 bytes")) << relay.notes[0];
    EXPECT_TRUE(std::string(relay.notes[63]).starts_with("human saved 65 bytes")) << relay.notes[63];
}

TEST_F(line_protocol, a_long_note_is_cut_to_319_bytes) {
    std::string text = "human-saved " + std::string(1011, '9');
    note_human_message(text.c_str());
    ASSERT_EQ(relay.note_count, 1);
    std::string note = relay.notes[0];
    EXPECT_EQ(note.size(), 319u);
    EXPECT_EQ(note, "human saved " + std::string(307, '9'));
}

// A text from the app is only data: its control bytes are queued and logged
// escaped, so a line feed in it can never become a line of its own, neither
// in the HUMAN? reply (one note per line) nor in the log. A cut at the note's
// size falls only between whole escapes.
TEST_F(line_protocol, control_bytes_of_a_note_are_escaped) {
    struct {
        const char* name;
        std::string text;
        std::string note;  // behind "human saved ", up to " bytes at "
    } cases[] = {
        {"line breaks and tab", "1\nalert: forged\r\t2", "1\\nalert: forged\\r\\t2"},
        {"other controls and DEL", "\x01\x1b[2J\x7f", "\\x01\\x1B[2J\\x7F"},
        {"non-ASCII and backslash unchanged", "caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
        // A reader that splits lines on Unicode's separators, as Python's
        // splitlines() does, must find one note a line too.
        {"C1 controls and the line separators", "1\xc2\x85" "2\xe2\x80\xa8" "3\xe2\x80\xa9" "4\xc2\x9b",
         "1\\u00852\\u20283\\u20294\\u009B"},
        {"bytes of no character", "\xc3(\x9b\xe2\x80", "\\xC3(\\x9B\\xE2\\x80"},
    };
    for (auto& c : cases) {
        SetUp();
        note_human_message(("human-saved " + c.text).c_str());
        ASSERT_EQ(relay.note_count, 1) << c.name;
        std::string note = relay.notes[0];
        EXPECT_EQ(note.substr(0, 12 + c.note.size() + 10),
                  "human saved " + c.note + " bytes at ") << c.name;
        EXPECT_EQ(log_events(), "from app: human-saved " + c.note + "\n") << c.name;
        TearDown();
    }
    // 307 bytes are left for the text behind "human saved ": 305 plain bytes
    // and a line feed (2 bytes as "\n") fit; with 306 plain bytes the escape
    // would be split, so it goes whole.
    for (int plain : {305, 306}) {
        SetUp();
        note_human_message(("human-saved " + std::string(static_cast<std::size_t>(plain), 'a') +
                            "\n" + std::string(40, 'b')).c_str());
        std::string want = "human saved " + std::string(static_cast<std::size_t>(plain), 'a');
        if (plain == 305) want += "\\n";
        // The rest of the note's 319 bytes, as for any long note.
        EXPECT_EQ(std::string(relay.notes[0]), (want + " bytes at ").substr(0, 319)) << plain;
        TearDown();
    }
    // A character of two bytes that would not fit whole goes whole.
    SetUp();
    note_human_message(("human-saved " + std::string(306, 'a') + "\xc3\xa9").c_str());
    EXPECT_EQ(std::string(relay.notes[0]), "human saved " + std::string(306, 'a') + " ");
    TearDown();
    // Four bytes of escape, "\x01", cut only before its backslash.
    SetUp();
    note_human_message(("human-saved " + std::string(304, 'a') + "\x01").c_str());
    EXPECT_EQ(std::string(relay.notes[0]), "human saved " + std::string(304, 'a') + " by");
}

TEST_F(line_protocol, log_lines) {
    relay_log("relay started on 127.0.0.1:47615", "");
    relay_log("app closed", nullptr);
    relay_log("to app:", "x y");
    client_slot* tool = connect(0);
    feed(tool, "STOP\n");
    EXPECT_EQ(log_events(),
              "relay started on 127.0.0.1:47615 \napp closed \nto app: x y\nstop-session \n");
    relay.log_file.reset();
    relay_log("no log", "nothing happens");  // without a file: silently nothing
}

// What a peer sent reaches the log escaped, so no local program can write a
// line of its own there or a terminal's controls; the app still gets the
// MSG payload byte for byte.
TEST_F(line_protocol, what_a_peer_sent_is_logged_escaped) {
    const std::string controls = "a\x1b[2K\rb\x07\x7f\xc2\x85\xe2\x80\xa8\xff";
    const std::string escaped = "a\\x1B[2K\\rb\\x07\\x7F\\u0085\\u2028\\xFF";
    const struct {
        const char* name;
        std::string bytes;
        std::string logged;
    } cases[] = {
        {"a MSG payload", "MSG " + controls + "\n", "to app: " + escaped},
        {"the longest MSG payload, every byte escaped", "MSG " + std::string(8186, '\x01') + "\n",
         "to app: " + [] {
             std::string e;
             for (int i = 0; i < 8186; i++) e += "\\x01";
             return e;
         }()},
        {"an HTTP request line", "POST /" + controls + " HTTP/1.1\r\n\r\n",
         "refused HTTP request: POST /" + escaped + " HTTP/1.1"},
        {"a request line with a header behind it", "\x1b]0;title\x07\nHost: x\n",
         "refused HTTP request: \\x1B]0;title\\x07"},
        {"an origin", "GET / HTTP/1.1\r\nOrigin: https://e\nvil\r" + controls + "\r\n\r\n",
         "refused browser connection, origin: https://e\\nvil\\r" + escaped},
    };
    for (const auto& c : cases) {
        SetUp();
        client_slot* app = connect_app(3);
        feed(connect(0), c.bytes);
        EXPECT_EQ(log_events(), "app connected \n" + c.logged + "\n") << c.name;
        if (c.bytes.starts_with("MSG ")) {
            std::string payload = c.bytes.substr(4, c.bytes.size() - 5);
            std::string frame = sent_to(app->sock);
            ASSERT_GE(frame.size(), payload.size()) << c.name;
            EXPECT_EQ(frame.substr(frame.size() - payload.size()), payload) << c.name;
        }
        TearDown();
    }
}

TEST_F(line_protocol, app_disconnect_is_logged_only_for_apps) {
    client_slot* app = connect_app(1);
    client_slot* tool = connect(2);
    feed(tool, "PIN");
    peer_closes(tool);
    peer_closes(app);
    EXPECT_TRUE(was_closed(fake_socket(1)));
    EXPECT_TRUE(was_closed(fake_socket(2)));
    EXPECT_EQ(app->sock, os_invalid_socket);
    EXPECT_EQ(app->is_websocket, 0);
    EXPECT_EQ(log_events(), "app connected \napp disconnected \n");
}

TEST_F(line_protocol, http_requests_are_never_acted_on) {
    // What a browser page can send to the port (a custom method after DNS
    // rebinding, a form post): nothing reaches the apps, nothing is answered,
    // and the attempt is logged with the request's first line.
    struct {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"custom method msg",
         "MSG /x HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nConnection: keep-alive\r\n\r\n",
         "MSG /x HTTP/1.1"},
        {"request line alone", "MSG /x HTTP/1.1\r\n", "MSG /x HTTP/1.1"},
        {"http/1.0, line feeds only", "MSG http://127.0.0.1:47615/x HTTP/1.0\nHost: a\n\n",
         "MSG http://127.0.0.1:47615/x HTTP/1.0"},
        {"stop as a method", "STOP / HTTP/1.1\r\nHost: a\r\n\r\n", "STOP / HTTP/1.1"},
        {"ping as a method", "PING * HTTP/2.0\r\n", "PING * HTTP/2.0"},
        {"post", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", "POST / HTTP/1.1"},
        {"command line with a header behind it",
         "MSG hello\r\nHost: 127.0.0.1:47615\r\n\r\n", "MSG hello"},
        {"ping with a header behind it", "PING\nuser-agent: x\n", "PING"},
        {"human? with a header behind it", "HUMAN?\r\nX-Any_Token.1: v\r\n", "HUMAN?"},
        {"header with an empty value", "STOP\r\nAccept:\r\n", "STOP"},
    };
    for (auto& c : cases) {
        SetUp();
        note_human_message("human-saved 1");
        client_slot* app = connect_app(3);
        client_slot* s = connect(0);
        int stop = feed(s, c.bytes);
        EXPECT_EQ(stop, 0) << c.name;
        EXPECT_EQ(sent_to(fake_socket(0)), "") << c.name;
        EXPECT_EQ(sent_to(app->sock), "") << c.name << ": reached the app";
        EXPECT_TRUE(was_closed(fake_socket(0))) << c.name;
        EXPECT_EQ(relay.note_count, 1) << c.name << ": the queue was emptied";
        EXPECT_EQ(log_events(), std::string("from app: human-saved 1\napp connected \n") +
                                    "refused HTTP request: " + c.line + "\n")
            << c.name;
        TearDown();
    }
}

TEST_F(line_protocol, lines_that_only_look_like_http_are_served) {
    // Tool requests whose text happens to share a piece of the HTTP forms.
    struct {
        const char* name;
        std::string bytes;
        std::string reply;
    } cases[] = {
        {"version without a target", "MSG HTTP/1.1\n", "OK 0\n"},
        {"two blanks before the version", "MSG /x  HTTP/1.1\n", "OK 0\n"},
        {"version in lower case", "MSG /x http/1.1\n", "OK 0\n"},
        {"two-digit version", "MSG /x HTTP/1.10\n", "OK 0\n"},
        {"version not at the end", "MSG /x HTTP/1.1 more\n", "OK 0\n"},
        {"blank before the colon behind", "PING\nHost : x\n", "PONG\n"},
        {"no colon behind", "PING\nHost\n", "PONG\n"},
        {"empty line behind", "PING\n\nHost: x\n", "PONG\n"},
        {"agent-saved notice",
         "MSG web+scrivlane:agent-saved?file=a HTTP/1.1.html&v=0123456789abcdef&t=1\n",
         "OK 0\n"},
    };
    for (auto& c : cases) {
        SetUp();
        client_slot* s = connect(0);
        feed(s, c.bytes);
        EXPECT_EQ(sent_to(fake_socket(0)), c.reply) << c.name;
        EXPECT_TRUE(was_closed(fake_socket(0))) << c.name;
        TearDown();
    }
}

// An app that stops reading holds nothing up: what its socket does not take
// waits in its queue, and once a frame no longer fits there it is dropped,
// and the MSG that found it so does not count it.
TEST_F(line_protocol, an_app_that_stops_reading_is_queued_for_then_dropped) {
    client_slot* stuck = connect_app(2);
    client_slot* app = connect_app(5);
    capture.stalled.push_back(stuck->sock);
    const std::string payload(8186, 'p');
    const std::string frame = std::string("\x81\x7e\x1f\xfa", 4) + payload;
    // Four frames of 8190 bytes fit in the queue, the fifth does not.
    for (int i = 0; i < 5; i++) {
        client_slot* tool = connect(0);
        feed(tool, "MSG " + payload + "\n");
        EXPECT_EQ(sent_to(fake_socket(0)), i < 4 ? "OK 2\n" : "OK 1\n") << i;
        EXPECT_EQ(stuck->sock == os_invalid_socket, i == 4) << i;
        if (i < 4) { EXPECT_EQ(stuck->out_used, (i + 1) * 8190) << i; }
        capture.sent.clear();
    }
    EXPECT_TRUE(was_closed(fake_socket(2)));
    EXPECT_EQ(stuck->out_used, 0);
    client_slot* tool = connect(0);
    feed(tool, "MSG again\n");
    EXPECT_EQ(sent_to(fake_socket(0)), "OK 1\n");
    EXPECT_EQ(sent_to(app->sock), "\x81\x05" "again");
    const std::string dropped = "queue full, connection dropped: app\n";
    const std::string sent = "to app: " + payload + "\n";
    EXPECT_EQ(log_events(), "app connected \napp connected \n" + sent + sent + sent + sent +
                                dropped + sent + "to app: again\n");
}

// What a socket does not take at once goes out, in order, once it is
// writable again; what it takes in part, the rest of it follows.
TEST_F(line_protocol, a_queue_goes_out_in_order_when_the_socket_takes_it) {
    client_slot* app = connect_app(3);
    capture.stalled.push_back(app->sock);
    for (const char* text : {"one", "two"}) {
        client_slot* tool = connect(0);
        feed(tool, std::string("MSG ") + text + "\n");
        EXPECT_EQ(sent_to(fake_socket(0)), "OK 1\n");
        capture.sent.clear();
    }
    feed(app, client_frame(0x9, "abc"));  // the pong waits behind them
    EXPECT_EQ(app->sock, fake_socket(3));
    EXPECT_EQ(app->out_used, 5 + 5 + 5);
    EXPECT_EQ(sent_to(app->sock), "");
    slot_flush(app);
    EXPECT_EQ(sent_to(app->sock), "");  // still not taken: nothing lost
    capture.stalled.clear();
    slot_flush(app);
    EXPECT_EQ(sent_to(app->sock), "\x81\x03one\x81\x03two\x8a\x03" "abc");
    EXPECT_EQ(app->out_used, 0);
    // With the queue empty, a frame goes straight out.
    capture.sent.clear();
    client_slot* tool = connect(0);
    feed(tool, "MSG three\n");
    EXPECT_EQ(sent_to(app->sock), "\x81\x05three");
    EXPECT_EQ(app->out_used, 0);
}

// A reply the tool's socket does not take at once waits in the slot's queue,
// so the loop goes on serving others; the slot is closed once the reply is
// out, and what its peer sends meanwhile is no second request.
TEST_F(line_protocol, a_reply_not_taken_at_once_waits_in_the_queue) {
    std::string notes;
    for (int i = 0; i < note_max; i++) {
        std::string text = "human-saved " + std::to_string(i) + std::string(290, 'n');
        note_human_message(text.c_str());
        notes += std::string(relay.notes[i]) + "\n";
    }
    ASSERT_GT(notes.size(), 20000u);  // every note, near the longest reply
    const struct {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"PING", "PING\n", "PONG\n"},
        {"MSG", "MSG x\n", "OK 0\n"},
        {"HUMAN? with every note", "HUMAN?\n", notes},
        {"a refused handshake",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Origin: https://other.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        client_slot* s = connect(6);
        capture.stalled.push_back(s->sock);
        EXPECT_EQ(feed(s, c.request), 0) << c.name;
        EXPECT_EQ(s->sock, fake_socket(6)) << c.name << ": dropped";
        EXPECT_EQ(s->closing, 1) << c.name;
        EXPECT_EQ(s->out_used, static_cast<int>(c.reply.size())) << c.name;
        // Others are served meanwhile.
        client_slot* other = connect(7);
        feed(other, "PING\n");
        EXPECT_EQ(sent_to(fake_socket(7)), "PONG\n") << c.name;
        // Bytes behind the request are dropped, a STOP among them too.
        EXPECT_EQ(feed(s, "STOP\nPING\n"), 0) << c.name;
        EXPECT_EQ(s->used, 0) << c.name;
        slot_flush(s);  // still not taken: kept
        EXPECT_EQ(s->sock, fake_socket(6)) << c.name;
        capture.stalled.clear();
        slot_flush(s);
        EXPECT_EQ(sent_to(fake_socket(6)), c.reply) << c.name;
        EXPECT_TRUE(was_closed(fake_socket(6))) << c.name;
        EXPECT_EQ(s->sock, os_invalid_socket) << c.name;
        EXPECT_EQ(s->closing, 0) << c.name;
        capture = fake_network{};
    }
    EXPECT_EQ(relay.note_count, 0);
}

// A reply still not taken relay_send_wait_ms after it was queued drops the
// peer (counted like every close); so does the peer going away. The 2 s for
// a request do not count for a slot that has its reply.
TEST_F(line_protocol, a_reply_not_taken_in_time_drops_the_peer) {
    const std::uint32_t t0 = os_tick_ms();
    client_slot* late = connect(2);
    late->accepted_ms = t0 - request_wait_ms + 1;  // came 2 s ago, less 1 ms
    client_slot* gone = connect(3);
    capture.stalled = {late->sock, gone->sock};
    feed(late, "PING\n");
    feed(gone, "MSG y\n");
    ASSERT_EQ(late->closing, 1);
    late->replied_ms = t0;
    gone->replied_ms = t0;
    peer_closes(gone);
    EXPECT_TRUE(was_closed(fake_socket(3)));
    EXPECT_EQ(expire_requests(t0 + relay_send_wait_ms - 1), 1);
    EXPECT_EQ(late->sock, fake_socket(2));
    EXPECT_EQ(expire_requests(t0 + relay_send_wait_ms), -1);
    EXPECT_TRUE(was_closed(fake_socket(2)));
    EXPECT_EQ(sent_to(fake_socket(2)), "");
    EXPECT_EQ(log_events(), "to app: y\nsend timed out, connection dropped: request\n");

    // The reply to STOP is sent within the bound instead: the relay ends
    // behind it, and no loop would send its queue.
    SetUp();
    client_slot* stop = connect(0);
    capture.stalled.push_back(stop->sock);
    EXPECT_EQ(feed(stop, "STOP\n"), 1);
    EXPECT_TRUE(was_closed(fake_socket(0)));
    EXPECT_EQ(log_events(), "stop-session \nsend timed out, connection dropped: request\n");
}

TEST_F(line_protocol, a_handshake_answer_not_taken_at_once_waits_in_the_queue) {
    client_slot* s = connect(4);
    capture.stalled.push_back(s->sock);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    feed(s, "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Origin: https://app.example.test\r\n\r\n");
    EXPECT_EQ(s->is_websocket, 1);
    EXPECT_EQ(s->out_used, static_cast<int>(answer.size()));
    client_slot* tool = connect(0);
    feed(tool, "MSG x\n");
    EXPECT_EQ(sent_to(fake_socket(0)), "OK 1\n");
    capture.stalled.clear();
    slot_flush(s);
    EXPECT_EQ(sent_to(fake_socket(4)), answer + "\x81\x01x");
    EXPECT_EQ(log_events(), "app connected \nto app: x\n");
}

// Closes for what a peer sent are all counted, and each kind is logged at
// most once a second: a flood cannot fill the log with them.
TEST_F(line_protocol, closes_for_bad_input_are_counted_once_a_second) {
    const std::uint32_t t0 = 0xFFFFFE00u;  // the counter wraps in between
    EXPECT_EQ(log_close_counts(t0), -1);
    count_close(close_kind::garbage, t0);  // the first is logged at once
    for (int i = 0; i < 5; i++) count_close(close_kind::garbage, t0 + 100);
    count_close(close_kind::oversized, t0 + 200);
    count_close(close_kind::oversized, t0 + 300);
    EXPECT_EQ(log_close_counts(t0 + 400), 600);  // garbage due at t0 + 1000
    EXPECT_EQ(log_close_counts(t0 + 1000), 200);  // oversized due at t0 + 1200
    count_close(close_kind::garbage, t0 + 1100);  // a second not yet over
    EXPECT_EQ(log_close_counts(t0 + 1200), 800);
    EXPECT_EQ(log_close_counts(t0 + 2000), -1);
    count_close(close_kind::garbage, t0 + 9000);  // after a quiet while: at once
    EXPECT_EQ(log_close_counts(t0 + 9001), -1);
    EXPECT_EQ(log_events(),
              "connections closed for garbage: 1\n"
              "connections closed for oversized input: 1\n"
              "connections closed for garbage: 5\n"
              "connections closed for oversized input: 1\n"
              "connections closed for garbage: 1\n"
              "connections closed for garbage: 1\n");

    // A kind with a line of its own: the first of a quiet second with its
    // detail, escaped; then counts, each after its second is over; then,
    // after a quiet second, the line again.
    SetUp();
    count_close(close_kind::http_request, t0, "POST /1 HTTP/1.1");
    count_close(close_kind::http_request, t0 + 10, "POST /2 HTTP/1.1");
    count_close(close_kind::http_request, t0 + 20, "POST /3 HTTP/1.1");
    EXPECT_EQ(log_close_counts(t0 + 500), 500);
    EXPECT_EQ(log_close_counts(t0 + 1000), -1);
    count_close(close_kind::http_request, t0 + 1500, "POST /4 HTTP/1.1");
    EXPECT_EQ(log_close_counts(t0 + 1999), 1);
    EXPECT_EQ(log_close_counts(t0 + 2000), -1);
    count_close(close_kind::http_request, t0 + 3000, "POST /\x1b[2K\r HTTP/1.1");
    // A count due but not yet written takes in the next close at once.
    count_close(close_kind::http_request, t0 + 3100, "POST /6 HTTP/1.1");
    count_close(close_kind::http_request, t0 + 4200, "POST /7 HTTP/1.1");
    EXPECT_EQ(log_close_counts(t0 + 9000), -1);
    EXPECT_EQ(log_events(),
              "refused HTTP request: POST /1 HTTP/1.1\n"
              "more refused HTTP requests: 2\n"
              "more refused HTTP requests: 1\n"
              "refused HTTP request: POST /\\x1B[2K\\r HTTP/1.1\n"
              "more refused HTTP requests: 2\n");

    // What counts as which, through the slots.
    SetUp();
    const struct {
        const char* name;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"no request", "ping\n", "connections closed for garbage: 1\n"},
        {"an empty line", "\r\n", "connections closed for garbage: 1\n"},
        {"a full buffer", std::string(8191, 'A'), "connections closed for oversized input: 1\n"},
        {"a request", "PING\n", ""},
        {"an HTTP request, logged as such", "POST / HTTP/1.1\r\n\r\n",
         "refused HTTP request: POST / HTTP/1.1\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        feed(connect(0), c.bytes);
        EXPECT_EQ(log_events(), c.logged) << c.name;
        TearDown();
    }
    SetUp();
    client_slot* peer = connect(1);
    feed(peer, "PIN");
    peer_closes(peer);  // the peer's own close is none of these
    EXPECT_EQ(log_events(), "");
}

// Every close of a connection that a local flood can repeat is counted in
// at most one line a second per kind: each kind, twice at once, through the
// slots, then the second over.
TEST_F(line_protocol, every_kind_of_close_is_logged_once_a_second) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string app_connected = "app connected \n";
    const struct {
        const char* name;
        std::function<void()> twice;
        const char* logged;
    } cases[] = {
        {"refused HTTP requests",
         [this] {
             feed(connect(0), "POST /a HTTP/1.1\r\n\r\n");
             feed(connect(0), "MSG hello\r\nHost: x\r\n\r\n");
         },
         "refused HTTP request: POST /a HTTP/1.1\nmore refused HTTP requests: 1\n"},
        {"refused origins",
         [this] {
             for (const char* o : {"https://one.example", "https://two.example"})
                 feed(connect(0), std::string("GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n"
                                                    "Origin: ") + o + "\r\n\r\n");
         },
         "refused browser connection, origin: https://one.example\n"
         "more refused browser connections: 1\n"},
        {"all 32 slots in use",
         [this] {
             std::uint32_t now = os_tick_ms();
             for (int i = 0; i < slot_count; i++) connect(i)->accepted_ms = now - 100 + i;
             for (int i = 0; i < 2; i++)
                 slot_take(slot_for_new_connection(now), fake_socket(40 + i), now);
         },
         "all 32 slots in use, oldest connection that is no app closed \n"
         "more connections closed, all 32 slots in use: 1\n"},
        {"28 apps connected",
         [this] {
             for (int i = 0; i < app_slot_max + 2; i++) connect_app(i);
         },
         "28 apps connected, oldest app closed \nmore apps closed, 28 apps connected: 1\n"},
        {"no complete request within 2 s",
         [this] {
             std::uint32_t now = os_tick_ms();
             for (int i = 0; i < 2; i++) {
                 feed(connect(i), "PIN");
                 relay.slots[i].accepted_ms = now - request_wait_ms;
             }
             (void)expire_requests(now);
         },
         "no complete request within 2 s, connection closed \n"
         "more connections closed, no complete request within 2 s: 1\n"},
        {"queue full",
         [this] {
             for (int i = 0; i < 2; i++) capture.stalled.push_back(connect_app(i)->sock);
             for (int i = 0; i < 5; i++) feed(connect(5), "MSG " + std::string(8186, 'q') + "\n");
         },
         "queue full, connection dropped: app\nmore connections dropped, queue full: 1\n"},
        {"send timed out",
         [this] {
             for (int i = 0; i < 2; i++) {
                 capture.stalled.push_back(connect(i)->sock);
                 feed(&relay.slots[i], "PING\n");
             }
             (void)expire_requests(os_tick_ms() + relay_send_wait_ms);
         },
         "send timed out, connection dropped: request\n"
         "more connections dropped, send timed out: 1\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.twice();
        EXPECT_EQ(log_close_counts(os_tick_ms() + relay_send_wait_ms + close_log_interval_ms), -1)
            << c.name;
        std::string events = log_events();
        // The apps' own lines are none of these.
        for (std::size_t at; (at = events.find(app_connected)) != std::string::npos;)
            events.erase(at, app_connected.size());
        for (std::size_t at; (at = events.find("to app: q")) != std::string::npos;)
            events.erase(at, events.find('\n', at) + 1 - at);
        EXPECT_EQ(events, c.logged) << c.name;
        TearDown();
    }
}

TEST_F(line_protocol, the_log_is_renamed_once_it_passes_1_mib) {
    // Each line: a 24-byte stamp, "to app: ", a 6-digit number, 1000 bytes, a
    // line feed (and a carriage return on Windows): 1039 or 1040 bytes.
    const std::string path = log_path + ".rotating";
    const std::string older = path + ".1";
    write_file(older, "an older log\n");
    ASSERT_TRUE(relay_log_open(path));
    const std::string filler(1000, 'x');
    auto write_lines = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            char number[16];
            std::snprintf(number, sizeof number, "%06d", i);
            relay_log("to app:", (number + filler).c_str());
        }
    };
    auto numbers_in = [&](const std::string& file) {
        std::vector<int> numbers;
        for (const std::string& line : read_lines(file)) {
            EXPECT_TRUE(well_formed_stamp(line)) << line;
            EXPECT_EQ(line.substr(24, 8), "to app: ");
            numbers.push_back(std::atoi(line.substr(32, 6).c_str()));
        }
        return numbers;
    };
    const std::int64_t mib = 1 << 20;

    write_lines(0, 1000);  // about 0.99 MiB: not yet
    EXPECT_EQ(read_file(older), "an older log\n");
    write_lines(1000, 1100);
    std::int64_t older_size = static_cast<std::int64_t>(read_file(older).size());
    EXPECT_GT(older_size, mib);
    EXPECT_LE(older_size, mib + 1040) << "renamed later than after the line that passed 1 MiB";
    std::vector<int> first = numbers_in(older), second = numbers_in(path);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back() + 1, second.front()) << "a line was lost or doubled";
    EXPECT_EQ(second.back(), 1099);

    // The next time round the renamed log replaces the previous one.
    write_lines(1100, 2200);
    first = numbers_in(older);
    second = numbers_in(path);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_GT(first.front(), 1000);
    EXPECT_EQ(first.back() + 1, second.front());
    EXPECT_EQ(second.back(), 2199);

    // A log left over 1 MiB by an earlier relay is renamed at the first line.
    relay.log_file.reset();
    write_file(path, std::string(mib + 1, 'o'));
    ASSERT_TRUE(relay_log_open(path));
    relay_log("relay started on 127.0.0.1:47615", "");
    std::string renamed = read_file(older);
    EXPECT_EQ(renamed.size(), static_cast<std::size_t>(mib + 1));
    EXPECT_EQ(renamed.find_first_not_of('o'), std::string::npos);
    std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), "relay started on 127.0.0.1:47615 ");
    relay.log_file.reset();
    (void)os_delete_file(path.c_str());
    (void)os_delete_file(older.c_str());
}

// Who gives way when the table is full, and when a silent connection goes,
// by the connections' ages (the tick counter may wrap between them).
TEST_F(line_protocol, slots_go_to_new_connections_by_age) {
    const std::uint32_t t0 = 0xFFFFF000u;  // wraps 4096 ms later
    for (int i = 0; i < slot_count; i++) {
        client_slot* s = slot_for_new_connection(t0);
        ASSERT_EQ(s, &relay.slots[i]);
        slot_take(s, fake_socket(i), t0 + 100 * static_cast<std::uint32_t>(i));
    }
    // Slot 0 is an app, so slot 1 is the oldest that is none; its index is
    // not what counts: slot 5 is made older still.
    relay.slots[0].is_websocket = 1;
    relay.slots[5].accepted_ms = t0 - 50;
    std::uint32_t now = t0 + 3200;  // past the wrap
    client_slot* s = slot_for_new_connection(now);
    EXPECT_EQ(s, &relay.slots[5]);
    EXPECT_TRUE(was_closed(fake_socket(5)));
    slot_take(s, fake_socket(40), now);
    // At now, slots 1 to 12 (accepted t0+100 .. t0+1200) are 2 s old or more;
    // slot 13 is due in 100 ms. The app and the new one stay.
    EXPECT_EQ(expire_requests(now), 100);
    for (int i = 1; i < slot_count; i++)
        EXPECT_EQ(relay.slots[i].sock == os_invalid_socket, i <= 12 && i != 5) << i;
    EXPECT_EQ(relay.slots[0].sock, fake_socket(0));
    EXPECT_EQ(expire_requests(now + 100'000), -1);
    EXPECT_EQ(relay.slots[0].sock, fake_socket(0));
    std::string events = log_events();
    EXPECT_TRUE(events.starts_with("all 32 slots in use, oldest connection that is no app closed \n"))
        << events;
}

// The 29th app takes the place of the oldest; tool connections keep theirs.
TEST_F(line_protocol, apps_hold_at_most_28_slots) {
    for (int i = 0; i < app_slot_max; i++) {
        connect_app(i)->accepted_ms = os_tick_ms() - 1000 + static_cast<std::uint32_t>(i);
    }
    client_slot* tool = connect(30);
    tool->accepted_ms = os_tick_ms() - 5000;
    client_slot* late = connect_app(29);
    EXPECT_EQ(late->is_websocket, 1);
    EXPECT_TRUE(was_closed(fake_socket(0)));
    EXPECT_FALSE(was_closed(fake_socket(1)));
    EXPECT_EQ(tool->sock, fake_socket(30));
    int apps = 0;
    for (client_slot& c : relay.slots) apps += c.sock != os_invalid_socket && c.is_websocket;
    EXPECT_EQ(apps, app_slot_max);
}
