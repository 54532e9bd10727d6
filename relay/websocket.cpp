// The relay's WebSocket endpoint (RFC 6455), just what the app needs: short
// text messages both ways, ping and close.
//
// Layout: the handshake (header lookup, accept value, Origin check); the frame
// reader; the frame writer.
#include "relay/websocket.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "platform/digest.h"

std::string allowed_origin = SCRIVLANE_ALLOWED_ORIGIN_DEFAULT;

static const char ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static const char http_forbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
static constexpr std::int32_t ws_max_payload = 8176;
static constexpr std::int32_t ws_text_max = 1023;

// ---- Handshake -------------------------------------------------------------

int http_header_value(const char* text, const char* name, char* out, std::int32_t size) {
    std::size_t name_len = std::strlen(name);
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
    if (key_len + (sizeof ws_guid - 1) >= sizeof joined) return 0;
    std::memcpy(joined, key, key_len);
    std::memcpy(joined + key_len, ws_guid, sizeof ws_guid);  // with its NUL
    unsigned char digest[20];
    if (!os_sha1(joined, key_len + (sizeof ws_guid - 1), digest)) return 0;
    if (size <= 0) return 0;
    return os_base64(digest, sizeof digest, out, static_cast<std::size_t>(size));
}

void ws_handshake(client_slot* slot) {
    char key[64];
    char origin[256];
    int has_key = http_header_value(slot->data, "Sec-WebSocket-Key", key, sizeof key);
    int has_origin = http_header_value(slot->data, "Origin", origin, sizeof origin);
    // A value of 255 bytes may have been cut, and a cut value must never pass
    // for the allowed origin; only shorter allowed origins can match.
    bool origin_ok = has_origin && allowed_origin.size() < sizeof origin - 1 &&
                     std::strcmp(origin, allowed_origin.c_str()) == 0;
    if (has_key && origin_ok) {
        char accept[64];
        if (!ws_accept_key(key, accept, sizeof accept)) {
            slot_close(slot);
            return;
        }
        char response[256];
        int n = std::snprintf(response, sizeof response,
                              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                              accept);
        if (send_all(slot->sock, response, n) == 0) {
            drop_slot(slot);
            return;
        }
        // Bytes behind the request head are dropped with the head.
        slot->is_websocket = 1;
        slot->used = 0;
        relay_log("app connected", "");
        return;
    }
    relay_log("refused browser connection, origin:", has_origin ? origin : "(none)");
    slot_close_after(slot, send_all(slot->sock, http_forbidden, sizeof http_forbidden - 1));
}

// ---- Frames from the app ---------------------------------------------------

void ws_process_frames(client_slot* slot) {
    unsigned char* d = reinterpret_cast<unsigned char*>(slot->data);
    while (slot->used >= 2) {
        std::int32_t code = d[1] & 0x7F;
        bool masked = (d[1] & 0x80) != 0;
        std::int32_t header = 2;
        std::int32_t len = code;
        if (code == 126) {
            if (slot->used < 4) return;
            len = (static_cast<std::int32_t>(d[2]) << 8) | d[3];
            header = 4;
        } else if (code == 127) {
            slot_close(slot);
            return;
        }
        if (masked) header += 4;
        if (len > ws_max_payload) {
            slot_close(slot);
            return;
        }
        if (slot->used < header + len) return;

        unsigned char* payload = d + header;
        if (masked) {
            const unsigned char* mask = payload - 4;
            for (std::int32_t i = 0; i < len; i++) payload[i] ^= mask[i & 3];
        }
        switch (d[0] & 0x0F) {
        case 0x1: {
            char text[ws_text_max + 1];
            std::int32_t n = len < ws_text_max ? len : ws_text_max;
            std::memcpy(text, payload, static_cast<std::size_t>(n));
            text[n] = '\0';
            note_human_message(text);
            break;
        }
        case 0x8:
            relay_log("app closed", "");
            slot_close(slot);
            return;
        case 0x9:
            if (ws_send_frame(slot->sock, 0xA, reinterpret_cast<const char*>(payload), len) == 0) {
                drop_slot(slot);
                return;
            }
            break;
        default:  // continuation, binary, pong, reserved: dropped
            break;
        }
        std::int32_t frame = header + len;
        std::memmove(d, d + frame, static_cast<std::size_t>(slot->used - frame));
        slot->used -= frame;
    }
}

// ---- Frames to the app -----------------------------------------------------

int ws_send_frame(os_socket sock, unsigned char opcode, const char* payload,
                  std::int32_t len) {
    char header[4];
    std::int32_t header_len = 2;
    header[0] = static_cast<char>(0x80 | opcode);
    if (len <= 125) {
        header[1] = static_cast<char>(len < 0 ? 0 : len);
    } else {
        header[1] = 126;
        header[2] = static_cast<char>((len >> 8) & 0xFF);
        header[3] = static_cast<char>(len & 0xFF);
        header_len = 4;
    }
    int sent = send_all(sock, header, header_len);
    if (sent != 1) return sent;
    return send_all(sock, payload, len);
}
