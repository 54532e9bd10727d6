// The relay's WebSocket endpoint for the browser app: the opening handshake
// with its exact Origin check, the reader of the app's frames and the writer
// of the relay's frames. It keeps no state of its own: everything is in the
// connection's client_slot.
#pragma once

#include <cstdint>
#include <string>

#include "relay/server.h"

// The one origin from which the app is accepted, compared byte for byte.
// Built in from SCRIVLANE_ALLOWED_ORIGIN_DEFAULT; relay_main replaces it with
// the environment variable SCRIVLANE_ALLOWED_ORIGIN when that is set and not
// empty.
extern std::string allowed_origin;

// The slot's NUL-terminated text begins with "GET " and holds "\r\n\r\n".
// Answers 101 (the slot becomes an app connection) or 403 (the slot is
// closed); closes silently when the accept value cannot be made.
void ws_handshake(client_slot* slot);

// Finds the header `name` (ASCII case-insensitive, at the start of a line
// behind "\r\n", colon right behind the name). On success 1, with the value
// (leading blanks and tabs skipped, cut to size - 1 bytes) NUL-terminated in
// `out`; 0 when not found.
int http_header_value(const char* text, const char* name, char* out, std::int32_t size);

// Sec-WebSocket-Accept for `key`: Base64 of SHA-1(key + GUID). Nonzero on
// success; 0 when the key is 92 bytes or longer or the digest fails.
int ws_accept_key(const char* key, char* out, std::int32_t size);

// Handles every complete frame buffered in an app connection's slot, in
// order; removes them from the buffer. May close the slot.
void ws_process_frames(client_slot* slot);

// One unfragmented, unmasked frame (payload length at most 65535). The
// result of send_all for the part that did not go out, else 1: 0 means the
// peer did not take it in time and is to be dropped.
[[nodiscard]] int ws_send_frame(os_socket sock, unsigned char opcode, const char* payload,
                                std::int32_t len);
