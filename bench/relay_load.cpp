// Load generator for the relay's benchmark (bench/relay_bench.py drives it
// against a running relay and reads the relay's peak memory in between).
//
//   relay_load ping <clients> <seconds>   PING round trips per second, with
//                                         <clients> concurrent tool clients
//   relay_load fanout <apps> <seconds> <origin>
//                                         MSG requests per second while <apps>
//                                         WebSocket apps receive every frame
//   relay_load hold <connections> <ms>    holds idle connections open
//
// Prints one line "<mode> <n> <rate>/s ..." per run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/network.h"
#include "relay/link.h"
#include "relay/server.h"

// Gathers a reply that may arrive in pieces, until the peer closes, a receive fails or the buffer
// is full. The three ends look alike to the caller, who gets the bytes received so far.
static int read_to_close(os_socket s, char* buf, int size) {
    int got = 0;
    for (;;) {
        int n = os_recv(s, buf + got, size - got);
        if (n <= 0) return got;
        got += n;
        if (got == size) return got;
    }
}

// A send may take only part of the text, so the loop goes on behind what was accepted. False
// leaves an unknown part of the text sent.
static bool send_text(os_socket s, const std::string& text) {
    const char* p = text.data();
    int left = static_cast<int>(text.size());
    while (left > 0) {
        int n = os_send(s, p, left);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// One line request; 1 when the reply is `want`.
static int line_request(const std::string& line, const char* want) {
    // Each request has a connection of its own, so connecting is part of every measured round
    // trip, and the peer's close marks the end of the reply.
    socket_handle s(os_tcp_socket());
    if (!os_connect_loopback(s.s, relay_port, relay_reply_wait_ms)) return 0;
    os_set_nodelay(s.s);
    if (!send_text(s.s, line)) return 0;
    char buf[64];
    int n = read_to_close(s.s, buf, sizeof buf);
    // The length is compared first, so a cut-off or longer reply fails and memcmp reads only
    // received bytes.
    return n == static_cast<int>(std::strlen(want)) && std::memcmp(buf, want, n) == 0;
}

// Each client thread has one request under way at a time, so `clients` is also the most requests
// in flight. The exit status is 1 as soon as one request failed.
static int run_ping(int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&] {
            // The flag is looked at between requests only: one already begun is finished and
            // counted.
            while (!stop.load(std::memory_order_relaxed)) {
                if (line_request("PING\n", "PONG\n")) done++;
                else failed++;
            }
        });
    std::uint32_t start = os_tick_ms();
    os_sleep_ms(static_cast<int>(seconds * 1000));
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, so the time covers those last requests too.
    double secs = (os_tick_ms() - start) / 1000.0;
    std::printf("ping %d clients: %.0f round trips/s (%ld in %.2f s, %ld failed)\n", clients,
                done / secs, done.load(), secs, failed.load());
    return failed == 0 ? 0 : 1;
}

// Connects and upgrades to a WebSocket. An empty handle stands for every kind of failure: no
// connection, a refused upgrade or a response that ends early.
static socket_handle open_app(const char* origin) {
    socket_handle s(os_tcp_socket());
    if (!os_connect_loopback(s.s, relay_port, relay_reply_wait_ms)) return socket_handle();
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nOrigin: ";
    head += origin;
    head += "\r\n\r\n";
    if (!send_text(s.s, head)) return socket_handle();
    // The 101 response is 129 bytes with this key.
    char buf[129];
    int got = 0;
    // Takes exactly the response and no more: a frame that follows at once stays in the socket for
    // the reader thread, whose byte count would otherwise come up short.
    while (got < 129) {
        int n = os_recv(s.s, buf + got, 129 - got);
        if (n <= 0) return socket_handle();
        got += n;
    }
    if (std::memcmp(buf, "HTTP/1.1 101", 12) != 0) return socket_handle();
    return s;
}

// Opens all apps first, then starts one reader thread per app, while this thread sends the
// messages one after another. Delivery is judged by bytes received, not by parsing frames.
static int run_fanout(int apps, double seconds, const char* origin) {
    // An unmasked frame has a 2-byte header only up to 125 bytes of payload; a longer one needs
    // another `frame_size`.
    const std::string payload(64, 'n');  // frame: 2-byte header + 64 bytes
    const long frame_size = 66;
    std::vector<socket_handle> conns;
    for (int i = 0; i < apps; i++) {
        conns.push_back(open_app(origin));
        if (!conns.back()) {
            std::printf("fanout: app %d was not accepted\n", i);
            return 1;
        }
    }
    // One counter per app, so that a single app that misses frames shows. The vector gets its full
    // size here because atomics cannot be moved.
    std::vector<std::atomic<long>> bytes(static_cast<std::size_t>(apps));
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    for (int i = 0; i < apps; i++)
        readers.emplace_back([&, i] {
            // Closing a socket does not wake a blocked receive: poll the flag.
            os_set_recv_timeout(conns[i].s, 100);
            char buf[65536];
            while (!stop.load()) {
                int n = os_recv(conns[i].s, buf, sizeof buf);
                if (n == 0) return;
                // A negative result includes the timeout, so the loop just looks at the flag
                // again.
                if (n > 0) bytes[i] += n;
            }
        });
    // The reply must name exactly this number of apps: with 8 apps, anything but "OK 8" counts as
    // a failed request.
    std::string reply = "OK " + std::to_string(apps) + "\n";
    std::string line = "MSG " + payload + "\n";
    long sent = 0, failed = 0;
    std::uint32_t start = os_tick_ms();
    while (os_tick_ms() - start < static_cast<std::uint32_t>(seconds * 1000)) {
        if (line_request(line, reply.c_str())) sent++;
        else failed++;
    }
    // Taken before the wait below, so waiting for late frames does not lower the rate.
    double secs = (os_tick_ms() - start) / 1000.0;
    // Every frame must arrive before the rate counts.
    std::uint32_t wait = os_tick_ms();
    long lowest = 0;
    while (os_tick_ms() - wait < 5000) {
        // The slowest app decides: after 1000 messages each counter must reach 66,000 bytes. After
        // 5 seconds the wait ends and the frames are reported missing.
        lowest = bytes[0];
        for (auto& b : bytes) lowest = b < lowest ? b.load() : lowest;
        if (lowest >= sent * frame_size) break;
        os_sleep_ms(10);
    }
    stop = true;
    // The readers use the sockets in `conns`, so they are joined before those are closed.
    for (auto& t : readers) t.join();
    for (auto& c : conns) c.reset();
    std::printf("fanout %d apps: %.0f messages/s (%.0f frames/s delivered; %ld in %.2f s, "
                "%ld failed, %s)\n",
                apps, sent / secs, sent * apps / secs, sent, secs, failed,
                lowest >= sent * frame_size ? "all frames received" : "FRAMES MISSING");
    return failed == 0 && lowest >= sent * frame_size ? 0 : 1;
}

// Connections that fail are left out, so the printed number can be lower than the one asked for.
// The vector keeps the others open during the sleep.
static int run_hold(int count, int ms) {
    std::vector<socket_handle> conns;
    for (int i = 0; i < count; i++) {
        socket_handle s(os_tcp_socket());
        if (os_connect_loopback(s.s, relay_port, relay_reply_wait_ms)) conns.push_back(std::move(s));
    }
    os_sleep_ms(ms);
    std::printf("hold %d connections for %d ms\n", static_cast<int>(conns.size()), ms);
    return 0;
}

int main(int argc, char** argv) {
    if (!os_net_start()) return 2;
    // Further arguments are ignored, and atoi and atof turn text that is no number into 0.
    if (argc >= 4 && std::strcmp(argv[1], "ping") == 0)
        return run_ping(std::atoi(argv[2]), std::atof(argv[3]));
    if (argc >= 5 && std::strcmp(argv[1], "fanout") == 0)
        return run_fanout(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0)
        return run_hold(std::atoi(argv[2]), std::atoi(argv[3]));
    std::printf("usage: relay_load ping <clients> <seconds> | fanout <apps> <seconds> <origin>"
                " | hold <connections> <ms>\n");
    return 2;
}
