// The WebSocket codec (RFC 6455), just what the app needs: the opening
// handshake with its exact Origin check, the reader of the app's frames and
// the header of the relay's frames. A codec on bytes: it keeps no state,
// sends nothing and calls nothing of the server (relay/server.cpp acts on
// what it returns).
#pragma once

#include <cstdint>
#include <string_view>

// Finds the header `name` (ASCII case-insensitive, at the start of a line
// behind "\r\n", colon right behind the name). On success 1, with the value
// (leading blanks and tabs skipped, cut to size - 1 bytes) NUL-terminated in
// `out`; 0 when not found.
int http_header_value(const char* text, const char* name, char* out, std::int32_t size);

// Sec-WebSocket-Accept for `key`: Base64 of SHA-1(key + GUID). Nonzero on
// success; 0 when the key is 92 bytes or longer or the digest fails.
int ws_accept_key(const char* key, char* out, std::int32_t size);

enum class ws_verdict {
    accept,  // `response` is the 101 answer; the connection becomes the app's
    forbid,  // `response` is the 403 answer; the connection closes after it
    drop,    // the accept value could not be made: close without an answer
};

struct ws_handshake_answer {
    ws_verdict verdict = ws_verdict::drop;
    char response[256] = {};
    std::int32_t len = 0;
    bool has_origin = false;
    char origin[256] = {};  // the Origin header's value (for the log), when any
};

// The answer to a NUL-terminated request head that begins with "GET " and
// holds "\r\n\r\n": accept only with a Sec-WebSocket-Key and an Origin equal
// to `allowed_origin` byte for byte.
ws_handshake_answer ws_answer_handshake(const char* head, std::string_view allowed_origin);

// The largest payload read from the app; a longer frame is bad.
inline constexpr std::int32_t ws_max_payload = 8176;

enum class ws_frame_status {
    need_more,  // no whole frame in the buffer yet
    frame,      // one frame, its payload unmasked in place
    bad,        // a frame the relay does not take (64-bit length, too long)
};

struct ws_frame {
    ws_frame_status status = ws_frame_status::need_more;
    unsigned char opcode = 0;
    char* payload = nullptr;   // into the buffer
    std::int32_t len = 0;      // payload bytes
    std::int32_t size = 0;     // header and payload: what to remove from the buffer
};

// The first frame in the `used` bytes at `data`.
ws_frame ws_next_frame(char* data, std::int32_t used);

// The header of one unfragmented, unmasked frame with FIN set (payload
// length 0 to 65535) into `out`; returns its length, 2 or 4.
std::int32_t ws_frame_header(unsigned char opcode, std::int32_t len, char out[4]);
