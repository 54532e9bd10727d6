// Sockets: IPv4 TCP on the loopback address, blocking, with bounded waits.
// Operations that can fail return 1 on success and 0 on failure (or a
// documented sentinel).
#pragma once

#include <cstdint>

using os_socket = std::uintptr_t;
inline constexpr os_socket os_invalid_socket = ~static_cast<os_socket>(0);

// Winsock 2.2 start-up (POSIX: also makes SIGPIPE harmless). 1 on success.
[[nodiscard]] int os_net_start();
void os_net_stop();

os_socket os_tcp_socket();
void os_close_socket(os_socket s);
// TCP_NODELAY on; failure ignored.
void os_set_nodelay(os_socket s);
// Bounds each receive; a receive that times out reports an error.
void os_set_recv_timeout(os_socket s, int ms);
// Connects to 127.0.0.1:port, waiting at most timeout_ms for the connection
// to be made: a listener whose backlog is full never completes it. 1 when
// connected; the socket is then blocking again.
[[nodiscard]] int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms);
// Makes the socket the only one bound to 127.0.0.1:port (Windows:
// SO_EXCLUSIVEADDRUSE; POSIX: SO_REUSEADDR so that TIME_WAIT leftovers do not
// block a restart, while a live listener still does), binds and listens.
[[nodiscard]] int os_listen_loopback(os_socket s, std::uint16_t port, int backlog);
// os_invalid_socket on failure. The peer's address is not asked for.
os_socket os_accept(os_socket listener);
// Bytes sent, or 0 or less on error. Never raises SIGPIPE.
int os_send(os_socket s, const void* data, int len);
// Sends all `len` bytes, waiting at most timeout_ms in all for the peer to
// take them, so that a peer that stops reading cannot hold the caller. 1 when
// all were sent; 0 when the time ran out first (some may have been sent);
// -1 on an error (the peer reset or went away). Never raises SIGPIPE.
[[nodiscard]] int os_send_within(os_socket s, const void* data, int len, int timeout_ms);
// Sends what the socket takes at once, without waiting: the number of bytes
// sent (0 when it takes none now), or -1 on an error (the peer reset or went
// away). Never raises SIGPIPE.
[[nodiscard]] int os_send_now(os_socket s, const void* data, int len);
// Bytes received; 0 when the peer closed; less than 0 on error or time-out.
int os_recv(os_socket s, void* buf, int len);
// Waits until one of the sockets is readable (timeout_ms < 0: no time-out)
// and sets ready[i] to 1 for each readable one, 0 for the others. Returns the
// number of readable sockets, 0 on time-out, -1 on failure.
int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms);

// What os_wait_ready found of a socket, bits of its ready[i].
inline constexpr unsigned char os_ready_read = 1;   // readable, hung up or failed
inline constexpr unsigned char os_ready_write = 2;  // writable (asked for only)
// Waits until one of the sockets is readable, or writable where
// want_write[i] is nonzero (timeout_ms < 0: no time-out), and sets ready[i]
// to what was found of each (0 for nothing). Returns the number of sockets
// with anything found, 0 on time-out, -1 on failure.
int os_wait_ready(const os_socket* socks, const unsigned char* want_write, int count,
                  unsigned char* ready, int timeout_ms);

// Owns a socket; closes it when it goes out of scope.
struct socket_handle {
    os_socket s = os_invalid_socket;
    socket_handle() = default;
    explicit socket_handle(os_socket sock) : s(sock) {}
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
    socket_handle(socket_handle&& o) noexcept : s(o.s) { o.s = os_invalid_socket; }
    socket_handle& operator=(socket_handle&& o) noexcept {
        if (this != &o) { reset(); s = o.s; o.s = os_invalid_socket; }
        return *this;
    }
    ~socket_handle() { reset(); }
    void reset() {
        if (s != os_invalid_socket) os_close_socket(s);
        s = os_invalid_socket;
    }
    os_socket release() { os_socket r = s; s = os_invalid_socket; return r; }
    explicit operator bool() const { return s != os_invalid_socket; }
};
