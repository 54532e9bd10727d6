// replace's pure pieces: the escaping of --new and the agent-saved request
// with its cut and encoded file name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/commands.h"

namespace {

std::string escaped(const std::string& text) {
    std::string buf(escape_growth * text.size() + 1, '\x7f');
    std::size_t n = html_escape(text.data(), text.size(), buf.data());
    EXPECT_LE(n, escape_growth * text.size());
    return buf.substr(0, n);
}

std::string escaped_ascii(const std::string& text) {
    std::string buf(escape_growth * text.size() + 1, '\x7f');
    std::size_t n = html_escape_ascii(text.data(), text.size(), buf.data());
    EXPECT_LE(n, escape_growth * text.size());
    return buf.substr(0, n);
}

std::string field(const std::string& name) {
    char buf[3 * agent_saved_name_max + 1];
    std::size_t n = agent_saved_file_field(name.c_str(), buf);
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
}

}  // namespace

TEST(replace_escape, table) {
    struct { const char* name; std::string in, want; } cases[] = {
        {"empty", "", ""},
        {"the three", "<&>", "&lt;&amp;&gt;"},
        {"a reference is escaped again", "&amp;", "&amp;amp;"},
        {"quotes, line breaks, NUL pass", std::string("\"'\r\n\t\0x", 7),
         std::string("\"'\r\n\t\0x", 7)},
        {"multi-byte characters pass", "gr\xc3\xbc\xc3\x9f <b>", "gr\xc3\xbc\xc3\x9f &lt;b&gt;"},
        {"worst case fits", "&&&&", "&amp;&amp;&amp;&amp;"},
    };
    for (auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.name;
}

TEST(agent_saved, file_field_encodes_every_byte_but_the_unreserved) {
    EXPECT_EQ(field("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(field("my notes+1&2.html"), "my%20notes%2B1%262.html");
    EXPECT_EQ(field("K\xc3\xb6ln \xe6\x97\xa5.html"), "K%C3%B6ln%20%E6%97%A5.html");
    EXPECT_EQ(field("a/b\\c%\x7f\xff"), "a%2Fb%5Cc%25%7F%FF");
    EXPECT_EQ(field(""), "");
}

TEST(agent_saved, file_field_keeps_the_first_120_bytes_even_inside_a_character) {
    std::string name(119, 'n');
    name += "\xc3\xa9tail.html";  // the cut falls after the first byte of the e-acute
    EXPECT_EQ(field(name), std::string(119, 'n') + "%C3");
    EXPECT_EQ(field(std::string(120, 'x') + "y"), std::string(120, 'x'));
    // The widest field: 120 bytes that each need three.
    EXPECT_EQ(field(std::string(200, ' ')).size(), 360u);
}

TEST(agent_saved, request_is_the_message_line_and_the_longest_fits) {
    char req[agent_saved_request_size];
    format_agent_saved("a b.html", "0123456789abcdef", 1766281234567, req);
    EXPECT_STREQ(req, "MSG web+scrivlane:agent-saved?file=a%20b.html&v=0123456789abcdef"
                      "&t=1766281234567");
    // 360 bytes of name and a 16-digit time: 433 bytes.
    format_agent_saved(std::string(130, '&').c_str(), "ffffffffffffffff", 9999999999999999,
                       req);
    EXPECT_EQ(std::strlen(req), 433u);
    EXPECT_EQ(std::string(req).substr(std::strlen(req) - 19), "&t=9999999999999999");
}

TEST(agent_saved, reply_is_cut_at_its_first_line_feed) {
    struct { const char* in; const char* want; } cases[] = {
        {"OK 1\n", "OK 1"}, {"OK 2\nmore\n", "OK 2"}, {"", ""}, {"no end", "no end"},
        {"\nOK", ""}, {"OK 3\r\n", "OK 3\r"},
    };
    for (auto& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        cut_at_line_feed(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
}

// For a document in another ASCII-compatible encoding: only ASCII goes in,
// each whole UTF-8 character as a decimal reference.
TEST(replace_escape, ascii_only) {
    struct { const char* name; std::string in, want; } cases[] = {
        {"ASCII as html_escape", "a <b> & \"c\"\r\n", "a &lt;b&gt; &amp; \"c\"\r\n"},
        {"two-byte character", "voil\xc3\xa0", "voil&#224;"},
        {"smallest and largest of each length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
                                                "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "&#128;&#2047;&#2048;&#65535;&#65536;&#1114111;"},
        {"worst case fits", "\xc2\x80\xc2\x80", "&#128;&#128;"},
        // Not UTF-8: passed as they stand, as in any document.
        {"lone continuation byte", "a\x80" "b", "a\x80" "b"},
        {"cut-off sequence at the end", "a\xe0\xa0", "a\xe0\xa0"},
        {"overlong form", "\xc0\xaf", "\xc0\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},
        {"latin-1 byte", "voil\xe0!", "voil\xe0!"},
    };
    for (auto& c : cases) EXPECT_EQ(escaped_ascii(c.in), c.want) << c.name;
}
