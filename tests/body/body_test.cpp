// The body text model: which bytes are body text, where the body starts and
// ends, and body_find against the plain every-offset, every-range search on
// generated documents and on hand-made models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "body/body.h"
#include "html_parser/browser_text.h"
#include "body/test_seams.h"
#include "html_parser/char_ref.h"
#include "platform/test_seams.h"
#include "platform/thread.h"

namespace {

// Every thread the module may start is started here too, whatever the
// machine (CI's may have two processors): plan for eight.
const int planned_processors = (body_test_processors = 8);

using offsets = std::vector<std::uint64_t>;

// The body text of a built model: the bytes of the body outside every
// range (a byte of a character reference is text, though no occurrence
// begins inside one).
std::string body_text(const std::string& doc, const body_model& m) {
    std::string text;
    for (std::uint64_t o = m.body_start; o < m.body_end && o < doc.size(); o++) {
        bool excluded = false;
        for (std::int32_t i = 0; i < m.range_count; i++)
            excluded = excluded || (m.ranges[i].start <= o && o < m.ranges[i].end);
        if (!excluded) text += doc[o];
    }
    return text;
}

using range_list = std::vector<byte_range>;

range_list model_ranges(const body_model& m) {
    return range_list(m.ranges.get(), m.ranges.get() + m.range_count);
}

// The excluded ranges written the plain way: every stretch that a browser
// does not read as text, each as the reading hands it over.
range_list unmerged_ranges(const std::string& doc, const body_model&) {
    range_list ranges;
    browser_text t;
    browser_text_init(&t, doc.data(), static_cast<std::int32_t>(doc.size()));
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e))
        ranges.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
    return ranges;
}

// Whether offset o falls inside a character reference or between a CR and
// its LF, found the plain way: looking back from o for the '&' or CR.
bool splits_a_character(const std::string& doc, std::uint64_t o) {
    if (o == 0 || o >= doc.size()) return false;
    if (doc[o - 1] == '\r' && doc[o] == '\n') return true;
    for (std::uint64_t a = o; a-- > 0 && o - a <= 64;) {
        if (doc[a] != '&') continue;
        // A reference that begins at an earlier '&' ends before the next one.
        const std::int32_t n = char_ref_length(doc.data() + a, doc.data() + doc.size());
        return a + static_cast<std::uint64_t>(n) > o;
    }
    return false;
}

// The search written the plain way: every offset of the body, every range
// for each full match.
offsets direct_find(const std::string& doc, const body_model& m, const range_list& ranges,
                    const std::string& needle) {
    offsets all;
    const std::uint64_t n = needle.size();
    if (n == 0) return all;
    for (std::uint64_t o = m.body_start; o + n <= m.body_end; o++) {
        if (doc[o] != needle[0] || std::memcmp(doc.data() + o, needle.data(), n) != 0) continue;
        bool overlaps = false;
        for (const byte_range& r : ranges)
            if (r.start < o + n && o < r.end) overlaps = true;
        if (m.joint_count > 0 && (splits_a_character(doc, o) || splits_a_character(doc, o + n)))
            overlaps = true;
        if (!overlaps) all.push_back(o);
    }
    return all;
}

offsets find_all(const std::string& doc, const body_model& m, const std::string& needle,
                 std::int32_t* count, std::int32_t max = 50) {
    offsets got(static_cast<std::size_t>(max));
    *count = body_find(doc.data(), &m, needle.data(), needle.size(), got.data(), max);
    got.resize(static_cast<std::size_t>(std::min(*count, max)));
    return got;
}

struct text_case {
    const char* name;
    std::string doc;
    std::string text;  // the body text, its bytes in document order
};

void check_texts(const std::vector<text_case>& cases) {
    for (const text_case& c : cases) {
        body_model m;
        ASSERT_EQ(body_model_build(c.doc.data(), c.doc.size(), &m), body_ok) << c.name;
        EXPECT_EQ(body_text(c.doc, m), c.text) << c.name;
    }
}

}  // namespace

TEST(body_model, excluded_bytes) {
    check_texts({
        {"a tag whole, a quoted > included", "<body>a<p title=\"a>b\">c</p>d</body>", "acd"},
        // A browser shows the '<' as text, but a replacement of the byte
        // after it could make a tag of it.
        {"a < that starts no tag, and the byte after it", "<body>a <= b < p> <a x=>z</body>",
         "a  b p> z"},
        {"< before a byte at or above 0x80", "<body>x<\x80y</body>", "xy"},
        {"a tag to a browser, though abandoned by the scanner",
         "<body>a<a href=\"x\n>y\">t</a>b</body>", "atb"},
        // A browser reads on as text after them.
        {"a < that starts no tag hides no more", "<body>I <3 you. See <b>x</b></body>", "I  you. See x"},
        {"a tag cut short by <", "<body>a<p<q>b</body>", "ab"},
        {"declarations, and CDATA outside svg and math", "<body><!DOCTYPE html>a<![CDATA[b]]>c</body>",
         "ac"},
        {"a tag with a non-ASCII attribute name", "<body><p data-\xC3\xA9=\"hello\">x</p></body>", "x"},
        {"a </div> in a script string",
         "<body><div><script>var t = \"</div>\"; var n = 1;</script>y</div></body>", "y"},
        {"contents a browser does not show as text",
         "<body>a<iframe>b</iframe>c<xmp>d</xmp>e<noembed>f</noembed>g<noframes>h</noframes>i"
         "<plaintext>j</body>", "acegi"},
        {"a comment in the body", "<body>a<!-- b -->c</body>", "ac"},
        {"empty comment", "<body>a<!---->b</body>", "ab"},
        {"<!---> closes itself, as <!--> does", "<body>a<!--->b-->c<!-->d</body>", "ab-->cd"},
        {"--!> closes a comment", "<body>a<!-- b --!>c</body>", "ac"},
        {"a comment without --> runs to the end", "<body>a<!-- b <p>c</body>tail", "a"},
        {"<!-- as the body's last four bytes", "<body>a<!--", "a"},
        {"<!-- inside an attribute value opens nothing", "<body>x<p title=\"<!--\">y</p>z --> w</body>",
         "xyz --> w"},
        {"<!-- inside raw text opens nothing",
         "<body>a<script>'<!--'</script>b<style><!--</style>c<title><!--</title>d<textarea><!--"
         "</textarea>e<iframe><!--</iframe>f<xmp><!--</xmp>g<noembed><!--</noembed>h</body>",
         "abcdefgh"},
        {"<!-- before the body without --> runs to the end", "<!-- x <body>a</body>", ""},
        {"a comment before the body", "<!-- x --><body>a</body>", "a"},
        {"raw-text contents", "<body>a<script>s</script>b<style>t</style>c"
                              "<textarea>u</textarea>d<title>v</title>e</body>", "abcde"},
        {"raw-text names in upper case", "<BODY>a<SCRIPT>s</Script>b</BODY>", "ab"},
        {"raw-text element never closed", "<body>a<script>s<p>t</p>tail", "a"},
        {"</script> in a script string ends it", "<body><script>x=\"</script>\";</script>y</body>",
         "\";y"},
        // Template contents are inert: no text of the page.
        {"other elements' contents are text, noscript's and template's not",
         "<body><noscript>n</noscript><template>t<col>u</template><option>o</option></body>", "o"},
        {"svg title and desc are no text, its other elements' are",
         "<body><svg><title>t</title><desc>d</desc><text>x</text></svg></body>", "x"},
        {"a formatting element at an integration point",
         "<body><math><mtext><i>Hello</i></mtext></math>Tail", "HelloTail"},
        {"text after the body's end tag, and after one the tree builder ignores",
         "<body>X</body>Y<table><td></body>Z</table>W</html>V", "XYZWV"},
        {"character references are not decoded", "<body>&amp;&lt;</body>", "&amp;&lt;"},
    });
}

TEST(body_model, body_span) {
    struct span_case {
        const char* name;
        std::string doc;
        std::uint64_t start, end;
        std::string text;
    };
    // The body runs to the end of the document: a browser reads text after
    // </body> (or </html>) into the body again.
    const span_case cases[] = {
        {"first body start tag", "<body>a<body>b</body>", 6, 21, "ab"},
        {"a body tag in a comment does not count: text implies the body",
         "<!--<body>-->x<body>y</body>", 13, 28, "xy"},
        {"a body tag in a head script does not count",
         "<head><script>\"<body>\"</script></head>z<body>y</body>", 38, 53, "zy"},
        {"text after the body end tag", "<body>a</body>b</body>c", 6, 23, "abc"},
        {"no end tag: to the end", "<body>abc", 6, 9, "abc"},
        {"an end tag implies the body", "</body><body>abc", 0, 16, "abc"},
        {"empty body", "<body></body>", 6, 13, ""},
        {"upper case tags", "<BODY>x</BODY >", 6, 15, "x"},
        {"a tag cut short by < is no body tag: it implies one", "<body<p>x</body>", 0, 16, "x"},
        {"no <body> tag: implied at the first text", "<!DOCTYPE html><title>Notes</title>\n Hello<p>x",
         37, 46, "Hellox"},
        {"implied at the first element that cannot stay in the head",
         "<html><head><meta charset=utf-8><style>p{}</style></head> <p>x", 58, 62, "x"},
        {"a comment in the head hides no body tag",
         "<head><script>var c = \"<!--\";</script></head><body><p>Hello</p><!-- f --></body>",
         51, 80, "Hello"},
        {"no markup at all: one body of text", "just text", 0, 9, "just text"},
        {"white space alone: an empty body at the end", "  \n", 3, 3, ""},
    };
    for (const span_case& c : cases) {
        body_model m;
        ASSERT_EQ(body_model_build(c.doc.data(), c.doc.size(), &m), body_ok) << c.name;
        EXPECT_EQ(m.body_start, c.start) << c.name;
        EXPECT_EQ(m.body_end, c.end) << c.name;
        EXPECT_EQ(body_text(c.doc, m), c.text) << c.name;
    }
}

TEST(body_model, a_frameset_document_has_no_body) {
    // A page without a <body> tag has one to a browser (see body_span); a
    // frameset takes its place when nothing before it rules it out.
    const char* docs[] = {
        "<frameset><frame src=a></frameset>",
        "<html><head><title>t</title></head>\n<frameset>",
        "<p><frameset>",
        "<div> </div><frameset>",
    };
    for (const char* d : docs) {
        body_model m;
        EXPECT_EQ(body_model_build(d, std::strlen(d), &m), body_missing) << d;
    }
}

TEST(body_model, ranges_in_document_order) {
    // What a browser does not read as text, a stretch at a time in document
    // order: the tags, the title's contents and the comment between them
    // are one stretch.
    const std::string doc = "<body><title>t</title><!--c--><title></title>x</body>";
    body_model m;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    const byte_range want[] = {{0, 45}, {46, 53}};
    ASSERT_EQ(m.range_count, 2);
    EXPECT_GE(m.range_cap, 64);
    EXPECT_EQ(m.ranges_in_order, 1);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m.ranges[i].start, want[i].start) << i;
        EXPECT_EQ(m.ranges[i].end, want[i].end) << i;
    }
    EXPECT_EQ(m.doc, doc.data());
}

TEST(body_model, rebuild_drops_the_old_model) {
    const std::string a = "<body>" + std::string(200, 'x') + std::string(300, '<') + "<p>";
    std::string b;
    for (int i = 0; i < 100; i++) b += "<i>x";
    body_model m;
    ASSERT_EQ(body_model_build(b.data(), b.size(), &m), body_ok);
    EXPECT_EQ(m.range_count, 100);
    EXPECT_EQ(m.range_cap, 128);
    ASSERT_EQ(body_model_build(a.data(), a.size(), &m), body_ok);
    EXPECT_EQ(m.range_count, 2);
    EXPECT_EQ(m.range_cap, 64);
}

TEST(body_model, ranges_of_many_megabytes) {
    // A million tags and more: past 2 MB the range array and the scanner's
    // stack move into reserved pages where the platform has them, and past
    // 32 MB the range array moves once more; every range stays as built.
    for (std::uint32_t n : {300000u, 4300000u}) {
        std::string doc = "<body>";
        doc.reserve(13 + std::size_t{4} * n);
        for (std::uint32_t k = 0; k < n; k++) doc += "x<b>";
        doc += "</body>";
        body_model m;
        ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok) << n;
        // The body start tag, each <b>, and the last <b> merged with the
        // end tag that follows it directly.
        ASSERT_EQ(m.range_count, static_cast<std::int32_t>(n) + 1) << n;
        EXPECT_EQ(m.ranges[0].start, 0u);
        EXPECT_EQ(m.ranges[0].end, 6u);
        std::uint32_t wrong = 0;
        for (std::uint32_t k = 0; k + 1 < n; k++)
            wrong += m.ranges[k + 1].start != 7 + 4 * k || m.ranges[k + 1].end != 10 + 4 * k;
        EXPECT_EQ(wrong, 0u) << n;
        EXPECT_EQ(m.ranges[n].start, 7 + 4 * (n - 1));
        EXPECT_EQ(m.ranges[n].end, 13 + 4 * n);
        EXPECT_EQ(m.body_end, doc.size());
        EXPECT_EQ(m.ranges_in_order, 1) << n;
    }
}

TEST(body_model, longer_than_the_scanner_counts) {
    const char small[] = "<body>x";
    body_model m;
    EXPECT_EQ(body_model_build(small, std::uint64_t{1} << 31, &m), body_out_of_memory);
}

namespace {

// Puts both allocation hooks back, however the test ends.
struct alloc_hooks {
    ~alloc_hooks() {
        body_test_allocs_left = -1;
    }
};

}  // namespace

TEST(body_model, out_of_memory) {
    alloc_hooks restore;
    std::string doc = "<body>";
    for (int i = 0; i < 200; i++) doc += "x<i>x</i>";
    body_model m;
    body_test_allocs_left = 1000;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    const int needed = 1000 - body_test_allocs_left;
    EXPECT_EQ(needed, 4);  // capacities 64, 128, 256 and 512
    for (int allowed = 0; allowed < needed; allowed++) {
        body_test_allocs_left = allowed;
        EXPECT_EQ(body_model_build(doc.data(), doc.size(), &m), body_out_of_memory) << allowed;
    }
    body_test_allocs_left = -1;
}

TEST(body_model, out_of_memory_in_a_large_document) {
    // A build that runs out of memory partway fails whole, and the next one
    // builds the same model.
    alloc_hooks restore;
    std::string doc = "<body>";
    while (doc.size() < 300000) doc += "x<i>x</i><p title=\"a\">y</p>";
    body_model m;
    body_test_allocs_left = 1000;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    const int needed = 1000 - body_test_allocs_left;
    body_test_allocs_left = -1;
    const range_list want = model_ranges(m);
    for (int allowed = 0; allowed < needed; allowed++) {
        body_test_allocs_left = allowed;
        EXPECT_EQ(body_model_build(doc.data(), doc.size(), &m), body_out_of_memory) << allowed;
    }
    body_test_allocs_left = -1;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    EXPECT_EQ(model_ranges(m).size(), want.size());
}

TEST(body_find, same_answer_when_memory_runs_out) {
    alloc_hooks restore;
    // The titles' contents arrive behind their end tags, out of start order:
    // more of them than are sorted in place.
    std::string doc = "<body>";
    for (int i = 0; i < 300; i++) doc += i % 7 == 0 ? "<title>x</title>x" : "x<i>";
    body_model m;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    // A build lists its ranges in order; listed backwards, as a hand-made
    // model may have them, they all go through the sorted side list.
    std::reverse(m.ranges.get(), m.ranges.get() + m.range_count);
    m.ranges_in_order = 0;
    std::int32_t want_count;
    offsets want = find_all(doc, m, "x", &want_count);
    EXPECT_EQ(want_count, static_cast<std::int32_t>(direct_find(doc, m, model_ranges(m), "x").size()));
    body_test_allocs_left = 1000;
    (void)find_all(doc, m, "x", &want_count);
    const int needed = 1000 - body_test_allocs_left;
    EXPECT_EQ(needed, 3);  // the out-of-order ranges, a scratch copy, the counts
    for (int allowed = 0; allowed < needed; allowed++) {
        body_test_allocs_left = allowed;
        std::int32_t count;
        EXPECT_EQ(find_all(doc, m, "x", &count), want) << allowed;
        EXPECT_EQ(count, want_count) << allowed;
    }
}

TEST(body_find, table) {
    struct find_case {
        const char* name;
        std::string doc;
        std::string needle;
        std::int32_t count;
        offsets want;
    };
    std::string sixty = "<body>";
    offsets sixty_first;
    for (int i = 0; i < 60; i++) {
        if (i < 50) sixty_first.push_back(sixty.size());
        sixty += "x<b>";
    }
    const find_case cases[] = {
        {"overlapping occurrences each count", "<body>aaa</body>", "aa", 2, {6, 7}},
        {"up to a range's start, from a range's end", "<body>ab<i>ab</i></body>", "ab", 2, {6, 11}},
        {"across a tag: not found", "<body>ab<i>ab</i></body>", "b<i>a", 0, {}},
        {"only inside a tag", "<body><a href=\"needle\">x</a></body>", "needle", 0, {}},
        {"only in a comment", "<body><!--needle--></body>", "needle", 0, {}},
        {"only in a title", "<title>needle</title><body>x</body>", "needle", 0, {}},
        {"only in white space before the body", "  <body>x</body>", " ", 0, {}},
        // A browser reads it into the body.
        {"after the body's end tag", "<body>x</body>needle", "needle", 1, {14}},
        {"inside a character reference: not found", "<body>FOO&gt;BAR&amp;&notin;&#62;", "gt", 0, {}},
        {"a whole character reference", "<body>FOO&gt;BAR", "&gt;", 1, {9}},
        {"next to one", "<body>FOO&gt;BAR &notit", "BAR", 1, {13}},
        // "&not" is a reference without its ';', and "&noti" none.
        {"after a bare legacy reference", "<body>&notit", "it", 1, {10}},
        {"at an & that begins none", "<body>AT&T rules", "T rules", 1, {9}},
        {"between CR and LF: not found", "<body>a\r\nb", "\nb", 0, {}},
        {"a whole line break", "<body>a\r\nb", "a\r\n", 1, {6}},
        {"case matters", "<body>Needle</body>", "needle", 0, {}},
        {"empty needle", "<body>abc</body>", "", 0, {}},
        {"needle longer than the body", "<body>ab</body>", "ab</body>x", 0, {}},
        {"at the body's very edges", "<body>abab", "ab", 2, {6, 8}},
        {"60 occurrences, 50 stored", sixty, "x", 60, sixty_first},
        // A browser drops them from a body.
        {"NUL bytes are not text", std::string("<body>a\0b\0", 10), std::string("\0", 1), 0, {}},
    };
    for (const find_case& c : cases) {
        body_model m;
        ASSERT_EQ(body_model_build(c.doc.data(), c.doc.size(), &m), body_ok) << c.name;
        std::int32_t count;
        offsets got = find_all(c.doc, m, c.needle, &count);
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(body_find, stores_at_most_max) {
    const std::string doc = "<body>aaaaa";
    body_model m;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    std::uint64_t out[3] = {99, 99, 99};
    EXPECT_EQ(body_find(doc.data(), &m, "a", 1, out, 2), 5);
    EXPECT_EQ(out[0], 6u);
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(out[2], 99u);
    EXPECT_EQ(body_find(doc.data(), &m, "a", 1, out, 0), 5);
    EXPECT_EQ(out[0], 6u);
}

TEST(body_find, a_needle_past_the_body_end) {
    // A span that ends inside matching bytes, as a hand-made model has it.
    const std::string doc = "abab";
    body_model m;
    m.doc = doc.data();
    m.body_start = 0;
    m.body_end = 3;
    std::int32_t count;
    EXPECT_EQ(find_all(doc, m, "ab", &count), offsets{0});
    EXPECT_EQ(count, 1);
}

namespace {

// Documents from pieces that exercise every rule: tags of all kinds, body
// tags in any number and order, raw-text elements closed or not, comments
// closed, unclosed or inside attributes, declarations, and text made of few
// letters so that needles match often, also across markup.
std::string generated_doc(std::mt19937& rng, int pieces) {
    static const char* const markup[] = {
        "<p>", "</p>", "<b>", "</b>", "<i x=a>", "</i>", "<br/>", "<a href=\"a>b\">", "</a>",
        "<script>", "</script>", "<style>", "</style>", "<title>", "</title>", "<textarea>",
        "</textarea>", "<SCRIPT type=x>", "<body>", "</body>", "<BODY>", "</BODY >", "<body x=>",
        "<!--", "-->", "<!-- a -->", "<!---->", "<!DOCTYPE a>", "<", ">", "<3 ", "< p>",
        "<a title=\"x\n>", "\"", "&amp;", "<p title=\"<!--\">", "<p<q>", "</p x>", "<![CDATA[a<b]]>",
        "&gt", "&notin;", "&#x26;", "&#38", "&ab", "\r\n", "\r",
    };
    static const char text_bytes[] = "aab \n-";
    std::uniform_int_distribution<int> kind(0, 2);
    std::uniform_int_distribution<std::size_t> tag(0, std::size(markup) - 1);
    std::uniform_int_distribution<int> run(1, 6);
    std::uniform_int_distribution<std::size_t> letter(0, sizeof text_bytes - 2);
    std::string doc;
    if (rng() % 4 != 0) doc += "<html><head><title>t</title></head><body>";
    for (int i = 0; i < pieces; i++) {
        if (kind(rng) == 0) {
            doc += markup[tag(rng)];
        } else {
            for (int k = run(rng); k > 0; k--) doc += text_bytes[letter(rng)];
        }
    }
    return doc;
}

std::string generated_needle(std::mt19937& rng, const std::string& doc) {
    static const char* const fixed[] = {"a", "b", "aa", "ab", " a", "a\n", "<", ">", "-->",
                                        "-", "\"", "&amp;", "amp", "gt", "\n", "\r", "&no", "b&"};
    if (rng() % 2 == 0 || doc.size() < 2) return fixed[rng() % std::size(fixed)];
    // A piece of the document itself, which may straddle tags and the body's
    // edges; now and then longer than the 16 offsets the search looks at at once.
    std::size_t at = rng() % (doc.size() - 1);
    std::size_t len = rng() % 8 == 0 ? 15 + rng() % 30 : 1 + rng() % 6;
    return doc.substr(at, len);
}

// Returns the number of occurrences (0 after a failed assertion).
// Against the direct search over `ranges`: the model's own for a hand-made
// model, the unmerged ones for a built model, so that merging must keep every
// answer as well.
std::size_t compare_with_direct(const std::string& doc, const body_model& m,
                                const range_list& ranges, const std::string& needle,
                                bool every_offset, const std::string& label) {
    offsets want = direct_find(doc, m, ranges, needle);
    std::int32_t count;
    offsets got = find_all(doc, m, needle, &count);
    EXPECT_EQ(count, static_cast<std::int32_t>(want.size())) << label;
    offsets first(want.begin(), want.begin() + std::min<std::size_t>(want.size(), 50));
    EXPECT_EQ(got, first) << label;
    if (got != first) return 0;
    if (every_offset) {
        std::size_t next = 0;
        for (std::uint64_t o = 0; o <= doc.size() + 1; o++) {
            bool listed = next < want.size() && want[next] == o;
            if (listed) next++;
            if (body_occurs_at(doc.data(), doc.size(), &m, needle.data(), needle.size(), o) !=
                (listed ? 1 : 0)) {
                ADD_FAILURE() << label << ": body_occurs_at disagrees at " << o;
                return 0;
            }
        }
    } else {
        for (std::uint64_t o : want) {
            if (!body_occurs_at(doc.data(), doc.size(), &m, needle.data(), needle.size(), o)) {
                ADD_FAILURE() << label << ": body_occurs_at disagrees at " << o;
                return 0;
            }
        }
    }
    return want.size();
}

}  // namespace

TEST(body_find, same_as_the_direct_search_on_generated_documents) {
    std::mt19937 rng(20240601);
    int built = 0, over_the_limit = 0, found_some = 0, in_order = 0;
    for (int d = 0; d < 1500; d++) {
        // Every tenth is longer, for searches with more matches than are stored.
        int pieces = static_cast<int>(d % 10 == 0 ? 300 + rng() % 300 : rng() % 120);
        std::string doc = generated_doc(rng, pieces);
        body_model m;
        int r = body_model_build(doc.data(), doc.size(), &m);
        ASSERT_NE(r, body_out_of_memory);
        if (r != body_ok) continue;
        built++;
        const range_list ranges = unmerged_ranges(doc, m);
        // What the build says of its list's order holds.
        if (m.ranges_in_order) {
            in_order++;
            for (std::int32_t i = 1; i < m.range_count; i++)
                ASSERT_GT(m.ranges[i].start, m.ranges[i - 1].end) << "doc " << d;
        }
        for (int k = 0; k < 6; k++) {
            std::string needle = generated_needle(rng, doc);
            std::size_t n = compare_with_direct(
                doc, m, ranges, needle, pieces < 120, "doc " + std::to_string(d) + " needle \"" + needle + "\"");
            if (::testing::Test::HasFailure()) return;
            found_some += n > 0;
            over_the_limit += n > 50;
        }
    }
    // The generator must reach every path: most documents build, many
    // searches find something, some find more than can be stored (few: an
    // unclosed script, title or comment hides the rest of the document).
    EXPECT_GT(built, 1000);
    EXPECT_GT(found_some, 2000);
    EXPECT_GT(over_the_limit, 10);
    // A build hands its ranges over in document order, always.
    EXPECT_EQ(in_order, built);
}

namespace {

// Lets threads be made again, however the test ends.
struct restore_threads {
    ~restore_threads() { os_thread_test_refuse = false; }
};

}  // namespace

TEST(body_find, same_as_the_direct_search_on_large_documents) {
    // Bodies past 64 KiB with thousands of ranges in every 64 KiB of them;
    // the last two past the size from which the browser's reading runs on a
    // thread beside the scan, and that one built once more with no thread to
    // be had (the same stretches, handed over on the calling thread).
    std::mt19937 rng(777);
    restore_threads restore;
    for (int d = 0; d < 6; d++) {
        std::string doc = "<body>" + generated_doc(rng, d < 4 ? 30000 : 80000);
        os_thread_test_refuse = d == 5;
        body_model m;
        ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
        ASSERT_GT(doc.size(), d < 4 ? 100000u : 300000u);
        const range_list ranges = unmerged_ranges(doc, m);
        for (int k = 0; k < 4; k++) {
            // Pieces of the document: they match a few hundred times at most,
            // which keeps the direct search quick on this many ranges.
            std::string needle = doc.substr(rng() % (doc.size() - 40), k == 3 ? 20 + rng() % 20 : 3 + rng() % 4);
            compare_with_direct(doc, m, ranges, needle, false,
                                "large doc " + std::to_string(d) + " needle \"" + needle + "\"");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The search started before the model keeps exactly what body_find counts:
// occurrences before the body, after it and in markup dropped; a needle so
// frequent that the offsets found ahead run out of room (one in 16 bytes)
// searched on from there; no thread to be had; a document too small for one.
TEST(body_find, a_needle_found_thousands_of_times) {
    // More occurrences than body_find takes in at once, with excluded ones
    // between them: in attributes and in comments.
    std::string doc = "<body>";
    for (int k = 0; k < 5000; k++) doc += k % 7 == 0 ? "x<!--x-->" : "x<i title=x>";
    body_model m;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    EXPECT_EQ(compare_with_direct(doc, m, unmerged_ranges(doc, m), "x", false, "x"), 5000u);
}

namespace {

// body_search's answer for the needle on the model of doc, with a thread or
// none, against body_find's; every offset stored.
void compare_search_with_find(const std::string& doc, const body_model& m, const std::string& needle,
                              bool refuse_thread, const std::string& label) {
    const std::int32_t max = static_cast<std::int32_t>(doc.size());
    offsets want(doc.size()), got(doc.size());
    const std::int32_t want_count = body_find(doc.data(), &m, needle.data(), needle.size(), want.data(), max);
    want.resize(static_cast<std::size_t>(want_count));
    // As the product splits the count, and split into as many parts as it
    // takes, each part far smaller; then on two processors (two parts).
    struct restore_hooks {
        std::uint64_t part_min = body_test_part_min;
        ~restore_hooks() {
            body_test_part_min = part_min;
            body_test_processors = planned_processors;
        }
    } restore;
    struct split {
        std::uint64_t part_min;
        int processors;
    };
    for (const split& sp : {split{restore.part_min, 8}, split{2000, 8}, split{2000, 2}}) {
        body_test_part_min = sp.part_min;
        body_test_processors = sp.processors;
        const std::uint64_t part_min = sp.part_min;
        os_thread_test_refuse = refuse_thread;
        std::int32_t got_count;
        {
            body_search s;
            body_search_start(&s, doc.data(), doc.size(), needle.data(), needle.size());
            got_count = body_search_finish(&s, &m, got.data(), max);
        }
        os_thread_test_refuse = false;
        ASSERT_EQ(got_count, want_count) << label << ", parts of " << part_min << " on " << sp.processors;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
            << label << ", parts of " << part_min << " on " << sp.processors;
    }
}

}  // namespace

TEST(body_search, same_as_body_find) {
    std::mt19937 rng(4242);
    restore_threads restore;
    struct doc_case {
        const char* name;
        int pieces;
        bool refuse_thread;
    };
    // The largest has so many "a" that they are counted in parts side by side.
    const doc_case docs[] = {{"large", 80000, false}, {"large, no thread", 80000, true},
                             {"small", 200, false}, {"larger", 320000, false},
                             {"larger, no thread", 320000, true}};
    for (const doc_case& dc : docs) {
        std::string doc = "<html><head><title>aab aa</title><meta content=\"aa b\"></head>" +
                          generated_doc(rng, dc.pieces) + "</body>aa b aab</html>";
        if (dc.pieces > 1000) {
            ASSERT_GT(doc.size(), dc.pieces > 100000 ? 1200000u : 300000u);
        }
        body_model m;
        ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
        const std::string needles[] = {"a", "aa", "a b", ">", "-->", "zz", doc.substr(doc.size() / 2, 12)};
        for (const std::string& needle : needles) {
            compare_search_with_find(doc, m, needle, dc.refuse_thread,
                                     std::string(dc.name) + " needle \"" + needle + "\"");
            if (::testing::Test::HasFailure()) return;
            // The cases the resumed search and the parts are for must arise.
            if (needle == "a" && dc.pieces > 1000) {
                EXPECT_GT(std::count(doc.begin(), doc.end(), 'a'), static_cast<std::ptrdiff_t>(doc.size() / 16));
            }
        }
    }
}

TEST(body_search, same_as_body_find_on_hand_made_models) {
    // A megabyte and more of mostly "a", so that the matches are counted in
    // parts, under ranges no build makes: out of order, inverted, empty,
    // long ones across the places where the parts meet, crowds on one start.
    std::mt19937 rng(99);
    restore_threads restore;
    // From none to many ranges, mostly in document order: a few leave far
    // behind the places where the parts meet, many put one near each.
    // The last four have one on every second or third byte, so that some
    // range starts right at (and some right before) wherever parts meet.
    const std::int32_t range_counts[] = {0, 3, 12, 40, 300, 5000, 60000, 200000};
    for (int d = 0; d < 20; d++) {
        const std::size_t len = 1100000 + rng() % 200000;
        std::string doc(len, 'a');
        for (char& c : doc) c = "ab"[rng() % 8 == 0];
        body_model m;
        m.doc = doc.data();
        m.body_start = d % 3 == 0 ? 0 : rng() % (len / 8);
        m.body_end = d % 4 == 0 ? len : len - rng() % (len / 8);
        const std::uint64_t period = d < 16 ? 0 : 2 + d % 2;
        const std::int32_t n = period ? static_cast<std::int32_t>(len / period) : range_counts[d % 8];
        m.ranges.reset(static_cast<byte_range*>(std::malloc(sizeof(byte_range) * (static_cast<std::size_t>(n) + 1))));
        m.range_cap = n + 1;
        std::uint64_t at = 0;
        for (std::int32_t i = 0; period && i < n; i++) {
            const std::uint32_t s = static_cast<std::uint32_t>(period * static_cast<std::uint64_t>(i) + d % 3);
            m.ranges[i] = {s, s + 1};
            m.range_count++;
        }
        // Those are in order, as a build says of a list like theirs; said of
        // half of them, the search takes them so.
        m.ranges_in_order = period && d % 2 == 0;
        for (std::int32_t i = 0; !period && i < n; i++) {
            at += rng() % (2 * len / static_cast<std::uint64_t>(n) + 1);
            std::uint64_t s = at % (len + 20), e;
            switch (rng() % 40) {
            case 0: case 1: e = s; break;                               // empty
            case 2: e = s > 3 ? s - rng() % 4 : 0; break;               // inverted
            case 3: e = s + 1 + rng() % (len / 3); break;               // long
            case 4: case 5: s = rng() % (s + 1); e = s + 1 + rng() % 9; break;  // behind the others
            case 6: s = rng() % (s + 1); e = s + 1 + rng() % (len / 4); break;  // behind, and long
            case 7: case 8: e = s + rng() % 3; at -= at > 0; break;     // the same start again
            default: e = s + 1 + rng() % 6; break;
            }
            m.ranges[i] = {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)};
            m.range_count++;
        }
        for (const char* needle : {"a", "aa", "ab", "aaaa"}) {
            compare_search_with_find(doc, m, needle, d == 13,
                                     "model " + std::to_string(d) + " needle \"" + needle + "\"");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(body_search, a_body_far_smaller_than_the_document) {
    // The needle occurs everywhere, so the search ahead fills up and the
    // matches are counted in parts, but the body holds few of them: parts
    // come out empty, at the document's first byte too.
    const std::string doc(1200000, 'a');
    struct span {
        std::uint64_t start, end;
    };
    for (const span& body : {span{0, 100}, span{0, 2000}, span{500, 700}, span{1199000, 1200000}}) {
        body_model m;
        m.doc = doc.data();
        m.body_start = body.start;
        m.body_end = body.end;
        for (std::size_t n : {1, 30, 90}) {
            compare_search_with_find(doc, m, std::string(n, 'a'), false,
                                     "body at " + std::to_string(body.start) + " needle of " + std::to_string(n));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(body_find, same_as_the_direct_search_on_hand_made_models) {
    // Ranges no build makes: inverted, empty, duplicated, far outside the
    // body; spans that are empty or inverted; many ranges on one start.
    std::mt19937 rng(4242);
    for (int d = 0; d < 400; d++) {
        // Every 40th is large, over several 64 KiB stretches, with few a's so
        // that the direct search stays quick.
        bool large = d % 40 == 0;
        std::size_t len = large ? 70000 + rng() % 70000 : 1 + rng() % 400;
        std::string doc(len, 'a');
        for (char& c : doc) c = large ? "ba"[rng() % 50 == 0] : "ab"[rng() % 4 == 0];
        body_model m;
        m.doc = doc.data();
        m.body_start = rng() % (len + 1);
        m.body_end = rng() % 8 == 0 ? m.body_start - (rng() % 3) * (m.body_start > 2)
                                    : m.body_start + rng() % (len + 1 - m.body_start);
        std::int32_t n = static_cast<std::int32_t>(rng() % (len < 1000 ? 40 : 3000));
        m.ranges.reset(static_cast<byte_range*>(std::malloc(sizeof(byte_range) * (static_cast<std::size_t>(n) + 1))));
        m.range_cap = n + 1;
        for (std::int32_t i = 0; i < n; i++) {
            std::uint64_t s = rng() % (len + 20);
            std::uint64_t e;
            switch (rng() % 6) {
            case 0: e = s; break;                                  // empty
            case 1: e = s > 3 ? s - rng() % 4 : 0; break;          // inverted
            case 2: e = s + 1 + rng() % (len / 4 + 1); break;      // long
            case 3: s = rng() % 5; e = s + rng() % 3; break;      // crowding one start
            default: e = s + 1 + rng() % 4; break;
            }
            m.ranges[i] = {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)};
            m.range_count++;
        }
        for (const char* needle : {"a", "b", "ab", "ba", "aab", "bab", "aaaa"}) {
            if (large && needle[0] == 'b' && needle[1] == '\0') continue;
            compare_with_direct(doc, m, model_ranges(m), needle, len < 1000,
                                "model " + std::to_string(d) + " needle \"" + needle + "\"");
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Removing every character of a text run moves a browser's reopening of the
// formatting elements that another element's end left listed but closed
// (`<p><i>a</p>Hello`: a second i holds Hello), so the tree changes; where
// nothing is left to reopen, the run may go. Each case asks about the run
// at "Hello"; parse5 changes the tree without it in the first, third and
// fifth, and in none of the allowed ones; the second and fourth are
// refusals the tracking cannot rule out.
TEST(body_formatting_reopens, where_a_run_reopens_formatting) {
    struct row {
        const char* doc;
        bool reopens;
    };
    const row rows[] = {
        {"<body><p><i>a</p>Hello", true},
        {"<body><p><i>a</p>x<span>y</span>Hello", true},  // reopened at x, closed again by </span>
        {"<body><b><i>a</b>Hello", true},                 // i, inside b, closed with it
        {"<body><i><div></i></div>Hello<p>", true},       // the copy of i made inside div
        {"<body><p><i>a</p><table>Hello</table>", true},  // even a space there reopens none
        {"<body><b>Hello</b>", false},
        {"<body><p>x</p><p>Hello</p>", false},
        {"<body><p><i>a</i></p><p>Hello</p>", false},
        {"<body><p>x <b>y</b> z</p><p>Hello</p>", false},
        {"<body><i>a<b>Hello</b></i>", false},
        {"<body><p><i>a</p><b>Hello</b>", false},  // reopened by the <b> before it
        {"<title>T</title><p>Hello", false},
    };
    for (const row& r : rows) {
        const std::string doc = r.doc;
        const std::int32_t at[2] = {static_cast<std::int32_t>(doc.find("Hello")),
                                    static_cast<std::int32_t>(doc.size())};
        unsigned char reopens[2] = {0, 0};
        body_formatting_reopens(doc.data(), doc.size(), at, 1, reopens);
        EXPECT_EQ(reopens[0] != 0, r.reopens) << doc;
        EXPECT_EQ(reopens[1], 0) << doc << ": only the queries asked are answered";
    }
}

// What is left where a text was: the characters between the nearest '<' or
// '>' on either side, white space, NULs and what may be a reference counting
// as none.
TEST(body_formatting_reopens, an_emptied_run) {
    struct row {
        const char* doc;
        std::uint64_t at;
        bool emptied;
    };
    const row rows[] = {
        {"<p></p>", 3, true},  {"<p> \t\n</p>", 3, true}, {"<p>&#32;</p>", 3, true},
        {"<p>x</p>", 3, false}, {"<p>x </p>", 4, false},   {"a", 1, false},
        {"", 0, true},         {"<p>a>b</p>", 5, false},  {"<p>a> </p>", 5, true},
        {"<p>&ampx</p>", 3, true}, {"<p>&amp;x</p>", 3, false}, {"<p>&lt;&#32;</p>", 3, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(body_run_emptied(r.doc, std::strlen(r.doc), r.at), r.emptied) << r.doc << " at " << r.at;
}
