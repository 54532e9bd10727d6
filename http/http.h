// HTTP/1.1 requests as bytes in, a parsed head out; response heads as text.
//
// A pure codec: no sockets, no files, no state. The app server hands it the
// bytes it has received so far and acts on the verdict. Only what a local
// browser and the tool send is accepted; everything else is refused with the
// status and the reason the server sends back, so that a request that one
// reader could take two ways (two Content-Lengths, a folded header, a body
// framed by Transfer-Encoding) never reaches the server's logic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The longest request head: request line, headers and the blank line.
inline constexpr std::size_t http_head_max = 16 * 1024;

enum class http_verdict {
    need_more,  // no blank line yet, and under http_head_max
    ok,         // a whole head; body_len bytes of body follow it
    refused,    // `status` and `reason` say why
};

struct http_request {
    http_verdict verdict = http_verdict::need_more;
    int status = 0;              // when refused: 400, 411, 413, 431, 501, 505
    const char* reason = "";     // when refused: a sentence for the answer and the log
    std::size_t head_len = 0;    // bytes of the head, its blank line included
    std::uint64_t body_len = 0;  // Content-Length, 0 when absent
    std::string method;
    std::string target;          // as sent: path and query
    // The headers the server decides on; a header that is absent is empty,
    // and has_* tells an empty one from none.
    std::string host, origin, authorization, sec_fetch_site, base_version;
    bool has_host = false, has_origin = false, has_authorization = false;
    bool connection_close = false;
};

// Parses the head at the start of `bytes`. The body's bytes, if any, begin
// at head_len. A body longer than `body_max` is refused with 413.
http_request http_parse_head(std::string_view bytes, std::uint64_t body_max);

// The target's path without its query, and the query's value of `name`
// (empty when absent). Neither decodes percent escapes.
std::string_view http_target_path(std::string_view target);
std::string_view http_query_value(std::string_view target, std::string_view name);

// "%XX" escapes decoded; 0 when an escape is malformed or decodes to a NUL.
[[nodiscard]] int http_percent_decode(std::string_view in, std::string* out);

// The reason phrase of a status this server sends ("OK", "Not Found", ...).
const char* http_status_text(int status);

// "HTTP/1.1 <status> <phrase>\r\n" with Content-Type, Content-Length,
// "Connection: close", the headers every answer carries (no caching, no
// sniffing, no referrer, no framing by other origins, and resources for the
// same origin only unless `extra` names its own Cross-Origin-Resource-Policy),
// `extra` (whole header lines, each ending in CRLF), and the blank line.
std::string http_response_head(int status, std::string_view content_type,
                               std::uint64_t body_len, std::string_view extra = {});
