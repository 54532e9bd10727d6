// The relay: one thread, one readiness loop, fixed tables.
//
// Two kinds of peer share the one port: the tool, with one request line per
// connection (answered, then closed), and the browser app over WebSocket
// (relay/websocket.h decodes its bytes; the functions below act on them),
// which stays connected. All state lives in the one relay_state below;
// nothing is allocated per connection or per message.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/network.h"
#include "relay/protocol.h"

inline constexpr int slot_count = 32;
inline constexpr int slot_data_size = 8192;
// At most this many received bytes are held, so a NUL always fits behind them.
inline constexpr int slot_data_max = slot_data_size - 1;
inline constexpr int note_max = 64;
inline constexpr int note_size = 320;
// The longest a line reply may wait for its peer to take it (in the slot's
// queue, or in send_all for the last reply at STOP). A peer whose socket
// buffers are full after that has not read for a long while; it is
// dropped, so that it cannot hold its slot for long.
inline constexpr int relay_send_wait_ms = 500;

// What a socket has not yet taken is queued in its slot, and the loop writes
// it when the socket is writable: a send to an app, and a reply to the tool,
// never waits. An app whose queue cannot take a frame has not read for a
// long while and is dropped. Room for four of the longest frames the relay
// sends, and for the longest reply (every note).
inline constexpr int slot_out_size = 32768;

// One connection. A free slot has sock == os_invalid_socket, is_websocket,
// used, out_used and closing all 0 (relay_main frees every slot first).
struct client_slot {
    os_socket sock;
    std::int32_t is_websocket;  // 1 once the WebSocket handshake succeeded
    std::int32_t used;          // bytes held in data, 0 to slot_data_max
    char data[slot_data_size];
    std::uint32_t accepted_ms;  // os_tick_ms() when the connection was taken
    std::int32_t out_used;      // bytes queued in out, 0 to slot_out_size
    char out[slot_out_size];
    // 1 once the last reply is queued: the slot is closed when its queue is
    // empty, or dropped relay_send_wait_ms after replied_ms (os_tick_ms()
    // then); what the peer sends meanwhile is read and dropped.
    std::int32_t closing;
    std::uint32_t replied_ms;
};

// Any local program can connect, and send the allowed Origin too, so no
// kind of peer may hold every slot: a connection that has not completed its
// request line or HTTP head this long after it came is closed, a new
// connection that finds the table full takes the slot of the oldest one that
// is no app, and apps hold at most app_slot_max slots (a new app takes the
// oldest app's slot). Each such close is logged (count_close).
inline constexpr std::uint32_t request_wait_ms = 2000;
inline constexpr int app_slot_max = 28;

// Connections closed for what they sent, refused, or closed for a limit are
// counted by kind and logged at most once a second per kind, so that a
// flood of them can neither pass unseen nor flood the log. A kind with a
// line of its own logs the first close of a quiet second with that line
// (and its detail); the others of that second, and of each second after it
// while they go on, are logged as a count.
enum class close_kind {
    oversized,     // a request or HTTP head that fills the buffer, a frame too long
    garbage,       // a request line that is no request
    http_request,  // an HTTP request that is no handshake
    origin,        // a handshake from an origin other than the allowed one
    slots_full,    // the oldest connection that is no app gave way to a new one
    apps_full,     // the oldest app gave way to a new one
    request_wait,  // no complete request within request_wait_ms
    queue_full,    // a peer whose queue could not take what was sent to it
    send_wait,     // a reply not taken within relay_send_wait_ms
};
inline constexpr int close_kind_count = 9;
inline constexpr std::uint32_t close_log_interval_ms = 1000;
struct close_tally {
    std::int32_t unlogged = 0;    // closes not yet in the log
    std::int32_t logged = 0;      // 1 once a line was written
    std::uint32_t logged_ms = 0;  // os_tick_ms() of that line
};

// Once the log passes this size it is renamed to "<path>.1", replacing an
// older one, and a new log begun: a page that retries a refused handshake in
// a loop must not grow it without end.
inline constexpr std::int64_t relay_log_limit = 1 << 20;

// The origin built in (SCRIVLANE_ALLOWED_ORIGIN at configure time).
extern const char relay_default_origin[];

// Everything the relay keeps, in one place, fixed in size. The tables have
// no initialisers: they stay untouched zero pages in every process that
// never runs the relay (every command), and relay_main frees the slots.
struct relay_state {
    client_slot slots[slot_count];
    // Human-save notes, oldest first; each NUL-terminated, at most 319 bytes.
    char notes[note_max][note_size];
    std::int32_t note_count = 0;
    // The open log, or none.
    os_file log_file;
    // Its path; empty when none was opened with relay_log_open (the tests and
    // the fuzz target may set log_file alone), and such a log is never renamed.
    std::string log_path;
    // The size past which the log is renamed next: relay_log_limit, or more
    // when a rename failed (another program holds the file), so that the next
    // attempt waits until the log has grown by as much again instead of
    // coming at every line.
    std::int64_t log_rename_at = relay_log_limit;
    // By close_kind.
    close_tally closes[close_kind_count];
    // The one origin from which the app is accepted, compared byte for byte:
    // set by relay_main to SCRIVLANE_ALLOWED_ORIGIN from the environment when
    // set and not empty, else to relay_default_origin.
    std::string allowed_origin;
};

// The relay of this process.
extern relay_state relay;

// Runs the relay until a STOP request; always returns 0.
int relay_main();

// The slot has just received bytes (already added to `used`). Returns 1 when
// a STOP request was handled and the relay must end, else 0. May close the
// slot.
int slot_on_input(client_slot* slot);

// What the loop does with one receive result `n` on an in-use slot, the bytes
// (if any) already stored behind the old `used`: n > 0 adds them and hands the
// slot to slot_on_input, closing it when its buffer is full without a
// complete request; n <= 0 (peer closed, error) logs an app's disconnection
// and closes the slot. Returns 1 when the relay must end.
int slot_received(client_slot* slot, int n);

// Closes the socket and frees the slot.
void slot_close(client_slot* slot);

// The slot for a connection accepted at `now`: the free one with the lowest
// index, else the one of the oldest connection that is no app, closed first.
// Null only when every slot is an app's, which app_slot_max rules out.
client_slot* slot_for_new_connection(std::uint32_t now);

// Takes `sock` into a slot got from slot_for_new_connection.
void slot_take(client_slot* slot, os_socket sock, std::uint32_t now);

// Closes each connection that is no app and came request_wait_ms or more
// before `now`, and drops each whose last reply was queued
// relay_send_wait_ms or more before `now` and is not yet taken. Returns the
// milliseconds until the next one is due, or -1 when none waits.
int expire_requests(std::uint32_t now);

// Called before a handshake makes `slot` an app: when app_slot_max apps are
// connected, closes the oldest of them.
void make_room_for_app(client_slot* slot);

// Counts a close of the kind at `now`. When no line of its kind came within
// close_log_interval_ms before, one is written at once: the kind's own line
// with `detail` (bytes a peer may have sent: escaped, see escape_peer_text)
// when none is counted yet, else the count; otherwise it waits in the count.
void count_close(close_kind kind, std::uint32_t now, const char* detail = "");

// Logs the counts whose interval is over at `now`. Returns the milliseconds
// until the next is due, or -1 when none waits.
int log_close_counts(std::uint32_t now);

// Hands `len` bytes to the slot's peer without waiting: what its socket
// does not take now is queued behind what is queued already. 1 when they
// were sent or queued (also when the socket reports an error, which the
// next receive finds); 0 when they did not fit in the queue, and the slot
// was dropped (logged, closed).
[[nodiscard]] int slot_send(client_slot* slot, const char* bytes, std::int32_t len);

// Sends what the slot's socket takes now of its queue; the loop calls it
// when the socket is writable. An error empties the queue: those bytes can
// never go, and the next receive finds the error and closes the slot. A
// closing slot whose queue is then empty is closed.
void slot_flush(client_slot* slot);

// Closes the slot once its last reply, handed to slot_send, is taken: at
// once when the socket took it all, else when the loop has sent the rest
// (or drops it when that takes longer than relay_send_wait_ms). The slot is
// left alone when slot_send already closed it.
void slot_close_after_reply(client_slot* slot);

// Sends all bytes within relay_send_wait_ms; nothing for len <= 0. 1 when
// all were sent; 0 when the peer did not take them in time, and the caller
// then drops the peer (drop_slot); -1 on an error, which the caller leaves to
// the next receive to find. Only the reply to STOP waits so: the relay ends
// behind it, so it holds up no one, and its queue would never be sent.
[[nodiscard]] int send_all(os_socket sock, const char* bytes, std::int32_t len);

// Logs that the slot's peer did not take its reply in time, and closes the slot.
void drop_slot(client_slot* slot);

// Queues a note when the app's text is a human-save text; logs it in any case.
// Both hold the text as escape_peer_text gives it.
void note_human_message(const char* text);

// Copies the NUL-terminated text escaped as escape_relay_char says
// (relay/protocol.h), so that no peer can put a control byte into a note or
// the log. At most `cap` bytes and a NUL go to `out_buf`; the copy stops
// before an escape or a character that would not fit whole. Returns the
// bytes copied.
std::size_t escape_peer_text(const char* text, char* out_buf, std::size_t cap);

// The app's side of a slot (the WebSocket codec, relay/websocket.h, reads and
// frames; these act). ws_handshake answers the slot's complete request head:
// the slot becomes an app connection, or is closed after the refusal.
void ws_handshake(client_slot* slot);
// Handles every complete frame buffered in an app connection's slot, in
// order; removes them from the buffer. May close the slot.
void ws_process_frames(client_slot* slot);
// One unfragmented, unmasked frame (payload length at most 65535) to the
// app in `slot`, through slot_send: 1 when it was handed over, 0 when it did
// not fit in the queue and the app was dropped.
[[nodiscard]] int ws_send_frame(client_slot* slot, unsigned char opcode, const char* payload,
                                std::int32_t len);

// Opens the log at `path` for appending (text mode on Windows) and keeps it
// in relay.log_file. 1 when it opened.
int relay_log_open(const std::string& path);

// One log line "<local time> <message> <detail>", flushed; detail may be null.
// When the log has passed relay_log_limit, renames it first.
void relay_log(const char* message, const char* detail);
// The same with `detail` (bytes a peer sent, NUL-terminated, at most
// slot_data_max bytes) escaped by escape_peer_text.
void relay_log_peer(const char* message, const char* detail);
