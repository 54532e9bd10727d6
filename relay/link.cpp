#include "relay/link.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/network.h"
#include "platform/process.h"

namespace {

constexpr int reply_size = 64;                 // PING and the like
constexpr int human_reply_size = 24576;        // more than the relay's fullest queue
constexpr std::uint32_t relay_start_wait_ms = 3000;
constexpr int relay_start_poll_ms = 20;
constexpr std::uint32_t app_window_wait_ms = 3000;
constexpr int app_window_poll_ms = 5;
constexpr char app_link[] = "web+scrivlane:connect";
constexpr char16_t app_title_prefix[] = u"Scrivlane";
constexpr std::size_t app_title_prefix_len = 9;

// Unsigned 32-bit difference: correct across a wrap of the tick counter.
std::uint32_t elapsed_since(std::uint32_t start) {
    return static_cast<std::uint32_t>(os_tick_ms() - start);
}

// Process lifetime, off the stack: too large for a frame we do not need.
char human_reply[human_reply_size];

// What is left of a bound of `bound_ms` from `start`; 0 once it is spent.
int time_left(std::uint32_t start, int bound_ms) {
    std::uint32_t spent = elapsed_since(start);
    std::uint32_t bound = static_cast<std::uint32_t>(bound_ms);
    return spent >= bound ? 0 : static_cast<int>(bound - spent);
}

// One exchange, from the connect to the end of the reply, within `bound_ms`.
int exchange(const char* request, char* reply, int size, int bound_ms) {
    std::uint32_t start = os_tick_ms();
    socket_handle sock(os_tcp_socket());
    if (!sock) return 0;
    os_set_nodelay(sock.s);
    if (!os_connect_loopback(sock.s, relay_port, time_left(start, bound_ms))) return 0;

    // Request and terminator in two sends; with no-delay neither waits.
    (void)os_send_within(sock.s, request, static_cast<int>(std::strlen(request)),
                         time_left(start, bound_ms));
    (void)os_send_within(sock.s, "\n", 1, time_left(start, bound_ms));

    int pos = 0;
    while (pos < size - 1) {
        int left = time_left(start, bound_ms);
        if (left == 0) break;
        // Never 0: a zero time-out would mean no time-out at all.
        os_set_recv_timeout(sock.s, left);
        int n = os_recv(sock.s, reply + pos, size - 1 - pos);
        if (n <= 0) break;
        pos += n;
    }
    reply[pos] = '\0';
    return 1;
}

}  // namespace

int relay_request(const char* request, char* reply, int size, relay_budget* budget) {
    if (!budget) return exchange(request, reply, size, relay_reply_wait_ms);
    if (budget->left_ms <= 0) return 0;
    std::uint32_t start = os_tick_ms();
    int made = exchange(request, reply, size, budget->left_ms);
    std::uint32_t spent = elapsed_since(start);
    std::uint32_t left = static_cast<std::uint32_t>(budget->left_ms);
    budget->left_ms = spent >= left ? 0 : static_cast<int>(left - spent);
    return made;
}

relay_start ensure_relay(relay_budget* budget) {
    char reply[reply_size];
    if (relay_request(request_ping, reply, sizeof reply, budget)) return relay_start::running;

    if (!os_start_self("relay")) return relay_start::not_started;

    // The limit is tested before each attempt; an attempt under way finishes.
    // These attempts are the start's own wait, not the command's budget.
    std::uint32_t start = os_tick_ms();
    while (elapsed_since(start) < relay_start_wait_ms) {
        if (relay_request(request_ping, reply, sizeof reply)) break;
        os_sleep_ms(relay_start_poll_ms);
    }

    // Any non-empty value suppresses the link, "0" included.
    if (os_getenv("SCRIVLANE_NO_LINK").empty()) open_app_link();
    return relay_start::started;
}

void open_app_link() {
    os_window remembered = os_foreground_window();
    std::uint32_t start = os_tick_ms();
    os_open_link(app_link);

    if (remembered == 0 || is_app_window(remembered)) return;
    if (elapsed_since(start) >= app_window_wait_ms) return;
    for (;;) {
        os_window now = os_foreground_window();
        if (now != remembered && is_app_window(now)) {
            os_give_foreground(remembered, now);
            return;
        }
        os_sleep_ms(app_window_poll_ms);
        if (elapsed_since(start) >= app_window_wait_ms) return;
    }
}

int is_app_window(os_window window) {
    if (window == 0) return 0;
    std::u16string title = os_window_title(window);
    if (title.size() < app_title_prefix_len) return 0;
    return title.compare(0, app_title_prefix_len, app_title_prefix) == 0 ? 1 : 0;
}

std::vector<std::string> fetch_alerts(relay_budget* budget) {
    std::vector<std::string> lines;
    if (!relay_request(request_human, human_reply, sizeof human_reply, budget)) return lines;
    const char* line = human_reply;
    while (*line) {
        const char* end = std::strchr(line, '\n');
        std::size_t len = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
        if (len) {
            lines.emplace_back();
            escape_relay_text(std::string_view(line, len), &lines.back());
        }
        if (!end) break;
        line = end + 1;
    }
    return lines;
}
