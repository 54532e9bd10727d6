// The tool's side of the relay: one-line requests over short TCP connections
// to 127.0.0.1:relay_port, starting the relay when none answers, opening the
// browser app's link, and fetching the human-save notes the relay holds.
//
// Nothing here prints or ends a command: what happened is returned, and the
// front end says it.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "relay/protocol.h"

// The longest the relay requests of one command take, all together, so that
// no program on the port can hang the tool: not one that never accepts (its
// backlog full), never reads, or never closes its side, nor a flood that
// makes each request slow. It bounds whole exchanges, not each call: a peer
// that trickles bytes is cut off too. The waits for a relay the command has
// just started and for the app window are apart from it.
inline constexpr int relay_reply_wait_ms = 5000;

// What is left of one command's time for relay requests: each request may
// take what is left and takes off what it spent.
struct relay_budget {
    int left_ms = relay_reply_wait_ms;
};

// Sends `request` and a line feed on a connection of its own and reads the
// reply until the peer closes, `size - 1` bytes have come, or the budget
// (a fresh one of relay_reply_wait_ms when none is given) is spent, counted
// from the start of the connect. On success (a connection was made) returns
// 1 with the reply, possibly empty, NUL-terminated in `reply`. Returns 0 when
// no socket could be created or the connection failed or was not made in
// time, also at once when the budget is already spent; `reply` is then left
// as it was. `size` is at least 1.
[[nodiscard]] int relay_request(const char* request, char* reply, int size,
                                relay_budget* budget = nullptr);

enum class relay_start {
    running,      // a relay answered "PING"
    started,      // none did; this executable was started as the relay
    not_started,  // none did, and its process could not be created: the
                  // front end warns that the app will not be notified
};

// Makes sure a relay answers: when "PING" (within the budget) reaches
// nobody, starts this executable as the relay, waits up to 3000 ms for it
// (apart from the budget), and then opens the app link unless
// SCRIVLANE_NO_LINK has a non-empty value.
[[nodiscard]] relay_start ensure_relay(relay_budget* budget = nullptr);

// Opens "web+scrivlane:connect", and when an app window takes the foreground
// within 3000 ms, gives the foreground back to the window that had it.
void open_app_link();

// 1 when the window's title begins with the nine UTF-16 units "Scrivlane"
// (letter case counts), else 0; 0 for no window.
int is_app_window(os_window window);

// Fetches the relay's queued human-save notes (the relay empties its queue
// as it answers): each non-empty line of the reply, in order, escaped as
// escape_relay_text says (the relay's own notes pass unchanged; whatever
// else answers on the port cannot reach the terminal raw). Lines end at line
// feeds only (a carriage return stays in its line, escaped), the reply ends
// at its first NUL, and a last line without its line feed counts like the
// others. None when no relay answered within the budget.
std::vector<std::string> fetch_alerts(relay_budget* budget = nullptr);
