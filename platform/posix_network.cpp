// POSIX: sockets on the loopback address.
#ifndef _WIN32

#include "platform/network.h"

#include <cstring>

#include "platform/clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix_internal.h"

// Wraps TCP sockets on the loopback address for both the connecting and the listening side.
// os_net_start comes before any traffic: where MSG_NOSIGNAL is missing, only the ignored SIGPIPE
// turns a write to a gone peer into an error return. A socket from os_tcp_socket goes to
// os_connect_loopback or to os_listen_loopback, whose listener then feeds os_accept. The wait
// calls tell which sockets can be read or written without blocking. Handles stay plain descriptors
// throughout, and the caller closes each one.
int os_net_start() {
    // A peer that goes away must not kill the relay or the tool.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

void os_net_stop() {}

static int fd_of(os_socket s) { return static_cast<int>(s); }

os_socket os_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? os_invalid_socket : static_cast<os_socket>(fd);
}

void os_close_socket(os_socket s) {
    if (s != os_invalid_socket) close(fd_of(s));
}

void os_set_nodelay(os_socket s) {
    int one = 1;
    (void)setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Splits ms into whole seconds and the rest in microseconds: 1500 gives 1 and 500000. Zero turns
// the timeout off, so a receive then waits without end.
void os_set_recv_timeout(os_socket s, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    (void)setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a;
    // Clears the padding and leaves no field unset before the address goes to the kernel.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Makes the socket non-blocking for the length of the connect, so that timeout_ms can bound it,
// then puts the old flags back. Returns 1 only when connected.
int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms) {
    if (s == os_invalid_socket) return 0;
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    sockaddr_in a = loopback(port);
    int ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // An interrupted connect goes on in the background, like one in progress;
    // calling connect again would only report EALREADY.
    if (!ok && errno != EINPROGRESS && errno != EINTR) os_record_errno();
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        std::uint32_t start = os_tick_ms();
        for (;;) {
            // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is
            // still 32 ms.
            std::uint32_t spent = os_tick_ms() - start;
            if (timeout_ms <= 0 || spent >= static_cast<std::uint32_t>(timeout_ms)) break;
            pollfd p = {fd, POLLOUT, 0};
            // The check above keeps this argument above zero; a negative one would make poll wait
            // forever.
            int r = poll(&p, 1, timeout_ms - static_cast<int>(spent));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect makes the socket writable too, so only SO_ERROR tells the two
            // apart.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            if (!ok) os_record_error(err ? err : errno);
            break;
        }
    }
    // A socket stuck in non-blocking mode counts as failed, since os_send and os_recv rely on the
    // socket's own mode to wait.
    if (fcntl(fd, F_SETFL, flags) != 0) ok = 0;
    return ok;
}

int os_listen_loopback(os_socket s, std::uint16_t port, int backlog) {
    if (s == os_invalid_socket) return 0;
    // SO_REUSEADDR lets a new relay bind while its predecessor's connections
    // sit in TIME_WAIT; on Linux it never lets two live listeners share the
    // port (that would be SO_REUSEPORT, which is never set).
    int one = 1;
    (void)setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(fd_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_of(s), backlog) != 0)
        return os_record_errno();
    return 1;
}

os_socket os_accept(os_socket listener) {
    int fd;
    do {
        // The close-on-exec flag is set within the call, leaving no gap in which a program started
        // by another thread could inherit the connection.
        fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? os_invalid_socket : static_cast<os_socket>(fd);
}

// May send fewer than len bytes; the caller goes on from the count returned. Failure gives -1.
int os_send(os_socket s, const void* data, int len) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;
#endif
    ssize_t n;
    do {
        n = send(fd_of(s), data, static_cast<std::size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// Returns 1 when everything went out, 0 when time ran out and -1 on an error. After 0 or -1 part
// of the data may already be sent, and how much is not told.
int os_send_within(os_socket s, const void* data, int len, int timeout_ms) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    const int flags = MSG_DONTWAIT;
#endif
    const char* p = static_cast<const char*>(data);
    std::uint32_t start = os_tick_ms();
    while (len > 0) {
        ssize_t n = send(fd_of(s), p, static_cast<std::size_t>(len), flags);
        if (n > 0) {
            p += n;
            len -= static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        // Time is checked only when the send buffer is full, so a timeout of zero still sends
        // whatever fits.
        std::uint32_t spent = os_tick_ms() - start;
        if (timeout_ms <= 0 || spent >= static_cast<std::uint32_t>(timeout_ms)) return 0;
        pollfd w = {fd_of(s), POLLOUT, 0};
        // Ready or timed out, the loop tries the send again; the check above then decides whether
        // to give up.
        if (poll(&w, 1, timeout_ms - static_cast<int>(spent)) < 0 && errno != EINTR) return -1;
    }
    return 1;
}

int os_send_now(os_socket s, const void* data, int len) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    const int flags = MSG_DONTWAIT;
#endif
    // A negative len would become a huge size in the cast below.
    if (len <= 0) return 0;
    ssize_t n;
    do {
        n = send(fd_of(s), data, static_cast<std::size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    // A full buffer is no failure: 0 means nothing was taken and the caller may try later.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Returns 0 once the peer has closed its side, and -1 on failure, which includes a receive timeout
// running out.
int os_recv(os_socket s, void* buf, int len) {
    ssize_t n;
    do {
        n = recv(fd_of(s), buf, static_cast<std::size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms) {
    // os_wait_ready with no socket asked for writing: its read bit is 1.
    static_assert(os_ready_read == 1);
    static const unsigned char no_writes[64] = {};
    if (count < 0 || count > 64) return -1;
    return os_wait_ready(socks, no_writes, count, ready, timeout_ms);
}

// Returns how many sockets are ready, not how many bits are set: one both readable and writable
// counts once. Zero means the time ran out.
int os_wait_ready(const os_socket* socks, const unsigned char* want_write, int count,
                  unsigned char* ready, int timeout_ms) {
    pollfd fds[64];
    if (count < 0 || count > 64) return -1;
    for (int i = 0; i < count; i++) {
        fds[i].fd = fd_of(socks[i]);
        fds[i].events = static_cast<short>(POLLIN | (want_write[i] ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int r;
    do {
        r = poll(fds, static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        // Hang-up and errors count as readable: the receive then reports them.
        unsigned char got = 0;
        // poll reports hang-up and errors even though events never asks for them.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) got |= os_ready_read;
        if (want_write[i] && (fds[i].revents & POLLOUT)) got |= os_ready_write;
        ready[i] = got;
        n += got != 0;
    }
    return n;
}

#endif  // !_WIN32
