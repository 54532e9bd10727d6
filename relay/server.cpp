// The relay process: its loop, connection slots, line protocol, notes and log.
//
// Layout: the state; send, queue and close; slots for new connections;
// closes for bad input; the log; notes; the app's connections; the line
// protocol (slot_on_input); the loop (relay_main).
#include "relay/server.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/base.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "relay/websocket.h"

const char relay_default_origin[] = SCRIVLANE_ALLOWED_ORIGIN_DEFAULT;
relay_state relay;

static constexpr std::size_t human_prefix_len = sizeof human_saved_prefix - 1;  // 12

// ---- Sending and closing ---------------------------------------------------

int send_all(os_socket sock, const char* bytes, std::int32_t len) {
    if (len <= 0) return 1;
    return os_send_within(sock, bytes, len, relay_send_wait_ms);
}

void drop_slot(client_slot* slot) {
    count_close(close_kind::send_wait, os_tick_ms(), slot->is_websocket ? "app" : "request");
    slot_close(slot);
}

int slot_send(client_slot* slot, const char* bytes, std::int32_t len) {
    if (len <= 0) return 1;
    if (slot->out_used == 0) {
        int n = os_send_now(slot->sock, bytes, len);
        if (n < 0) return 1;  // the next receive finds the error
        bytes += n;
        len -= n;
        if (len == 0) return 1;
    }
    if (len > slot_out_size - slot->out_used) {
        count_close(close_kind::queue_full, os_tick_ms(), slot->is_websocket ? "app" : "request");
        slot_close(slot);
        return 0;
    }
    std::memcpy(slot->out + slot->out_used, bytes, static_cast<std::size_t>(len));
    slot->out_used += len;
    return 1;
}

void slot_flush(client_slot* slot) {
    if (slot->out_used > 0) {
        int n = os_send_now(slot->sock, slot->out, slot->out_used);
        if (n < 0) n = slot->out_used;
        std::memmove(slot->out, slot->out + n, static_cast<std::size_t>(slot->out_used - n));
        slot->out_used -= n;
    }
    if (slot->closing && slot->out_used == 0) slot_close(slot);
}

void slot_close_after_reply(client_slot* slot) {
    if (slot->sock == os_invalid_socket) return;  // dropped: its queue was full
    if (slot->out_used == 0) {
        slot_close(slot);
        return;
    }
    slot->closing = 1;
    slot->replied_ms = os_tick_ms();
    slot->used = 0;
}

void slot_close(client_slot* slot) {
    os_close_socket(slot->sock);
    slot->sock = os_invalid_socket;
    slot->is_websocket = 0;
    slot->used = 0;
    slot->out_used = 0;
    slot->closing = 0;
}

// ---- Slots for new connections ---------------------------------------------

static bool in_use(const client_slot& c) { return c.sock != os_invalid_socket; }

// The oldest slot in use whose is_websocket is `apps`, or null.
static client_slot* oldest(std::int32_t apps, std::uint32_t now) {
    client_slot* found = nullptr;
    for (client_slot& c : relay.slots) {
        if (!in_use(c) || c.is_websocket != apps) continue;
        if (!found || now - c.accepted_ms > now - found->accepted_ms) found = &c;
    }
    return found;
}

client_slot* slot_for_new_connection(std::uint32_t now) {
    for (client_slot& c : relay.slots)
        if (!in_use(c)) return &c;
    // A slot whose reply waits in its queue may be the one: its peer is not
    // reading, and it would go within relay_send_wait_ms anyway.
    client_slot* victim = oldest(0, now);
    if (victim) {
        count_close(close_kind::slots_full, now);
        slot_close(victim);
    }
    return victim;
}

void slot_take(client_slot* slot, os_socket sock, std::uint32_t now) {
    slot->sock = sock;
    slot->is_websocket = 0;
    slot->used = 0;
    slot->out_used = 0;
    slot->closing = 0;
    slot->accepted_ms = now;
}

// The log says the wait in whole seconds.
static_assert(request_wait_ms % 1000 == 0);

int expire_requests(std::uint32_t now) {
    int next = -1;
    for (client_slot& c : relay.slots) {
        if (!in_use(c) || c.is_websocket) continue;
        std::uint32_t since = c.closing ? c.replied_ms : c.accepted_ms;
        std::uint32_t wait = c.closing ? relay_send_wait_ms : request_wait_ms;
        std::uint32_t age = now - since;
        if (age >= wait) {
            if (c.closing) {
                drop_slot(&c);
            } else {
                count_close(close_kind::request_wait, now);
                slot_close(&c);
            }
            continue;
        }
        int left = static_cast<int>(wait - age);
        if (next < 0 || left < next) next = left;
    }
    return next;
}

void make_room_for_app(client_slot* slot) {
    int apps = 0;
    for (client_slot& c : relay.slots)
        if (in_use(c) && c.is_websocket && &c != slot) apps++;
    if (apps < app_slot_max) return;
    std::uint32_t now = os_tick_ms();
    client_slot* victim = oldest(1, now);
    if (!victim) return;
    count_close(close_kind::apps_full, now);
    slot_close(victim);
}

// ---- Counted closes --------------------------------------------------------

// By close_kind: the line of one close (none: the count says it from the
// first) and the line of a count, each with the kind's limit in place of a
// "%d" it holds.
static const struct {
    const char* one;
    const char* count;
    int limit;
} close_lines[close_kind_count] = {
    {nullptr, "connections closed for oversized input:", 0},
    {nullptr, "connections closed for garbage:", 0},
    {"refused HTTP request:", "more refused HTTP requests:", 0},
    {"refused browser connection, origin:", "more refused browser connections:", 0},
    {"all %d slots in use, oldest connection that is no app closed",
     "more connections closed, all %d slots in use:", slot_count},
    {"%d apps connected, oldest app closed", "more apps closed, %d apps connected:",
     app_slot_max},
    {"no complete request within %d s, connection closed",
     "more connections closed, no complete request within %d s:",
     static_cast<int>(request_wait_ms / 1000)},
    {"queue full, connection dropped:", "more connections dropped, queue full:", 0},
    {"send timed out, connection dropped:", "more connections dropped, send timed out:", 0},
};

// The kind's text `format` (its one or count) with its limit.
static void close_line(close_kind kind, const char* format, char out[96]) {
    std::snprintf(out, 96, format, close_lines[static_cast<int>(kind)].limit);
}

static void log_close_count(close_tally* t, close_kind kind, std::uint32_t now) {
    char count[16];
    std::snprintf(count, sizeof count, "%d", static_cast<int>(t->unlogged));
    char line[96];
    close_line(kind, close_lines[static_cast<int>(kind)].count, line);
    relay_log(line, count);
    t->unlogged = 0;
    t->logged = 1;
    t->logged_ms = now;
}

void count_close(close_kind kind, std::uint32_t now, const char* detail) {
    close_tally* t = &relay.closes[static_cast<int>(kind)];
    bool quiet = !t->logged || now - t->logged_ms >= close_log_interval_ms;
    const char* one = close_lines[static_cast<int>(kind)].one;
    if (quiet && one && t->unlogged == 0) {
        char line[96];
        close_line(kind, one, line);
        relay_log_peer(line, detail ? detail : "");
        t->logged = 1;
        t->logged_ms = now;
        return;
    }
    t->unlogged++;
    if (quiet) log_close_count(t, kind, now);
}

int log_close_counts(std::uint32_t now) {
    int next = -1;
    for (int k = 0; k < close_kind_count; k++) {
        close_tally* t = &relay.closes[k];
        if (t->unlogged == 0) continue;
        std::uint32_t age = now - t->logged_ms;
        if (age >= close_log_interval_ms) {
            log_close_count(t, static_cast<close_kind>(k), now);
            continue;
        }
        int left = static_cast<int>(close_log_interval_ms - age);
        if (next < 0 || left < next) next = left;
    }
    return next;
}

// ---- Log -------------------------------------------------------------------

#ifdef _WIN32
// Text mode: each line feed is stored as CR LF.
static const char log_mode[] = "at";
#else
static const char log_mode[] = "a";
#endif

int relay_log_open(const std::string& path) {
    relay.log_path = path;
    relay.log_rename_at = relay_log_limit;
    relay.log_file = os_file(os_fopen(path.c_str(), log_mode));
    return relay.log_file ? 1 : 0;
}

static void rename_log_when_full() {
    if (relay.log_path.empty()) return;
    std::int64_t size = os_file_size(relay.log_file.f);
    if (size <= relay.log_rename_at) return;
    relay.log_file.reset();
    std::string older = relay.log_path + ".1";
    bool renamed = os_replace_file(relay.log_path.c_str(), older.c_str());
    relay.log_rename_at = renamed ? relay_log_limit : size + relay_log_limit;
    relay.log_file = os_file(os_fopen(relay.log_path.c_str(), log_mode));
}

void relay_log(const char* message, const char* detail) {
    if (!relay.log_file) return;
    rename_log_when_full();
    if (!relay.log_file) return;
    os_local_time t = os_local_now();
    std::fprintf(relay.log_file.f, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %s\n", t.year,
                 t.month, t.day, t.hour, t.minute, t.second, t.millisecond, message,
                 detail ? detail : "");
    std::fflush(relay.log_file.f);
}

void relay_log_peer(const char* message, const char* detail) {
    // At most 4 bytes for each byte of a request line; one buffer, as the
    // relay has one thread.
    static char escaped[4 * slot_data_max + 1];
    (void)escape_peer_text(detail, escaped, sizeof escaped - 1);
    relay_log(message, escaped);
}

// ---- Notes -----------------------------------------------------------------

std::size_t escape_peer_text(const char* text, char* out_buf, std::size_t cap) {
    std::string_view t(text);
    std::size_t n = 0;
    char form[relay_escape_max];
    for (std::size_t at = 0; at < t.size();) {
        std::size_t k = escape_relay_char(t, &at, form);
        if (n + k > cap) break;  // never half an escape or a character
        std::memcpy(out_buf + n, form, k);
        n += k;
    }
    out_buf[n] = '\0';
    return n;
}

// The longest text from the app that is read; the rest of its frame is
// consumed unread.
static constexpr std::int32_t ws_text_max = 1023;

void note_human_message(const char* raw) {
    // At most 4 bytes for each of an app text's bytes.
    char text[4 * ws_text_max + 1];
    (void)escape_peer_text(raw, text, sizeof text - 1);
    if (std::strncmp(raw, human_saved_prefix, human_prefix_len) == 0) {
        os_local_time t = os_local_now();
        if (relay.note_count >= note_max) {
            std::memmove(relay.notes[0], relay.notes[1], sizeof relay.notes - note_size);
            relay.note_count = note_max - 1;
        }
        char* note = relay.notes[relay.note_count];
        // The text is cut to what fits behind "human saved " between whole
        // escapes; of the whole note the first 319 bytes are kept.
        static constexpr std::size_t lead = sizeof "human saved " - 1;
        static_assert(std::string_view(human_note_format).starts_with("human saved %s"));
        char size_text[note_size - lead];
        (void)escape_peer_text(raw + human_prefix_len, size_text, sizeof size_text - 1);
        char whole[note_size + 32];
        int n = std::snprintf(whole, sizeof whole, human_note_format, size_text, t.hour,
                              t.minute, t.second);
        std::size_t keep = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (keep > note_size - 1) keep = note_size - 1;
        std::memcpy(note, whole, keep);
        note[keep] = '\0';
        relay.note_count++;
    }
    relay_log("from app:", text);
}

// ---- The app's connections ---------------------------------------------------

void ws_handshake(client_slot* slot) {
    ws_handshake_answer a = ws_answer_handshake(slot->data, relay.allowed_origin);
    switch (a.verdict) {
    case ws_verdict::drop: slot_close(slot); return;
    case ws_verdict::accept:
        if (!slot_send(slot, a.response, a.len)) return;
        make_room_for_app(slot);
        // Bytes behind the request head are dropped with the head.
        slot->is_websocket = 1;
        slot->used = 0;
        relay_log("app connected", "");
        return;
    case ws_verdict::forbid:
        count_close(close_kind::origin, os_tick_ms(), a.has_origin ? a.origin : "(none)");
        if (slot_send(slot, a.response, a.len)) slot_close_after_reply(slot);
        return;
    }
}

void ws_process_frames(client_slot* slot) {
    for (;;) {
        ws_frame f = ws_next_frame(slot->data, slot->used);
        if (f.status == ws_frame_status::need_more) return;
        if (f.status == ws_frame_status::bad) {
            count_close(close_kind::oversized, os_tick_ms());
            slot_close(slot);
            return;
        }
        switch (f.opcode) {
        case 0x1: {
            char text[ws_text_max + 1];
            std::int32_t n = f.len < ws_text_max ? f.len : ws_text_max;
            std::memcpy(text, f.payload, static_cast<std::size_t>(n));
            text[n] = '\0';
            note_human_message(text);
            break;
        }
        case 0x8:
            relay_log("app closed", "");
            slot_close(slot);
            return;
        case 0x9:
            if (!ws_send_frame(slot, 0xA, f.payload, f.len)) return;
            break;
        default:  // continuation, binary, pong, reserved: dropped
            break;
        }
        std::memmove(slot->data, slot->data + f.size, static_cast<std::size_t>(slot->used - f.size));
        slot->used -= f.size;
    }
}

int ws_send_frame(client_slot* slot, unsigned char opcode, const char* payload,
                  std::int32_t len) {
    char header[4];
    if (!slot_send(slot, header, ws_frame_header(opcode, len, header))) return 0;
    return slot_send(slot, payload, len);
}

// ---- Line protocol ---------------------------------------------------------

// A byte of an HTTP token (method or header name).
static bool is_token_byte(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "<token> <target> HTTP/<digit>.<digit>", the target without blanks.
static bool is_http_request_line(const char* line) {
    const char* p = line;
    while (is_token_byte(static_cast<unsigned char>(*p))) p++;
    if (p == line || *p != ' ') return false;
    const char* target = ++p;
    while (*p && *p != ' ') p++;
    if (p == target || *p != ' ') return false;
    p++;
    return std::strncmp(p, "HTTP/", 5) == 0 && p[5] >= '0' && p[5] <= '9' && p[6] == '.' &&
           p[7] >= '0' && p[7] <= '9' && p[8] == '\0';
}

// Whether the text starts with a header line's "<token>:".
static bool begins_with_http_header(const char* text) {
    const char* p = text;
    while (is_token_byte(static_cast<unsigned char>(*p))) p++;
    return p != text && *p == ':';
}

int slot_on_input(client_slot* slot) {
    if (slot->is_websocket) {
        ws_process_frames(slot);
        return 0;
    }
    slot->data[slot->used] = '\0';
    char* text = slot->data;
    if (std::strncmp(text, "GET ", 4) == 0) {
        // An incomplete head waits for more bytes.
        if (std::strstr(text, "\r\n\r\n")) ws_handshake(slot);
        return 0;
    }
    // strchr stops at the first NUL: a line feed behind one is never found.
    char* lf = std::strchr(text, '\n');
    if (!lf) return 0;
    *lf = '\0';
    if (lf > text && lf[-1] == '\r') lf[-1] = '\0';

    // A browser page can reach this port too, with a method of its own
    // choosing ("MSG /x HTTP/1.1") and headers behind it; such a request must
    // never pass for a tool's. No tool request looks like either form.
    //
    // Replies go through the slot's queue, so a peer that does not read
    // holds up no one; the slot is closed once its reply is taken.
    if (is_http_request_line(text) || begins_with_http_header(lf + 1)) {
        count_close(close_kind::http_request, os_tick_ms(), text);
        slot_close(slot);
    } else if (std::strcmp(text, request_ping) == 0) {
        if (slot_send(slot, reply_pong, sizeof reply_pong - 1)) slot_close_after_reply(slot);
    } else if (std::strncmp(text, request_msg, sizeof request_msg - 1) == 0) {
        const char* payload = text + (sizeof request_msg - 1);
        std::int32_t len = static_cast<std::int32_t>(std::strlen(payload));
        int reached = 0;
        for (client_slot& app : relay.slots) {
            if (app.sock == os_invalid_socket || app.is_websocket != 1) continue;
            // Counted when sent or queued; an app whose queue is full is
            // dropped and not counted.
            if (ws_send_frame(&app, 0x1, payload, len)) reached++;
        }
        char reply[32];
        int n = std::snprintf(reply, sizeof reply, "OK %d\n", reached);
        if (slot_send(slot, reply, n)) slot_close_after_reply(slot);
        relay_log_peer("to app:", payload);
    } else if (std::strcmp(text, request_human) == 0) {
        // Every note and its line feed, built in the slot's queue (empty, as
        // nothing went to this peer before) and sent as one piece. The notes
        // leave the relay's queue even when they never reach the peer.
        static_assert(note_max * note_size <= slot_out_size, "every note fits in a reply");
        for (int i = 0; i < relay.note_count; i++) {
            std::size_t len = std::strlen(relay.notes[i]);
            std::memcpy(slot->out + slot->out_used, relay.notes[i], len);
            slot->out_used += static_cast<std::int32_t>(len);
            slot->out[slot->out_used++] = '\n';
        }
        relay.note_count = 0;
        slot_flush(slot);
        slot_close_after_reply(slot);
    } else if (std::strcmp(text, request_stop) == 0) {
        int sent = send_all(slot->sock, reply_bye, sizeof reply_bye - 1);
        relay_log("stop-session", "");
        if (sent == 0) drop_slot(slot);
        else slot_close(slot);
        return 1;
    } else {
        count_close(close_kind::garbage, os_tick_ms());
        slot_close(slot);
    }
    return 0;
}

int slot_received(client_slot* slot, int n) {
    if (slot->closing) {
        // Its request is answered: what follows is dropped, and a peer that
        // has gone takes its reply with it.
        if (n <= 0) slot_close(slot);
        return 0;
    }
    if (n <= 0) {
        if (slot->is_websocket) relay_log("app disconnected", "");
        slot_close(slot);
        return 0;
    }
    slot->used += n;
    if (slot_on_input(slot)) return 1;
    if (slot->sock != os_invalid_socket && slot->used >= slot_data_max) {
        count_close(close_kind::oversized, os_tick_ms());
        slot_close(slot);
    }
    return 0;
}

// ---- The loop --------------------------------------------------------------

static void open_log() {
    std::string dir = data_dir("logs");
    if (dir.empty()) return;
    (void)relay_log_open(dir + os_path_separator() + "relay.log");
}

static void close_everything(os_socket listener) {
    // Every close is in the log, also those of the last second.
    for (int k = 0; k < close_kind_count; k++) {
        close_tally* t = &relay.closes[k];
        if (t->unlogged) log_close_count(t, static_cast<close_kind>(k), os_tick_ms());
    }
    os_close_socket(listener);
    for (client_slot& s : relay.slots)
        if (s.sock != os_invalid_socket) slot_close(&s);
}

int relay_main() {
    open_log();
    std::string origin = os_getenv("SCRIVLANE_ALLOWED_ORIGIN");
    relay.allowed_origin = origin.empty() ? std::string(relay_default_origin) : origin;
    for (client_slot& s : relay.slots) {
        s.sock = os_invalid_socket;
        s.is_websocket = 0;
        s.used = 0;
        s.accepted_ms = 0;
        s.out_used = 0;
        s.closing = 0;
        s.replied_ms = 0;
    }

    os_socket listener = os_tcp_socket();
    os_clear_last_error();
    if (!os_listen_loopback(listener, relay_port, 16)) {
        // The OS's reason, since "in use" is only the likely one.
        const std::string why = os_error_text(os_last_error());
        os_close_socket(listener);
        relay_log("not started: port 47615 in use (relay already running?)", why.c_str());
        return 0;
    }
    relay_log("relay started on 127.0.0.1:47615", "");

    // Entry 0 is the listener; entry 1 + k is the k-th slot in use this pass.
    os_socket socks[1 + slot_count];
    int slot_of[1 + slot_count];
    unsigned char want_write[1 + slot_count];
    unsigned char ready[1 + slot_count];
    for (;;) {
        // Those due now are closed (or logged) before the set is built; the
        // wait ends in time for the next one due.
        std::uint32_t tick = os_tick_ms();
        int wait_ms = expire_requests(tick);
        int log_ms = log_close_counts(tick);
        if (log_ms >= 0 && (wait_ms < 0 || log_ms < wait_ms)) wait_ms = log_ms;
        int count = 0;
        want_write[count] = 0;
        socks[count++] = listener;
        for (int i = 0; i < slot_count; i++) {
            if (relay.slots[i].sock == os_invalid_socket) continue;
            slot_of[count] = i;
            want_write[count] = relay.slots[i].out_used > 0 ? 1 : 0;
            socks[count++] = relay.slots[i].sock;
        }
        int woken = os_wait_ready(socks, want_write, count, ready, wait_ms);
        if (woken < 0) return 0;
        if (woken == 0) continue;

        if (ready[0] & os_ready_read) {
            os_socket s = os_accept(listener);
            if (s != os_invalid_socket) {
                os_set_nodelay(s);
                std::uint32_t now = os_tick_ms();
                client_slot* slot = slot_for_new_connection(now);
                if (slot) slot_take(slot, s, now);
                else os_close_socket(s);
            }
        }

        // Slots taken by this pass's accept were not in the set: not served
        // yet. Each slot's queue goes out before its input is read.
        for (int k = 1; k < count; k++) {
            if (!ready[k]) continue;
            client_slot* slot = &relay.slots[slot_of[k]];
            if (slot->sock != socks[k]) continue;  // closed earlier in this pass
            if (ready[k] & os_ready_write) slot_flush(slot);
            if (!(ready[k] & os_ready_read) || slot->sock != socks[k]) continue;
            int n = os_recv(slot->sock, slot->data + slot->used, slot_data_max - slot->used);
            if (slot_received(slot, n)) {
                close_everything(listener);
                return 0;
            }
        }
    }
}
