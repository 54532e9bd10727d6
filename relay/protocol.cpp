/*
 * Builds the agent-saved request line, percent-encoding the file name into a local buffer before
 * formatting.
 */
#include "relay/protocol.h"

#include <cstdio>

std::size_t agent_saved_file_field(const char* name, char* out_buf) {
    static const char hex[] = "0123456789ABCDEF";
    char* o = out_buf;
    // The limit counts input bytes, so the output needs at most 3 * 120 + 1 = 361 bytes.
    for (std::size_t i = 0; i < agent_saved_name_max && name[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return static_cast<std::size_t>(o - out_buf);
}

void format_agent_saved(const char* name, const char* version, std::int64_t unix_ms,
                        char out_buf[agent_saved_request_size]) {
    char file[3 * agent_saved_name_max + 1];
    agent_saved_file_field(name, file);
    // The longest file field (360 bytes) and a 13-digit time leave 97 bytes for the version;
    // snprintf cuts what passes 511 in all.
    std::snprintf(out_buf, agent_saved_request_size,
                  "MSG web+scrivlane:agent-saved?file=%s&v=%s&t=%lld", file, version,
                  static_cast<long long>(unix_ms));
}
