// The request parser: what it takes, what it refuses and with which status,
// and that it never reads past what it was given.
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"

namespace {

struct head_case {
    const char* name;
    std::string bytes;
    http_verdict verdict;
    int status;  // when refused
};

TEST(HttpParse, TableOfHeads) {
    const std::string ok_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47616\r\n\r\n";
    const head_case cases[] = {
        {"plain GET", ok_head, http_verdict::ok, 0},
        {"cut before the blank line", ok_head.substr(0, ok_head.size() - 2), http_verdict::need_more, 0},
        {"nothing yet", "", http_verdict::need_more, 0},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", http_verdict::ok, 0},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", http_verdict::refused, 505},
        {"no version", "GET /\r\nHost: h\r\n\r\n", http_verdict::refused, 400},
        {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", http_verdict::refused, 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", http_verdict::refused, 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", http_verdict::refused, 400},
        {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n",
         http_verdict::refused, 400},
        {"Content-Length with a sign", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n",
         http_verdict::refused, 400},
        {"Content-Length of 19 digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000000000\r\n\r\n",
         http_verdict::refused, 400},
        {"POST without length", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", http_verdict::refused, 411},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         http_verdict::refused, 501},
        {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", http_verdict::refused, 400},
        {"bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", http_verdict::refused, 400},
        {"control byte in a value", std::string("GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n"),
         http_verdict::refused, 400},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\0x\r\n\r\n", 29), http_verdict::refused, 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", http_verdict::refused, 400},
        {"body too large", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n",
         http_verdict::refused, 413},
        {"head too large", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(http_head_max, 'a'),
         http_verdict::refused, 431},
    };
    for (const head_case& c : cases) {
        http_request r = http_parse_head(c.bytes, 1000);
        EXPECT_EQ(r.verdict, c.verdict) << c.name;
        if (c.verdict == http_verdict::refused) {
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_STRNE(r.reason, "") << c.name;
        }
    }
}

TEST(HttpParse, FieldsAndBody) {
    std::string bytes =
        "PUT /api/document/3?x=1 HTTP/1.1\r\nhost: 127.0.0.1:47616\r\nORIGIN: http://o\r\n"
        "Authorization:  Bearer abc \r\nScrivlane-Base: 0123456789abcdef\r\nContent-Length: 5\r\n"
        "Sec-Fetch-Site: same-origin\r\nConnection: keep-alive, close\r\n\r\nhello";
    http_request r = http_parse_head(bytes, 1000);
    ASSERT_EQ(r.verdict, http_verdict::ok) << r.reason;
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/api/document/3?x=1");
    EXPECT_EQ(http_target_path(r.target), "/api/document/3");
    EXPECT_EQ(http_query_value(r.target, "x"), "1");
    EXPECT_EQ(r.host, "127.0.0.1:47616");
    EXPECT_EQ(r.origin, "http://o");
    EXPECT_EQ(r.authorization, "Bearer abc");
    EXPECT_EQ(r.base_version, "0123456789abcdef");
    EXPECT_EQ(r.sec_fetch_site, "same-origin");
    EXPECT_TRUE(r.connection_close);
    EXPECT_EQ(r.body_len, 5u);
    EXPECT_EQ(bytes.substr(r.head_len), "hello");
}

TEST(HttpParse, EveryCutOfAGoodHeadWaits) {
    std::string bytes = "POST /api/open HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n";
    for (std::size_t n = 0; n < bytes.size(); n++)
        EXPECT_EQ(http_parse_head(std::string_view(bytes).substr(0, n), 100).verdict,
                  http_verdict::need_more) << n;
}

TEST(HttpPercent, Decodes) {
    std::string out;
    EXPECT_TRUE(http_percent_decode("a%20b%C3%A9", &out));
    EXPECT_EQ(out, "a b\xC3\xA9");
    EXPECT_FALSE(http_percent_decode("a%2", &out));
    EXPECT_FALSE(http_percent_decode("a%zz", &out));
    EXPECT_FALSE(http_percent_decode("a%00", &out));
}

TEST(HttpResponse, HeadCarriesNoCors) {
    std::string head = http_response_head(409, "application/octet-stream", 12, "X-A: b\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 409 Conflict\r\nContent-Length: 12\r\n", 0), 0u);
    EXPECT_NE(head.find("X-A: b\r\n\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Access-Control"), std::string::npos);
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos);
    // A file for the sandboxed preview names its own policy, and only that one.
    head = http_response_head(200, "text/javascript", 1, "Cross-Origin-Resource-Policy: cross-origin\r\n");
    EXPECT_EQ(head.find("same-origin"), std::string::npos);
    EXPECT_NE(head.find("Cross-Origin-Resource-Policy: cross-origin\r\n"), std::string::npos);
}

}  // namespace
