/*
 * Every send checks `stalled` and then appends to one shared list, so the order of sends across
 * sockets can be tested. Nothing here clears that state between cases.
 */
#include "tests/relay/fake_network.h"

#include <algorithm>

fake_network fake_net;

int os_net_start() { return 1; }
void os_net_stop() {}
os_socket os_tcp_socket() { return os_invalid_socket; }
// Only notes the close: a later send to the same socket is still recorded, and a second close adds
// a second entry.
void os_close_socket(os_socket s) { fake_net.closed.push_back(s); }
void os_set_nodelay(os_socket) {}
void os_set_recv_timeout(os_socket, int) {}
int os_connect_loopback(os_socket, std::uint16_t, int) { return 0; }
int os_listen_loopback(os_socket, std::uint16_t, int) { return 0; }
os_socket os_accept(os_socket) { return os_invalid_socket; }
int os_recv(os_socket, void*, int) { return -1; }
int os_wait_readable(const os_socket*, int, unsigned char*, int) { return -1; }
int os_wait_ready(const os_socket*, const unsigned char*, int, unsigned char*, int) { return -1; }

// The time limit is ignored, so a stalled socket gives 0 at once.
int os_send_within(os_socket s, const void* data, int len, int) {
    const auto& st = fake_net.stalled;
    if (std::find(st.begin(), st.end(), s) != st.end()) return 0;
    // The explicit length keeps NUL bytes: the empty frame 0x81 0x00 is recorded as 2 bytes.
    fake_net.sent.push_back({s, std::string(static_cast<const char*>(data),
                                            static_cast<std::size_t>(len))});
    return 1;
}

int os_send(os_socket s, const void* data, int len) {
    // Turns 1 or 0 into a byte count or -1: 5 bytes give 5, or -1 when stalled.
    return os_send_within(s, data, len, 0) == 1 ? len : -1;
}

int os_send_now(os_socket s, const void* data, int len) {
    const auto& st = fake_net.stalled;
    if (std::find(st.begin(), st.end(), s) != st.end()) return 0;
    fake_net.sent.push_back({s, std::string(static_cast<const char*>(data),
                                            static_cast<std::size_t>(len))});
    // All or nothing, never a part of `len`.
    return len;
}
