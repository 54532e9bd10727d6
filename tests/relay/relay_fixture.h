// Drives the relay's slots in-process, through the same receive path as the
// loop, with made-up socket values and the fake network instead of sockets.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/network.h"
#include "relay/server.h"
#include "relay/websocket.h"
#include "tests/relay/fake_network.h"

class relay_fixture : public ::testing::Test {
protected:
    fake_network& capture = fake_net;
    std::string log_path;

    void SetUp() override {
        relay.log_path.clear();
        for (client_slot& s : relay.slots) {
            s.sock = os_invalid_socket;
            s.is_websocket = 0;
            s.used = 0;
            s.out_used = 0;
            s.closing = 0;
        }
        for (close_tally& t : relay.closes) t = close_tally{};
        relay.note_count = 0;
        capture = fake_network{};
        relay.allowed_origin = "https://app.example.test";
        log_path = std::string("relay_unit_") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        relay.log_file = os_file(os_fopen(log_path.c_str(), "w+b"));
        ASSERT_TRUE(relay.log_file);
    }
    void TearDown() override {
        relay.log_file.reset();
        (void)os_delete_file(log_path.c_str());
    }

    static os_socket fake_socket(int i) { return static_cast<os_socket>(1000 + i); }

    // A new connection in slot i, as the loop's accept leaves it.
    client_slot* connect(int i) {
        client_slot* s = &relay.slots[i];
        s->sock = fake_socket(i);
        s->is_websocket = 0;
        s->used = 0;
        s->out_used = 0;
        s->closing = 0;
        s->accepted_ms = os_tick_ms();
        return s;
    }

    // Delivers bytes in receives of at most the free room, like the loop
    // does; stops when the slot is closed. Returns 1 when STOP was handled.
    int feed(client_slot* s, std::string_view bytes) {
        os_socket sock = s->sock;
        while (!bytes.empty() && s->sock == sock && sock != os_invalid_socket) {
            std::size_t room = static_cast<std::size_t>(slot_data_max - s->used);
            std::size_t n = bytes.size() < room ? bytes.size() : room;
            std::memcpy(s->data + s->used, bytes.data(), n);
            bytes.remove_prefix(n);
            if (slot_received(s, static_cast<int>(n))) return 1;
        }
        return 0;
    }
    void peer_closes(client_slot* s) { (void)slot_received(s, 0); }

    std::string sent_to(os_socket sock) const {
        std::string all;
        for (const auto& r : capture.sent)
            if (r.sock == sock) all += r.bytes;
        return all;
    }
    bool was_closed(os_socket sock) const {
        for (os_socket c : capture.closed)
            if (c == sock) return true;
        return false;
    }

    static std::string read_file(const std::string& path) {
        std::string text;
        std::FILE* f = os_fopen(path.c_str(), "rb");
        if (!f) return text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
        return text;
    }
    static void write_file(const std::string& path, const std::string& bytes) {
        os_file f(os_fopen(path.c_str(), "wb"));
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f.f);
    }
    // The file's lines, each without its line feed and a carriage return
    // before it (the Windows build writes the log in text mode).
    static std::vector<std::string> read_lines(const std::string& path) {
        std::string text = read_file(path);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;
            lines.push_back(text.substr(start, cut - start));
            start = end + 1;
        }
        return lines;
    }

    // The log's lines with the time stamp (24 bytes) cut off; each line must
    // carry a well-formed stamp.
    std::string log_events() {
        std::fflush(relay.log_file.f);
        std::string text = read_file(log_path);
        std::string events;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            EXPECT_TRUE(well_formed_stamp(line)) << line;
            if (line.size() >= 24) events += line.substr(24) + "\n";
            start = end + 1;
        }
        return events;
    }
    static bool well_formed_stamp(const std::string& line) {
        const char* shape = "dddd-dd-dd dd:dd:dd.ddd ";
        if (line.size() < 24) return false;
        for (int i = 0; i < 24; i++) {
            if (shape[i] == 'd' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != shape[i])
                return false;
        }
        return true;
    }

    // A complete handshake from the allowed origin; the slot becomes an app.
    client_slot* connect_app(int i) {
        client_slot* s = connect(i);
        feed(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Origin: https://app.example.test\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_EQ(s->is_websocket, 1);
        capture.sent.clear();
        return s;
    }
};

// A frame as a client sends it: FIN set unless `fin` is false, masked with a
// fixed key when `masked`.
inline std::string client_frame(unsigned char opcode, std::string_view payload,
                                bool masked = true, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    unsigned char mask_bit = masked ? 0x80 : 0;
    if (payload.size() <= 125) {
        f += static_cast<char>(mask_bit | payload.size());
    } else {
        f += static_cast<char>(mask_bit | 126);
        f += static_cast<char>((payload.size() >> 8) & 0xFF);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); i++)
        f += static_cast<char>(masked ? payload[i] ^ key[i & 3] : payload[i]);
    return f;
}
