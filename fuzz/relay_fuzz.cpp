// libFuzzer target: arbitrary byte streams, in arbitrary segments, through the
// relay's slot input path (line requests, HTTP heads, WebSocket frames),
// without sockets: the fake network (tests/relay/fake_network.h) stands in
// for sending and closing.
//
// Input: a sequence of steps. Each step is a control byte c, then a segment:
//   c & 3        the slot (four, so that MSG fans out to apps);
//   c & 8        the slot's peer stops taking bytes, or takes them again
//                (no segment follows): its replies and frames wait in its
//                queue until it takes them again (the reply to STOP times
//                out);
//   c & 4        the peer closes the slot (no segment follows);
//   otherwise a length byte n (n == 255: two more bytes, little-endian, give
//   the length) and that many segment bytes (fewer at the end of the input).
// A free slot takes a new connection when bytes arrive for it. After every
// receive the slot table's invariants are checked; a handled STOP ends the
// "relay" and the next step starts a new one.
//
// Built with SCRIVLANE_FUZZ_REPLAY it is a plain program that runs the
// target once on each file (or each file of each folder) named on its
// command line, so every compiler can replay the corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "relay/server.h"
#include "tests/relay/fake_network.h"

static constexpr int fuzz_slots = 4;

static os_socket fake_socket(int i) { return static_cast<os_socket>(5000 + i); }

static void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "relay_fuzz: invariant broken: %s\n", what);
    std::abort();
}

static void check_tables() {
    for (int i = 0; i < slot_count; i++) {
        const client_slot& s = relay.slots[i];
        check(s.used >= 0 && s.used <= slot_data_max, "used within the buffer");
        check(s.out_used >= 0 && s.out_used <= slot_out_size, "out_used within the queue");
        if (s.sock == os_invalid_socket) {
            check(s.is_websocket == 0 && s.used == 0 && s.out_used == 0 && s.closing == 0,
                  "a free slot is clean");
        } else {
            check(i < fuzz_slots && s.sock == fake_socket(i), "socket kept in its slot");
            check(s.is_websocket == 0 || s.is_websocket == 1, "is_websocket is 0 or 1");
            check(s.closing == 0 || (s.is_websocket == 0 && s.used == 0 && s.out_used > 0),
                  "a closing slot is a request's, with its reply queued and nothing read");
        }
    }
    check(relay.note_count >= 0 && relay.note_count <= note_max, "relay.note_count within the queue");
    for (int i = 0; i < relay.note_count; i++)
        check(std::memchr(relay.notes[i], '\0', note_size) != nullptr, "note terminated");
}

static void reset_relay() {
    for (client_slot& s : relay.slots) {
        s.sock = os_invalid_socket;
        s.is_websocket = 0;
        s.used = 0;
        s.out_used = 0;
        s.closing = 0;
    }
    for (close_tally& t : relay.closes) t = close_tally{};
    relay.note_count = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_network& capture = fake_net;
    static bool started = false;
    if (!started) {
        started = true;
        // Exercise the log's formatting without keeping what it writes.
        relay.log_file = os_file(os_fopen("/dev/null", "a"));
        relay.allowed_origin = "https://app.scrivlane.example";
    }
    capture.stalled.clear();
    reset_relay();

    std::size_t at = 0;
    while (at < size) {
        std::uint8_t c = data[at++];
        client_slot* slot = &relay.slots[c & 3];
        if (c & 8) {
            os_socket sock = fake_socket(c & 3);
            auto& st = capture.stalled;
            auto it = std::find(st.begin(), st.end(), sock);
            if (it == st.end()) {
                st.push_back(sock);
            } else {
                // Writable again: what its queue holds goes out.
                st.erase(it);
                if (slot->sock == sock) slot_flush(slot);
                check_tables();
            }
            continue;
        }
        if (c & 4) {
            if (slot->sock != os_invalid_socket) (void)slot_received(slot, 0);
            check_tables();
            continue;
        }
        if (at >= size) break;
        std::size_t n = data[at++];
        if (n == 255) {
            if (at + 2 > size) break;
            n = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
            at += 2;
        }
        if (n > size - at) n = size - at;
        const std::uint8_t* segment = data + at;
        at += n;

        if (slot->sock == os_invalid_socket) {  // accepted
            slot->sock = fake_socket(c & 3);
            slot->is_websocket = 0;
            slot->used = 0;
            slot->out_used = 0;
            slot->closing = 0;
        }
        // One segment may take several receives of at most the free room.
        os_socket sock = slot->sock;
        while (n > 0 && slot->sock == sock) {
            std::size_t room = static_cast<std::size_t>(slot_data_max - slot->used);
            std::size_t take = n < room ? n : room;
            std::memcpy(slot->data + slot->used, segment, take);
            segment += take;
            n -= take;
            int stop = slot_received(slot, static_cast<int>(take));
            check_tables();
            if (stop) {
                reset_relay();
                break;
            }
        }
        capture.sent.clear();
        capture.closed.clear();
    }
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
