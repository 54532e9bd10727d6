// Layout: the handshake (header lookup, accept value, Origin check); the frame
// reader; the frame header.
#include "relay/websocket.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "platform/digest.h"

// Answers a browser's opening request, then picks frames out of its received bytes and builds
// headers for frames going back. ws_answer_handshake reads key and origin through
// http_header_value, and ws_accept_key derives from the key the proof that the 101 answer carries.
// ws_next_frame works on the front of the receive buffer and alters it only once a whole frame is
// there; the caller must remove the reported size before calling again.
static const char ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static const char http_forbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// ---- Handshake -------------------------------------------------------------

int http_header_value(const char* text, const char* name, char* out, std::int32_t size) {
    std::size_t name_len = std::strlen(name);
    // Starting at the first line end skips the request line, so nothing in it can pass for a
    // header.
    const char* line = std::strstr(text, "\r\n");
    while (line) {
        const char* p = line + 2;
        std::size_t i = 0;
        while (i < name_len && p[i] && ascii_lower(static_cast<unsigned char>(p[i])) ==
                                           ascii_lower(static_cast<unsigned char>(name[i])))
            i++;
        if (i == name_len && p[name_len] == ':') {
            const char* v = p + name_len + 1;
            while (*v == ' ' || *v == '\t') v++;
            const char* end = std::strstr(v, "\r\n");
            // A value counts only when its line end has arrived. An empty one is still found, with
            // length 0.
            if (!end) return 0;
            std::size_t len = static_cast<std::size_t>(end - v);
            if (size <= 0) return 0;
            if (len > static_cast<std::size_t>(size - 1)) len = static_cast<std::size_t>(size - 1);
            std::memcpy(out, v, len);
            out[len] = '\0';
            return 1;
        }
        line = std::strstr(line + 2, "\r\n");
    }
    return 0;
}

int ws_accept_key(const char* key, char* out, std::int32_t size) {
    std::size_t key_len = std::strlen(key);
    char joined[128];
    // The GUID has 36 characters, so a 91-byte key makes 127 and leaves one byte for the NUL.
    if (key_len + (sizeof ws_guid - 1) >= sizeof joined) return 0;
    std::memcpy(joined, key, key_len);
    std::memcpy(joined + key_len, ws_guid, sizeof ws_guid);  // with its NUL
    unsigned char digest[20];
    if (!os_sha1(joined, key_len + (sizeof ws_guid - 1), digest)) return 0;
    if (size <= 0) return 0;
    return os_base64(digest, sizeof digest, out, static_cast<std::size_t>(size));
}

ws_handshake_answer ws_answer_handshake(const char* head, std::string_view allowed_origin) {
    ws_handshake_answer a;
    char key[64];
    int has_key = http_header_value(head, "Sec-WebSocket-Key", key, sizeof key);
    a.has_origin = http_header_value(head, "Origin", a.origin, sizeof a.origin) != 0;
    // A value of 255 bytes may have been cut, and a cut value must never pass
    // for the allowed origin; only shorter allowed origins can match.
    bool origin_ok = a.has_origin && allowed_origin.size() < sizeof a.origin - 1 &&
                     std::string_view(a.origin) == allowed_origin;
    if (has_key && origin_ok) {
        char accept[64];
        // The key was cut to at most 63 bytes, so its length cannot fail here, only the digest or
        // Base64 step; the verdict is still its initial drop.
        if (!ws_accept_key(key, accept, sizeof accept)) return a;  // drop
        a.verdict = ws_verdict::accept;
        a.len = std::snprintf(a.response, sizeof a.response,
                              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                              accept);
        return a;
    }
    // A missing key is refused the same way as a wrong origin.
    a.verdict = ws_verdict::forbid;
    std::memcpy(a.response, http_forbidden, sizeof http_forbidden);
    a.len = sizeof http_forbidden - 1;
    return a;
}

// ---- Frames from the app ---------------------------------------------------

ws_frame ws_next_frame(char* data, std::int32_t used) {
    ws_frame f;
    unsigned char* d = reinterpret_cast<unsigned char*>(data);
    if (used < 2) return f;
    std::int32_t code = d[1] & 0x7F;
    bool masked = (d[1] & 0x80) != 0;
    std::int32_t header = 2;
    std::int32_t len = code;
    if (code == 126) {
        if (used < 4) return f;
        // The length is big-endian: bytes 0x01 0x2C give 300.
        len = (static_cast<std::int32_t>(d[2]) << 8) | d[3];
        header = 4;
    } else if (code == 127) {
        f.status = ws_frame_status::bad;
        return f;
    }
    if (masked) header += 4;
    // Checked before waiting for the payload: 8176 bytes plus the longest header of 8 make 8184,
    // which fits a slot's 8191, while a longer frame might never become complete.
    if (len > ws_max_payload) {
        f.status = ws_frame_status::bad;
        return f;
    }
    // Unmasking is an XOR in place, so it must happen once per frame; a partial frame stays
    // untouched until the rest arrives.
    if (used < header + len) return f;

    unsigned char* payload = d + header;
    if (masked) {
        const unsigned char* mask = payload - 4;
        for (std::int32_t i = 0; i < len; i++) payload[i] ^= mask[i & 3];
    }
    f.status = ws_frame_status::frame;
    f.opcode = d[0] & 0x0F;
    f.payload = reinterpret_cast<char*>(payload);
    f.len = len;
    f.size = header + len;
    return f;
}

// ---- Frames to the app -----------------------------------------------------

std::int32_t ws_frame_header(unsigned char opcode, std::int32_t len, char out[4]) {
    out[0] = static_cast<char>(0x80 | opcode);
    if (len <= 125) {
        out[1] = static_cast<char>(len < 0 ? 0 : len);
        return 2;
    }
    // For 300 bytes the header ends in 126, 0x01, 0x2C.
    out[1] = 126;
    out[2] = static_cast<char>((len >> 8) & 0xFF);
    out[3] = static_cast<char>(len & 0xFF);
    return 4;
}
