// The relay's words, shared by the tool's side (relay/link), the relay
// (relay/server) and the operations that send the agent-saved request.
//
// The tool sends one request line per connection; the relay answers and
// closes. The browser app speaks WebSocket on the same port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Address on which the relay listens and the tool connects: 127.0.0.1:relay_port.
inline constexpr unsigned short relay_port = 47615;

// Requests and their replies (each reply line ends in a line feed).
inline constexpr char request_ping[] = "PING";      // "PONG"
inline constexpr char request_human[] = "HUMAN?";   // the queued notes, one a line; the queue empties
inline constexpr char request_stop[] = "STOP";      // "BYE", and the relay ends
inline constexpr char request_msg[] = "MSG ";       // + text: "OK <apps reached>"
inline constexpr char reply_pong[] = "PONG\n";
inline constexpr char reply_bye[] = "BYE\n";

// The app's text when the person saved: the prefix, then the saved size.
inline constexpr char human_saved_prefix[] = "human-saved ";
// The note the relay keeps for it: the size as the app sent it, then the
// relay's local time (hours, minutes, seconds).
inline constexpr char human_note_format[] = "human saved %s bytes at %02d:%02d:%02d";

// The agent-saved request: "MSG web+scrivlane:agent-saved?file=%s&v=%s&t=%lld"
// with the file field below, the new version and the Unix time in ms.
//
// The file name as the notice carries it: at most its first
// agent_saved_name_max bytes (a character cut there loses its other bytes),
// each byte but A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
inline constexpr std::size_t agent_saved_name_max = 120;
// Writes into `out` (room for 3 * agent_saved_name_max + 1 bytes) with a NUL;
// returns the length.
std::size_t agent_saved_file_field(const char* name, char* out);

// The whole request, NUL-terminated into `out` of agent_saved_request_size bytes.
inline constexpr std::size_t agent_saved_request_size = 512;
void format_agent_saved(const char* name, const char* version, std::int64_t unix_ms,
                        char out[agent_saved_request_size]);

// Text that came over the port, made fit to print or log as part of one
// line: whatever sent it (an app, or any program that took the port first)
// can then neither move a terminal's cursor, ring its bell nor start a line,
// not even for a reader that splits lines on Unicode's separators.
//   line feed, carriage return, tab      "\n", "\r", "\t"
//   the other bytes below 0x20, DEL      "\xHH" (upper-case digits)
//   C1 controls U+0080 to U+009F,        "\u0085" and the like (upper-case
//   U+2028, U+2029                       digits)
//   a byte of no well-formed UTF-8       "\xHH"
//   character
// Everything else stands as it is, the backslash too: text escaped so once
// passes a second time unchanged.
//
// The longest form one character takes.
inline constexpr std::size_t relay_escape_max = 6;
// The character at text[*at] (at < text.size()): its form into `out`, *at
// moved past it; returns the form's length.
std::size_t escape_relay_char(std::string_view text, std::size_t* at,
                              char out[relay_escape_max]);
// The whole text so escaped, appended to `out`.
void escape_relay_text(std::string_view text, std::string* out);
