// Layout: byte classes; the request line; the header lines; the head as a
// whole; targets and escapes; response heads.
//
// Conventions: a head is ASCII lines ended by CR LF; a bare LF, a control
// byte or a header continued on the next line is refused, not guessed at.
#include "http/http.h"

#include <cstdio>
#include <cstring>

// ---- Byte classes -----------------------------------------------------------

static bool is_token_byte(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    // strchr also finds the string's closing NUL, so without the first test a zero byte would pass
    // as a token byte.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Taking the byte as unsigned lets 0x80 and above through; as a signed char they would be negative
// and fail the 0x20 test.
static bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

static std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Works on a copy, so head_len and the fields parsed so far stay in the refusal. The reason is
// kept as a bare pointer, so it must outlive the request; the callers here pass literals.
static http_request refuse(http_request r, int status, const char* reason) {
    r.verdict = http_verdict::refused;
    r.status = status;
    r.reason = reason;
    return r;
}

// ---- The request line ---------------------------------------------------------

// "<method> <target> HTTP/1.x". 0 and a refusal in *r when it is not one.
static int parse_request_line(std::string_view line, http_request* r) {
    std::size_t i = 0;
    while (i < line.size() && is_token_byte(static_cast<unsigned char>(line[i]))) i++;
    // The bounds test comes before line[i] is read. The method must be followed directly by a
    // space, so a tab there is refused.
    if (i == 0 || i >= line.size() || line[i] != ' ') {
        *r = refuse(*r, 400, "malformed request line");
        return 0;
    }
    r->method.assign(line.substr(0, i));
    std::size_t t = ++i;
    while (i < line.size() && line[i] != ' ') {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // A space has already ended the loop, so this catches control bytes, DEL and raw non-ASCII
        // bytes.
        if (c <= 0x20 || c >= 0x7F) {
            *r = refuse(*r, 400, "malformed request target");
            return 0;
        }
        i++;
    }
    // An empty target (two spaces in a row) and a line with no version are ruled out first, which
    // also keeps line[t] within the line.
    if (i == t || i >= line.size() || line[t] != '/') {
        *r = refuse(*r, 400, "the request target must be a path beginning with /");
        return 0;
    }
    r->target.assign(line.substr(t, i - t));
    // Everything after the second space counts as the version, so a trailing space or a further
    // word fails the comparison. "HTTP/2.0" gives 505, while "http/1.1" gives 400.
    std::string_view version = line.substr(i + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        *r = refuse(*r, version.starts_with("HTTP/") ? 505 : 400,
                    version.starts_with("HTTP/") ? "only HTTP/1.1 is spoken here"
                                                 : "malformed request line");
        return 0;
    }
    return 1;
}

// ---- Header lines -------------------------------------------------------------

// Stores a header that may come only once; 0 when it came before.
static int once(bool* seen, std::string* into, std::string_view value) {
    // The flag decides, not the stored text, since a first header with an empty value counts too.
    // The first value is kept.
    if (*seen) return 0;
    *seen = true;
    into->assign(value);
    return 1;
}

static int parse_content_length(std::string_view v, std::uint64_t* out) {
    // The limit counts leading zeros as well: 19 digits are refused even when the number is small.
    // Signs, inner spaces and lists such as "5, 5" fail the digit test below.
    if (v.empty() || v.size() > 18) return 0;  // 18 digits cannot overflow
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *out = n;
    return 1;
}

// Compares whole items, ignoring case and the blanks around them: "keep-alive, Close" holds
// "close", but "closed" does not. With no comma left, substr takes the rest of the list as the
// last item.
static bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (same_name(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// ---- The head as a whole ------------------------------------------------------

http_request http_parse_head(std::string_view bytes, std::uint64_t body_max) {
    http_request r;
    // The search covers the first http_head_max bytes only, so the blank line must end within
    // them. A head that ends later is refused, however many bytes have arrived.
    std::size_t end = bytes.substr(0, http_head_max).find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() >= http_head_max) return refuse(r, 431, "request head larger than 16 KB");
        // The verdict is still need_more. No state is kept, so the next call must pass the head
        // again from its first byte.
        return r;
    }
    r.head_len = end + 4;
    // For "GET / HTTP/1.1", "Host: a" and the blank line, end is 23, head_len 27 and head 25
    // bytes. Since head ends in CR LF, each pass of the loop below finds a line feed.
    std::string_view head = bytes.substr(0, end + 2);  // every line with its CR LF

    bool seen_length = false, seen_base = false, seen_fetch_site = false;
    std::string length_text;
    bool first = true;
    while (!head.empty()) {
        std::size_t lf = head.find('\n');
        // lf == 0 is tested first because head[lf - 1] would otherwise read before the view.
        if (lf == 0 || head[lf - 1] != '\r') return refuse(r, 400, "a line of the head does not end in CR LF");
        std::string_view line = head.substr(0, lf - 1);
        head.remove_prefix(lf + 1);
        // The CR that belongs to the line's end is already cut off, so one found here lies inside
        // the line.
        if (line.find('\r') != std::string_view::npos) return refuse(r, 400, "a bare CR in the head");
        if (first) {
            first = false;
            if (!parse_request_line(line, &r)) return r;
            continue;
        }
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            return refuse(r, 400, "a header continued on the next line");
        std::size_t colon = 0;
        while (colon < line.size() && is_token_byte(static_cast<unsigned char>(line[colon]))) colon++;
        // The colon must follow the name directly: "Host : a" is refused, as is a line with no
        // colon.
        if (colon == 0 || colon >= line.size() || line[colon] != ':')
            return refuse(r, 400, "malformed header line");
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        for (char c : value)
            if (!is_value_byte(static_cast<unsigned char>(c)))
                return refuse(r, 400, "a control byte in a header value");
        value = trim(value);
        // Stays 1 for a header not named below, which is thereby ignored. Connection does not go
        // through once(): it may repeat, and one "close" among its values is enough.
        int fine = 1;
        if (same_name(name, "Host")) fine = once(&r.has_host, &r.host, value);
        else if (same_name(name, "Origin")) fine = once(&r.has_origin, &r.origin, value);
        else if (same_name(name, "Authorization"))
            fine = once(&r.has_authorization, &r.authorization, value);
        else if (same_name(name, "Sec-Fetch-Site"))
            fine = once(&seen_fetch_site, &r.sec_fetch_site, value);
        else if (same_name(name, "Scrivlane-Base")) fine = once(&seen_base, &r.base_version, value);
        else if (same_name(name, "Content-Length")) fine = once(&seen_length, &length_text, value);
        else if (same_name(name, "Transfer-Encoding"))
            return refuse(r, 501, "Transfer-Encoding is not accepted: send Content-Length");
        else if (same_name(name, "Connection") && has_token(value, "close"))
            r.connection_close = true;
        // Holds even when both values are equal.
        if (!fine) return refuse(r, 400, "a header that may come once came twice");
    }
    // Checked after the loop because headers come in any order. HTTP/1.0 requests need Host too,
    // and an empty value satisfies this test.
    if (!r.has_host) return refuse(r, 400, "no Host header");
    // Must come before the body_max test, which reads the length parsed here; without the header
    // body_len stays 0.
    if (seen_length && !parse_content_length(length_text, &r.body_len))
        return refuse(r, 400, "malformed Content-Length");
    if (r.body_len > body_max) return refuse(r, 413, "request body larger than the largest document");
    // Other methods may leave the length out and then count as having no body. Method names are
    // compared in exact case.
    if (!seen_length && (r.method == "POST" || r.method == "PUT"))
        return refuse(r, 411, "a body needs Content-Length");
    r.verdict = http_verdict::ok;
    return r;
}

// ---- Targets and escapes ------------------------------------------------------

std::string_view http_target_path(std::string_view target) {
    // Without a '?' find gives npos, and substr then returns the whole target.
    return target.substr(0, target.find('?'));
}

// The first pair with that exact name wins, and a pair without '=' is skipped. The split is at the
// first '=', so "a=b=c" gives "b=c" for a. The result points into target's bytes and must not
// outlive them.
std::string_view http_query_value(std::string_view target, std::string_view name) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A '+' stays a '+'. On failure *out
// holds what was decoded before the bad escape.
int http_percent_decode(std::string_view in, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // Two characters must follow the '%': "%4" stops here, while "%41" goes on to give 4 * 16
        // + 1 = 65, an 'A'.
        if (i + 2 >= in.size()) return 0;
        int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return 0;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return 1;
}

// ---- Response heads -----------------------------------------------------------

const char* http_status_text(int status) {
    // Each status that http_parse_head refuses with has a phrase here; a new one needs its own
    // case or goes out as "Unknown".
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

std::string http_response_head(int status, std::string_view content_type, std::uint64_t body_len,
                               std::string_view extra) {
    char line[160];
    // The longest phrase, that of 431, with a 20-digit length makes 84 bytes, so the buffer has
    // room; snprintf would cut a longer text short.
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nContent-Length: %llu\r\n", status,
                  http_status_text(status), static_cast<unsigned long long>(body_len));
    std::string out = line;
    if (!content_type.empty()) {
        out += "Content-Type: ";
        out += content_type;
        out += "\r\n";
    }
    out += "Connection: close\r\n"
           "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "X-Frame-Options: SAMEORIGIN\r\n";
    // The search is case-sensitive, so extra must spell the name exactly like this to replace the
    // default.
    if (extra.find("Cross-Origin-Resource-Policy:") == std::string_view::npos)
        out += "Cross-Origin-Resource-Policy: same-origin\r\n";
    out += extra;
    out += "\r\n";
    return out;
}
