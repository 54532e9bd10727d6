/*
 * Builds the agent-saved request and makes text from the port fit for one line of output. The
 * request is assembled from a percent-encoded file name, the version and the time. Escaping walks
 * the text one character at a time: each step decodes at most one UTF-8 character, writes its form
 * to a small buffer and advances the position, and the loop appends that form to the result.
 */
#include "relay/protocol.h"

#include <cstdio>
#include <cstring>

std::size_t agent_saved_file_field(const char* name, char* out_buf) {
    static const char hex[] = "0123456789ABCDEF";
    char* o = out_buf;
    // Encoding goes byte by byte, so "a b" becomes "a%20b" and a two-byte character takes six
    // output bytes. The limit counts input bytes, not output.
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
    std::snprintf(out_buf, agent_saved_request_size,
                  "MSG web+scrivlane:agent-saved?file=%s&v=%s&t=%lld", file, version,
                  static_cast<long long>(unix_ms));
}

// The length (2 to 4) of the well-formed UTF-8 character beyond ASCII that
// begins the bytes, with its code point; 0 when they begin none.
static std::size_t utf8_char(std::string_view t, std::uint32_t* cp) {
    unsigned char c = static_cast<unsigned char>(t[0]);
    // C0 and C1 could only begin overlong forms and F5 upward only values past U+10FFFF, so none
    // of them counts as a lead byte.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || t.size() < n) return 0;
    std::uint32_t v = c & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; i++) {
        unsigned char b = static_cast<unsigned char>(t[i]);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, and is
    // refused.
    if (v < least[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *cp = v;
    return n;
}

std::size_t escape_relay_char(std::string_view text, std::size_t* at,
                              char out[relay_escape_max]) {
    static const char hex[] = "0123456789ABCDEF";
    std::string_view t = text.substr(*at);
    unsigned char c = static_cast<unsigned char>(t[0]);
    out[0] = '\\';
    if (c == '\n' || c == '\r' || c == '\t') {
        out[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        *at += 1;
        return 2;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7F) {
        out[0] = static_cast<char>(c);
        *at += 1;
        return 1;
    }
    std::uint32_t cp = 0;
    std::size_t n = c >= 0x80 ? utf8_char(t, &cp) : 0;
    // Only one byte is consumed here, so decoding resumes at the very next byte and a valid
    // character after a broken one is kept.
    if (n == 0) {  // a control byte, or no character
        out[1] = 'x';
        out[2] = hex[c >> 4];
        out[3] = hex[c & 15];
        *at += 1;
        return 4;
    }
    *at += n;
    // utf8_char yields nothing below 0x80, so the first test matches just U+0080 to U+009F. Four
    // digits suffice for every value that gets here.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
        out[1] = 'u';
        for (int i = 0; i < 4; i++) out[2 + i] = hex[(cp >> (12 - 4 * i)) & 15];
        return 6;
    }
    std::memcpy(out, t.data(), n);
    return n;
}

void escape_relay_text(std::string_view text, std::string* out) {
    char form[relay_escape_max];
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = escape_relay_char(text, &at, form);
        out->append(form, n);
    }
}
