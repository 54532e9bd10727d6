// Windows: sockets on the loopback address (Winsock 2).
#ifdef _WIN32

#include "platform/network.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/internal.h"

// Must succeed before the other socket calls here. Winsock counts the starts, so each successful
// one needs its own os_net_stop.
int os_net_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void os_net_stop() { WSACleanup(); }

static SOCKET sock_of(os_socket s) { return static_cast<SOCKET>(s); }

os_socket os_tcp_socket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? os_invalid_socket : static_cast<os_socket>(s);
}

void os_close_socket(os_socket s) {
    if (s != os_invalid_socket) closesocket(sock_of(s));
}

void os_set_nodelay(os_socket s) {
    int one = 1;
    (void)setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
}

// Winsock takes this timeout as a DWORD of milliseconds, not as a timeval; 0 means wait without
// limit.
void os_set_recv_timeout(os_socket s, int ms) {
    DWORD v = static_cast<DWORD>(ms);
    (void)setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v),
                     sizeof v);
}

static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a;
    ZeroMemory(&a, sizeof a);
    a.sin_family = AF_INET;
    // Address and port go in network byte order, hence htonl and htons. Naming the loopback
    // address keeps a listener out of reach of other machines.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

static bool set_blocking(SOCKET s, bool blocking) {
    // FIONBIO takes the opposite sense: nonzero turns blocking off.
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// The microseconds part must stay below one second, so 1500 ms becomes 1 s and 500000 us.
static timeval timeval_of(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Connects with a time limit by making the socket non-blocking, starting the connect and waiting
// in select. Gives 1 when connected, otherwise 0; a failed socket is not closed here and remains
// the caller's to close.
int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms) {
    if (s == os_invalid_socket) return 0;
    SOCKET k = sock_of(s);
    if (!set_blocking(k, false)) return 0;
    sockaddr_in a = loopback(port);
    int ok = connect(k, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
        // A connect in progress ends in the write set on success, in the
        // exception set on failure.
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(k, &w);
        FD_SET(k, &e);
        // A timeout of zero or less looks once without waiting.
        timeval tv = timeval_of(timeout_ms > 0 ? timeout_ms : 0);
        // Winsock ignores the first argument of select, so 0 will do. A result of 0 is a timeout
        // and leaves ok at 0.
        if (select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(k, &w) && !FD_ISSET(k, &e)) {
            int err = 0;
            int len = sizeof err;
            // The pending error of the socket has the last word: the connect counts only if it
            // reads back as 0.
            ok = getsockopt(k, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    // A socket stuck in non-blocking mode counts as a failure even when connected, since later
    // plain sends and receives would return at once instead of waiting.
    if (!set_blocking(k, true)) ok = 0;
    return ok;
}

int os_listen_loopback(os_socket s, std::uint16_t port, int backlog) {
    // No other socket may bind the port, whatever options it sets.
    int one = 1;
    (void)setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(sock_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(sock_of(s), backlog) != 0) {
        os_record_error(WSAGetLastError());
        return 0;
    }
    return 1;
}

os_socket os_accept(os_socket listener) {
    SOCKET s = accept(sock_of(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? os_invalid_socket : static_cast<os_socket>(s);
}

// May take fewer than len bytes; the return value tells how many, or is negative on error.
int os_send(os_socket s, const void* data, int len) {
    return send(sock_of(s), static_cast<const char*>(data), len, 0);
}

// Sends all of data within one overall time limit. Gives 1 when everything was handed to the
// system, 0 when time ran out and -1 on error. After 0 or -1 part of the data may already be on
// its way, and the caller is not told how much.
int os_send_within(os_socket s, const void* data, int len, int timeout_ms) {
    SOCKET k = sock_of(s);
    // Non-blocking for this call only: the receives stay as they were.
    if (!set_blocking(k, false)) return -1;
    const char* p = static_cast<const char*>(data);
    DWORD start = GetTickCount();
    int result = 1;
    while (len > 0) {
        int n = send(k, p, len, 0);
        if (n > 0) {
            p += n;
            len -= n;
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            result = -1;
            break;
        }
        // Checked only after a send was refused for lack of room, so even a timeout of 0 gets one
        // try. The unsigned difference survives a wrap of the tick count.
        DWORD spent = GetTickCount() - start;
        if (timeout_ms <= 0 || spent >= static_cast<DWORD>(timeout_ms)) {
            result = 0;
            break;
        }
        fd_set w;
        FD_ZERO(&w);
        FD_SET(k, &w);
        // Only the rest of the limit is waited for: with 500 ms allowed and 120 spent, 380. The
        // check above keeps this above zero. If select times out, the loop tries send once more
        // before the limit ends it.
        timeval tv = timeval_of(timeout_ms - static_cast<int>(spent));
        if (select(0, nullptr, &w, nullptr, &tv) == SOCKET_ERROR) {
            result = -1;
            break;
        }
    }
    (void)set_blocking(k, true);
    return result;
}

int os_send_now(os_socket s, const void* data, int len) {
    if (len <= 0) return 0;
    SOCKET k = sock_of(s);
    // Non-blocking for this call only, as in os_send_within.
    if (!set_blocking(k, false)) return -1;
    int n = send(k, static_cast<const char*>(data), len, 0);
    int result = n;
    if (n == SOCKET_ERROR) result = WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    (void)set_blocking(k, true);
    return result;
}

// Gives 0 when the peer has closed its side in an orderly way, and a negative value on error or
// timeout.
int os_recv(os_socket s, void* buf, int len) {
    return recv(sock_of(s), static_cast<char*>(buf), len, 0);
}

int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms) {
    // os_wait_ready with no socket asked for writing: its read bit is 1.
    static_assert(os_ready_read == 1);
    static const unsigned char no_writes[FD_SETSIZE] = {};
    if (count < 0 || count > FD_SETSIZE) return -1;
    return os_wait_ready(socks, no_writes, count, ready, timeout_ms);
}

int os_wait_ready(const os_socket* socks, const unsigned char* want_write, int count,
                  unsigned char* ready, int timeout_ms) {
    if (count < 0 || count > FD_SETSIZE) return -1;
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    for (int i = 0; i < count; i++) {
        FD_SET(sock_of(socks[i]), &r);
        if (want_write[i]) FD_SET(sock_of(socks[i]), &w);
    }
    timeval tv = timeval_of(timeout_ms);
    int got = select(0, &r, &w, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (got == SOCKET_ERROR) return -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        unsigned char found = 0;
        if (FD_ISSET(sock_of(socks[i]), &r)) found |= os_ready_read;
        if (want_write[i] && FD_ISSET(sock_of(socks[i]), &w)) found |= os_ready_write;
        ready[i] = found;
        n += found != 0;
    }
    return n;
}

#endif  // _WIN32
