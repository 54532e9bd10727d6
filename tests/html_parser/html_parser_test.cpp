// The tag scanner and its text pool: what the scanner reports for documents
// built around its rules (each tag rendered as one line so that a failing
// case shows the whole difference), character references, pool growth, and
// the name index of the open-element list checked against a plain walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "html_parser/html_parser.h"
#include "html_parser/open_list.h"
#include "html_parser/test_seams.h"

namespace {

std::string escaped(const char* s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// prefix + i; written out because g++ 12 at -O3 warns falsely (-Wrestrict)
// on "literal" + std::string temporary.
std::string numbered(const char* prefix, long i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

struct capture {
    const char* doc;
    std::vector<std::string> tags;
    std::vector<std::string> bare;  // the same without the attributes
};

// "[/]name start-end[ c=cs-ce][ attr=value@raw_off+raw_len]..." with offsets
// from the document's first byte.
void record_tag(const html_tag* t, void* context) {
    capture* c = static_cast<capture*>(context);
    std::string s = t->closing ? "/" : "";
    s += escaped(t->name, std::strlen(t->name));
    s += " " + std::to_string(t->start - c->doc) + "-" + std::to_string(t->end - c->doc);
    if (t->content_start || t->content_end) {
        s += " c=" + std::to_string(t->content_start - c->doc) + "-" +
             std::to_string(t->content_end - c->doc);
    }
    EXPECT_EQ(t->attrs == nullptr, t->attr_count == 0);
    c->bare.push_back(s);
    for (std::int32_t i = 0; i < t->attr_count; i++) {
        const html_attr& a = t->attrs[i];
        // The pointers are the pool offsets made absolute; the pool is the
        // tag name's block.
        EXPECT_EQ(a.name, t->name + a.name_off);
        EXPECT_EQ(a.value, t->name + a.value_off);
        s += ' ';
        s += escaped(a.name, std::strlen(a.name)) + "=" +
             escaped(a.value, std::strlen(a.value)) + "@" + std::to_string(a.raw - c->doc) +
             "+" + std::to_string(a.raw_len);
    }
    c->tags.push_back(s);
}

// The document goes into a buffer of exactly its size, so that a read of
// data[len] is a heap overflow under the sanitizers. html_scan_tags, run
// beside, must report the same tags without their attributes.
std::vector<std::string> scan(const std::string& doc) {
    std::vector<char> exact(doc.begin(), doc.end());
    capture c{exact.data(), {}, {}};
    EXPECT_EQ(html_scan(exact.data(), static_cast<std::int32_t>(exact.size()), record_tag, &c), 1);
    capture bare{exact.data(), {}, {}};
    EXPECT_EQ(html_scan_tags(exact.data(), static_cast<std::int32_t>(exact.size()), record_tag, &bare), 1);
    EXPECT_EQ(bare.tags, c.bare);
    return c.tags;
}

struct scan_case {
    const char* what;
    std::string doc;
    std::vector<std::string> tags;
};

const scan_case scan_cases[] = {
    {"nothing to scan", "", {}},
    {"text only", "plain text, no markup", {}},
    {"start and end tag with content", "<p>hi</p>", {"p 0-3", "/p 5-9 c=3-5"}},
    {"names are lower-cased, pairing ignores case", "<DIV>x</div>", {"div 0-5", "/div 6-12 c=5-6"}},
    {"quoted value may hold '>'", "<a title=\"x>y\">", {"a 0-15 title=x>y@9+5"}},
    {"line feed in a quoted value, then '>': no tag, resume at the '>'",
     "<a title=\"x\ny>z\">t</a>", {"/a 18-22"}},
    {"line feed in a quoted value without '<' or '>'", "<a title=\"x\ny z\">",
     {"a 0-17 title=x\\ny z@9+7"}},
    {"line mode also stops at a '<' before the line feed, which starts a tag",
     "<a t=\"<x\n\">", {"x 6-11 \"=\"@9+1"}},
    {"unclosed quote without line feed ends the scan", "<p><a title=\"x><b>", {"p 0-3"}},
    {"closing quote as the last byte ends the scan", "<p><a b=\"x\"", {"p 0-3"}},
    {"empty comment", "<!----><b>", {"b 7-10"}},
    {"<!--> does not close itself", "<!-->x--><i>", {"i 9-12"}},
    {"<!---> does not close itself", "<!---> <b> -->", {}},
    {"unterminated comment is not a comment", "<!-- open <b>", {"b 10-13"}},
    {"nor is any later one", "<!-- a <b> <!-- c <i>", {"b 7-10", "i 18-21"}},
    {"<!--> without any end", "<!--><p>", {"p 5-8"}},
    {"comment hides tags", "<!-- <p> --><i>", {"i 12-15"}},
    {"comment end among dashes", "<!-- a --- b ----><i>", {"i 18-21"}},
    {"comment ending the buffer", "<p><!-- x -->", {"p 0-3"}},
    {"'<' cuts a tag short and starts the next", "<p<q>x</p>",
     {"p 0-3", "q 2-5", "/p 6-10 c=3-6"}},
    {"end tag cut short", "</p<b>", {"/p 0-4", "b 3-6"}},
    {"end tag at the '<' that cut its start tag short: empty content",
     "<script</script>", {"script 0-8", "/script 7-16 c=7-7"}},
    {"end tags: white space allowed, attributes and '/' not", "</p x></p/></p >", {"/p 11-16"}},
    {"not end tags", "</></ p>", {}},
    {"self-closing forms are plain start tags", "<br/><br /><br/ >",
     {"br 0-5", "br 5-11", "br 11-17"}},
    {"a '/' before anything but the end is malformed", "<a / x><b/x>", {}},
    {"empty unquoted value and empty attribute name", "<a x=><a =x>", {}},
    {"no white space needed between attributes", "<a x=\"1\"y=\"2\">",
     {"a 0-14 x=1@5+3 y=2@10+3"}},
    {"attribute without value", "<input disabled>", {"input 0-16 disabled=disabled@7+8"}},
    {"attribute without value is lower-cased", "<input CHECKED x>",
     {"input 0-17 checked=checked@7+7 x=x@15+1"}},
    {"values keep their case", "<A HREF=X>", {"a 0-10 href=X@8+1"}},
    {"white space around '='", "<a x = \"1\" >", {"a 0-12 x=1@7+3"}},
    {"attribute without value before another", "<a x y=2>", {"a 0-9 x=x@3+1 y=2@7+1"}},
    {"unquoted value keeps quotes, '=' and '/'", "<a x=a\"b/c'd=e>",
     {"a 0-15 x=a\"b/c'd=e@5+9"}},
    {"unquoted value ended by '<'", "<a x=1<b>", {"a 0-7 x=1@5+1", "b 6-9"}},
    {"single-quoted value", "<a t='say \"hi\"'>", {"a 0-16 t=say \"hi\"@5+10"}},
    {"values are decoded, raw extents are not",
     "<a href=\"?a=1&amp;b=2\" t='&lt;x&gt;' u=&#65;&#x42>",
     {"a 0-50 href=?a=1&b=2@8+14 t=<x>@25+11 u=AB@39+10"}},
    {"tab and form feed are white space", "<a\tx\f=\ry>", {"a 0-9 x=y@7+1"}},
    {"control byte where an attribute would start", std::string("<a \x01>") + "<p\x02><a x\x03>",
     {}},
    {"byte at or above 0x80 in an attribute position", "<a x=1 \xc3\xa9>", {}},
    {"end tag closes the elements opened inside it",
     "<div><span><b>x</div></b></span>",
     {"div 0-5", "span 5-11", "b 11-14", "/div 15-21 c=5-15", "/b 21-25", "/span 25-32"}},
    {"void elements are removed by the enclosing end tag", "<p><br>x</p></br>",
     {"p 0-3", "br 3-7", "/p 8-12 c=3-8", "/br 12-17"}},
    {"no raw text: a </script> inside a string ends the script",
     "<script>if(a<b)x=\"</script>\";</script>",
     {"script 0-8", "/script 18-27 c=8-18", "/script 29-38"}},
    {"text that looks like a tag opener", "< p>a <= b<\x80x>", {}},
    {"a digit starts a name", "I <3 you <b>x</b>",
     {"3 2-10 you=you@5+3", "b 9-12", "/b 13-17 c=12-13"}},
    {"malformed start tag keeps its record, with no content start",
     "<x><x\x80></x></x>", {"x 0-3", "/x 7-11", "/x 11-15 c=3-11"}},
    {"processing instruction as a tag", "<?xml version=\"1.0\"?>",
     {"?xml 0-21 version=1.0@14+5 ?=?@19+1"}},
    {"declaration ends at a '<'", "<![CDATA[x<y]]>", {"y]] 10-15"}},
    {"doctype skipped", "<!DOCTYPE html><p>", {"p 15-18"}},
    {"declaration with '=' fails; the search resumes after the '!'", "<!a=b><p>", {"p 6-9"}},
    {"quoted string in a declaration", "<!x \"<p>\" ><i>", {"i 11-14"}},
    {"comment in a declaration", "<!x -- <p> -- ><i>", {"i 15-18"}},
    {"empty declaration", "<!><b>", {"b 3-6"}},
    {"unterminated declaration", "<!DOCTYPE html", {}},
    {"unterminated quote in a declaration fails it: the search resumes after the '!'",
     "<!x \"<p>", {"p 5-8"}},
    {"so does an unterminated comment in a declaration", "<!x -- <p>", {"p 7-10"}},
    {"a start tag as the last bytes", "<p>", {"p 0-3"}},
    {"buffer ends after '<'", "<p>x<", {"p 0-3"}},
    {"buffer ends after '</'", "<p>x</", {"p 0-3"}},
    {"buffer ends in a name", "<p>x<abc", {"p 0-3"}},
    {"buffer ends after a name", "<p>x<abc  ", {"p 0-3"}},
    {"buffer ends in an end tag", "<p>x</p  ", {"p 0-3"}},
    {"buffer ends in an attribute name", "<p>x<a bc", {"p 0-3"}},
    {"buffer ends after an attribute name", "<p>x<a bc ", {"p 0-3"}},
    {"buffer ends after '='", "<p>x<a b= ", {"p 0-3"}},
    {"buffer ends in an unquoted value", "<p>x<a b=cd", {"p 0-3"}},
    {"buffer ends after an opening quote", "<p>x<a b=\"", {"p 0-3"}},
    {"buffer ends after a '/'", "<p>x<a /", {"p 0-3"}},
    {"buffer ends after '<!'", "<p>x<!", {"p 0-3"}},
    {"buffer ends after '<!-'", "<p>x<!-", {"p 0-3"}},
    {"buffer ends after '<!--'", "<p>x<!--", {"p 0-3"}},
};

TEST(html_scan, reports_the_tags_of_each_document) {
    for (const scan_case& c : scan_cases) {
        EXPECT_EQ(scan(c.doc), c.tags) << c.what << "\n  document: " << escaped(c.doc.data(), c.doc.size());
    }
}

TEST(html_scan, runs_end_at_the_right_byte_at_every_length) {
    // Names, values and text of every length up to a few words, ended by
    // every byte value: the searches that look at several bytes at once must
    // stop exactly where a byte-by-byte reading does.
    auto name_byte = [](unsigned char c) {
        return c >= 0x21 && c <= 0x7E && c != '<' && c != '=' && c != '>' && c != '/';
    };
    for (int len = 1; len <= 27; len++) {
        const std::string name(static_cast<std::size_t>(len), 'N');
        const std::string lower(static_cast<std::size_t>(len), 'n');
        for (int b = 0; b < 256; b++) {
            const char c = static_cast<char>(b);
            // The name ended by c, then a tag that is always reported.
            std::string doc = "<" + name + c + " x=1><z>" + std::string(20, ' ');
            std::vector<std::string> tags = scan(doc);
            ASSERT_FALSE(tags.empty()) << len << " " << b;
            const std::string z = "z " + std::to_string(len + 7) + "-" + std::to_string(len + 10);
            if (name_byte(static_cast<unsigned char>(b))) {
                std::string got = tags[0].substr(0, tags[0].find(' '));
                std::string want = lower + static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
                EXPECT_EQ(got, escaped(want.data(), want.size())) << len << " " << b;
            } else if (b == ' ' || (b >= 9 && b <= 13)) {
                EXPECT_EQ(tags[0], lower + " 0-" + std::to_string(len + 7) + " x=1@" +
                                       std::to_string(len + 5) + "+1") << len << " " << b;
            } else if (b == '>' || b == '<') {
                EXPECT_EQ(tags[0], lower + " 0-" + std::to_string(len + 2)) << len << " " << b;
            } else {
                // '/', '=', other control bytes and 0x80-0xFF: malformed.
                EXPECT_EQ(tags, std::vector<std::string>{z}) << len << " " << b;
            }
            EXPECT_EQ(tags.back(), z) << len << " " << b;

            // A quoted value of this length ended by its quote, holding c.
            std::string value = std::string(static_cast<std::size_t>(len - 1), 'v') + c;
            if (c == '"') continue;
            doc = "<a t=\"" + value + "\"><z>" + std::string(20, ' ');
            tags = scan(doc);
            const bool line_mode = value.find('\n') != std::string::npos &&
                                   (value.find('<') != std::string::npos || value.find('>') != std::string::npos);
            // Line feeds and references are the table's; a NUL would end the
            // value's text here.
            if (b == '\n' || b == 0 || line_mode || c == '&') continue;
            ASSERT_EQ(tags.size(), 2u) << len << " " << b;
            EXPECT_EQ(tags[0], "a 0-" + std::to_string(len + 8) + " t=" + escaped(value.data(), value.size()) +
                                   "@5+" + std::to_string(len + 2)) << len << " " << b;
        }
        // Text of this length before a tag; a tag right after another.
        std::string text(static_cast<std::size_t>(len), 't');
        EXPECT_EQ(scan(text + "<b>" + text), std::vector<std::string>{"b " + std::to_string(len) + "-" +
                                                                       std::to_string(len + 3)});
    }
}

TEST(html_scan, grows_the_attribute_array_and_the_pool) {
    // 20 attributes and a 600-byte value: both frame buffers overflow.
    std::string doc = "<div";
    std::vector<std::string> expect_attrs;
    for (int i = 0; i < 20; i++) {
        std::string name = numbered("A", i);
        std::string value = i == 7 ? std::string(600, 'v') : numbered("v", i);
        std::size_t at = doc.size() + 1 + name.size() + 1;
        doc += " " + name + "='" + value + "&amp;'";
        expect_attrs.push_back(numbered("a", i) + "=" + value + "&@" + std::to_string(at) +
                               "+" + std::to_string(value.size() + 5 + 2));
    }
    doc += "></DIV>";
    std::vector<std::string> tags = scan(doc);
    ASSERT_EQ(tags.size(), 2u);
    std::string expect = "div 0-" + std::to_string(doc.size() - 6);
    for (const std::string& a : expect_attrs) expect += " " + a;
    EXPECT_EQ(tags[0], expect);
    EXPECT_EQ(tags[1], "/div " + std::to_string(doc.size() - 6) + "-" + std::to_string(doc.size()) +
                           " c=" + std::to_string(doc.size() - 6) + "-" +
                           std::to_string(doc.size() - 6));
}

TEST(html_scan, every_cut_of_a_document_reports_a_prefix_of_its_tags) {
    // Cut anywhere, this document reports the first tags of the whole
    // document's list, unchanged, and nothing invented.
    const std::string doc =
        "<!DOCTYPE html><html><head><title>T &amp; t</title></head>"
        "<body class=\"x y\" data-a='1'><p>a <b>b</b> c<br/><!-- x --><img src=a.png alt>"
        "</p><a href=\"?q=1&amp;r=2\"\n>l</a></body></html>";
    std::vector<std::string> whole = scan(doc);
    ASSERT_EQ(whole.size(), 16u);
    for (std::size_t cut = 0; cut <= doc.size(); cut++) {
        std::vector<std::string> part = scan(doc.substr(0, cut));
        ASSERT_LE(part.size(), whole.size()) << cut;
        for (std::size_t i = 0; i < part.size(); i++) EXPECT_EQ(part[i], whole[i]) << "cut " << cut;
    }
}

// ---- Pairing: the name index against a plain walk of the list ----------------

// The reference: the open list as a vector, paired by walking it from the
// newest record back, comparing names ignoring ASCII case.
struct ref_record {
    std::string name;
    long content_start;  // -1: the start tag never completed
};

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

long walk_find(const std::vector<ref_record>& list, const std::string& name) {
    for (long i = static_cast<long>(list.size()) - 1; i >= 0; i--)
        if (same_ignoring_case(list[static_cast<std::size_t>(i)].name, name)) return i;
    return -1;
}

// Names that differ only in case, share prefixes, and (with the numbered
// ones) outgrow the index's first table.
std::vector<std::string> vocabulary() {
    std::vector<std::string> v = {"p",  "P",  "br", "BR", "Br",   "div", "DIV", "a",  "A",
                                  "b",  "ab", "ba", "li", "span", "x1",  "X1",  "h1", "td"};
    for (int i = 0; i < 300; i++) v.push_back(numbered("n", i));
    return v;
}

// The index's seed in these tests; html_scan draws one per process.
constexpr std::uint64_t test_seed = 1;

// The open list reads names from a document: each name is written once
// into this one, ended by a '>', and pushed from there.
struct name_doc {
    std::string bytes;
    std::vector<std::size_t> at;  // where each name of the vocabulary starts

    explicit name_doc(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            at.push_back(bytes.size());
            bytes += n + ">";
        }
    }
    const char* begin(std::size_t i) const { return bytes.data() + at[i]; }
    const char* end(std::size_t i) const { return bytes.data() + bytes.find('>', at[i]); }
};

// Names whose home slots in the index's first table are three neighbours, so
// that their probe runs overlap. Found through the table itself, not through
// its hash function.
std::vector<std::string> colliding(const std::vector<std::string>& all) {
    const name_doc d(all);
    std::vector<std::vector<std::string>> by_home(64);
    for (std::size_t k = 0; k < all.size(); k++) {
        open_list l;
        open_list_init(&l, d.bytes.data(), d.bytes.data() + d.bytes.size(), test_seed);
        EXPECT_EQ(open_list_push(&l, d.begin(k), d.end(k)), 1);
        for (std::size_t i = 0; i < 64; i++)
            if (l.slots[i].name_off != empty_slot) by_home[i].push_back(all[k]);
        open_list_free(&l);
    }
    for (std::size_t h = 0; h + 2 < 64; h++) {
        if (by_home[h].size() < 3 || by_home[h + 1].size() < 3 || by_home[h + 2].size() < 3) continue;
        std::vector<std::string> v;
        for (std::size_t k = h; k < h + 3; k++)
            v.insert(v.end(), by_home[k].begin(), by_home[k].begin() + std::min<std::size_t>(by_home[k].size(), 8));
        return v;
    }
    ADD_FAILURE() << "no three neighbouring home slots with three names each";
    return all;
}

// Names whose hashes under test_seed share their low 7 bits: in the index's
// 128-slot table they would line up behind one another past the probe bound.
std::vector<std::string> one_home(std::size_t n) {
    std::vector<std::string> candidates;
    for (int i = 0; i < 20000; i++) candidates.push_back(numbered("h", i));
    const name_doc d(candidates);
    open_list l;
    open_list_init(&l, d.bytes.data(), d.bytes.data() + d.bytes.size(), test_seed);
    std::vector<std::string> v;
    for (std::size_t k = 0; k < candidates.size() && v.size() < n; k++)
        if ((open_list_hash(&l, d.begin(k), d.end(k)) & 127) == 5) v.push_back(candidates[k]);
    EXPECT_EQ(v.size(), n);
    return v;
}

std::vector<std::string> sample(const std::vector<std::string>& all, std::size_t n, std::mt19937& rng) {
    std::vector<std::string> v = all;
    std::shuffle(v.begin(), v.end(), rng);
    v.resize(n);
    return v;
}

// Mostly names of recently opened records, which keeps the list long while
// names come and go in the index; sometimes a record deep in the list; else
// any name, which often matches nothing.
const std::string& end_tag_name(const std::vector<ref_record>& open, const std::string& any,
                                std::mt19937& rng) {
    unsigned r = rng() % 10;
    if (open.empty() || r < 3) return any;
    if (r < 8) return open[open.size() - 1 - rng() % std::min<std::size_t>(open.size(), 4)].name;
    return open[rng() % open.size()].name;
}

TEST(open_list, pairs_like_a_walk_of_the_list) {
    const std::vector<std::string> names = vocabulary();
    const std::vector<std::string> clustered = colliding(names);
    const std::vector<std::string> lined_up = one_home(2 * name_probe_bound);
    std::mt19937 rng(20261221);
    std::uint32_t reseeds = 0;
    for (int round = 0; round < 400; round++) {
        // Few names make long runs of one name; many make the table grow and
        // its probe runs collide; names of one home slot make it take a new
        // seed.
        const std::vector<std::string> pick =
            round % 4 == 1   ? clustered
            : round % 4 == 3 ? lined_up
                             : sample(names, round % 4 == 0 ? names.size() : 3 + rng() % 40, rng);
        const unsigned push_share = round % 4 == 0 ? 9 : 6;
        const name_doc d(pick);
        open_list list;
        open_list_init(&list, d.bytes.data(), d.bytes.data() + d.bytes.size(), test_seed);
        std::vector<ref_record> ref;
        std::vector<std::size_t> ref_name;  // the name of each reference record, as an index into pick
        const int ops = 1 + static_cast<int>(rng() % 600);
        for (int op = 0; op < ops; op++) {
            const std::size_t k = rng() % pick.size();
            if (rng() % 10 < push_share) {
                ASSERT_EQ(open_list_push(&list, d.begin(k), d.end(k)), 1);
                // Most start tags complete; the content start is any byte
                // but the first, which no start tag's content can begin at.
                long content = -1;
                if (rng() % 4 != 0) {
                    content = 1 + static_cast<long>(rng() % (d.bytes.size() - 1));
                    open_list_complete(&list, d.bytes.data() + content);
                }
                ref.push_back({pick[k], content});
                ref_name.push_back(k);
                continue;
            }
            const std::string& end_name = end_tag_name(ref, pick[k], rng);
            const std::size_t e = static_cast<std::size_t>(std::find(pick.begin(), pick.end(), end_name) - pick.begin());
            const char* content = nullptr;
            const std::int64_t got = open_list_close(&list, d.begin(e), d.end(e), &content);
            const long want = walk_find(ref, end_name);
            ASSERT_EQ(got, want) << "round " << round << " op " << op << " name " << end_name;
            if (want < 0) continue;
            const long cs = ref[static_cast<std::size_t>(want)].content_start;
            ASSERT_EQ(content, cs < 0 ? nullptr : d.bytes.data() + cs) << "round " << round << " op " << op;
            ref.resize(static_cast<std::size_t>(want));
            ref_name.resize(static_cast<std::size_t>(want));
            // The records left: the same names in the same order.
            ASSERT_EQ(list.count, ref.size());
            for (std::uint32_t i = 0; i < list.count; i++)
                ASSERT_EQ(open_list_at(&list, i)->name_off, d.at[ref_name[i]]) << "round " << round << " op " << op;
        }
        EXPECT_EQ(list.probe_limit, name_probe_bound);
        reseeds += list.reseeds;
        open_list_free(&list);
        EXPECT_EQ(list.count, 0u);
    }
    EXPECT_GT(reseeds, 0u);
}

// Start tags in long rows of one name, evenly spaced and alike (all
// complete or all cut short), which the list keeps as runs, broken by other
// names, other spacings and either kind of start tag, and closed by names
// from the top, from deep in the list and from nowhere: the same pairs,
// content starts and records as the plain walk.
TEST(open_list, runs_of_one_name_pair_like_a_walk_of_the_list) {
    const std::vector<std::string> names = {"p", "P", "li", "b", "a", "td", "n1"};
    std::mt19937 rng(34);
    for (int round = 0; round < 300; round++) {
        struct push_op {
            std::size_t name;
            std::size_t at;  // the name's offset
            long content;    // -1: cut short
        };
        // The pushes laid out first, each a "<name>" or "<name" and a filler,
        // so that the list reads their names from one document.
        std::string doc = "<html>";
        std::vector<push_op> pushes;
        const std::size_t rows = 1 + rng() % 12;
        for (std::size_t row = 0; row < rows; row++) {
            const std::size_t k = rng() % names.size();
            const bool complete = rng() % 3 != 0;
            const std::size_t filler = rng() % 4;
            const std::size_t length = 1 + rng() % 300;
            for (std::size_t j = 0; j < length; j++) {
                // Now and then one unlike the rest of its row.
                const bool odd = rng() % 40 == 0;
                const std::size_t kk = odd && rng() % 2 ? rng() % names.size() : k;
                const bool c = odd && rng() % 2 ? !complete : complete;
                doc += "<";
                const std::size_t at = doc.size();
                doc += names[kk];
                long content = -1;
                if (c) {
                    doc += ">";
                    content = static_cast<long>(doc.size());
                }
                // White space: a name that was cut short ends before it.
                doc += std::string(odd ? filler + 1 + rng() % 3 : filler, ' ');
                pushes.push_back({kk, at, content});
            }
        }
        const name_doc closing(names);
        doc += closing.bytes;
        const std::size_t names_at = doc.size() - closing.bytes.size();
        open_list list;
        open_list_init(&list, doc.data(), doc.data() + doc.size(), test_seed);
        std::vector<ref_record> ref;
        std::vector<std::size_t> ref_at;
        for (std::size_t next = 0; next < pushes.size();) {
            if (rng() % 10 < 8) {
                const push_op& op = pushes[next++];
                const char* n = doc.data() + op.at;
                ASSERT_EQ(open_list_push(&list, n, n + names[op.name].size()), 1);
                if (op.content >= 0) open_list_complete(&list, doc.data() + op.content);
                ref.push_back({names[op.name], op.content});
                ref_at.push_back(op.at);
                continue;
            }
            const std::size_t k = rng() % names.size();
            const std::string& end_name = end_tag_name(ref, names[k], rng);
            const std::size_t e = static_cast<std::size_t>(
                std::find(names.begin(), names.end(), end_name) - names.begin());
            const char* n = doc.data() + names_at + closing.at[e];
            const char* content = nullptr;
            const std::int64_t got = open_list_close(&list, n, n + end_name.size(), &content);
            const long want = walk_find(ref, end_name);
            ASSERT_EQ(got, want) << "round " << round << " push " << next << " name " << end_name;
            if (want < 0) continue;
            const long cs = ref[static_cast<std::size_t>(want)].content_start;
            ASSERT_EQ(content, cs < 0 ? nullptr : doc.data() + cs) << "round " << round << " push " << next;
            ref.resize(static_cast<std::size_t>(want));
            ref_at.resize(static_cast<std::size_t>(want));
            ASSERT_EQ(list.count, ref.size());
            for (std::uint32_t i = 0; i < list.count; i++) {
                const open_record* r = open_list_at(&list, i);
                ASSERT_EQ(r->name_off, ref_at[i]) << "round " << round << " record " << i;
                ASSERT_EQ(r->content_start, ref[i].content_start < 0 ? 0u : static_cast<std::uint32_t>(ref[i].content_start))
                    << "round " << round << " record " << i;
            }
        }
        open_list_free(&list);
    }
}

// Generated documents whose every fragment's outcome is known: the
// reference walk predicts each end tag's content range, which html_scan
// must report exactly.
TEST(html_scan, pairs_like_a_walk_of_the_open_list) {
    const std::vector<std::string> names = vocabulary();
    const std::vector<std::string> clustered = colliding(names);
    std::mt19937 rng(47615);
    for (int round = 0; round < 300; round++) {
        const std::vector<std::string> pick =
            round % 5 == 1 ? clustered : sample(names, round % 5 == 0 ? names.size() : 2 + rng() % 40, rng);
        std::string doc;
        std::vector<std::string> expect;
        std::vector<ref_record> open;
        const int fragments = static_cast<int>(rng() % 400);
        for (int f = 0; f < fragments; f++) {
            const std::string& name = pick[rng() % pick.size()];
            std::string lower = name;
            for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            const long at = static_cast<long>(doc.size());
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                static const char* const forms[] = {">", "/>", " >", " x>"};
                const char* form = forms[rng() % 4];
                doc += "<" + name + form;
                std::string tag = lower + " " + std::to_string(at) + "-" + std::to_string(doc.size());
                if (form[1] == 'x') tag += " x=x@" + std::to_string(at + 2 + long(name.size())) + "+1";
                expect.push_back(tag);
                open.push_back({name, static_cast<long>(doc.size())});
                break;
            }
            case 3:  // malformed: no tag, but its record stays open
                doc += "<" + name + "\x80>";
                open.push_back({name, -1});
                break;
            case 4:
            case 5: {
                const std::string& name = end_tag_name(open, pick[rng() % pick.size()], rng);
                std::string lower = name;
                for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                doc += rng() % 2 ? "</" + name + ">" : "</" + name + " >";
                std::string tag = "/" + lower + " " + std::to_string(at) + "-" + std::to_string(doc.size());
                long k = walk_find(open, name);
                if (k >= 0) {
                    long cs = open[static_cast<std::size_t>(k)].content_start;
                    if (cs >= 0) tag += " c=" + std::to_string(cs) + "-" + std::to_string(at);
                    open.resize(static_cast<std::size_t>(k));
                }
                expect.push_back(tag);
                break;
            }
            case 6:
                doc += "text ";
                break;
            default:
                doc += "<!-- <" + name + "> -->";
                break;
            }
        }
        ASSERT_EQ(scan(doc), expect) << "round " << round;
    }
}

TEST(html_scan, pairs_a_name_longer_than_the_pool_frame) {
    // The start tag's name is copied by the pool's growing path and the end
    // tag's by the in-place one (the pool has grown by then): both must give
    // the index the same hash.
    const std::string name = std::string(150, 'A') + std::string(150, 'b');
    const std::string lower = std::string(150, 'a') + std::string(150, 'b');
    const std::string doc = "<" + name + ">x</" + lower + ">";
    const std::vector<std::string> want = {lower + " 0-302", "/" + lower + " 303-606 c=302-303"};
    EXPECT_EQ(scan(doc), want);
}

TEST(html_scan, unclosed_void_elements_and_stray_end_tags) {
    // 100,000 open <br> records and 100,000 </p> that match none: with a walk
    // of the list per end tag this would take 10^10 steps.
    std::string doc = "<p>x";
    for (int i = 0; i < 100000; i++) doc += "<br>";
    for (int i = 0; i < 100000; i++) doc += "</p>";
    doc += "<br></BR></p>";
    std::vector<std::string> tags = scan(doc);
    ASSERT_EQ(tags.size(), 200004u);
    EXPECT_EQ(tags[100001], "/p 400004-400008 c=3-400004");  // the one </p> that pairs
    EXPECT_EQ(tags[100002], "/p 400008-400012");
    const std::size_t n = doc.size();
    EXPECT_EQ(tags[200002], "/br " + std::to_string(n - 9) + "-" + std::to_string(n - 4) + " c=" +
                                std::to_string(n - 9) + "-" + std::to_string(n - 9));
    EXPECT_EQ(tags[200003], "/p " + std::to_string(n - 4) + "-" + std::to_string(n));
}

// ---- Character references and the pool ---------------------------------------

std::string appended(const std::string& text, unsigned flags) {
    char frame[16];
    text_pool pool{frame, sizeof frame, 0, 0, 0};
    std::vector<char> exact(text.begin(), text.end());
    EXPECT_EQ(pool_append(&pool, exact.data(), exact.data() + exact.size(), flags), 1);
    EXPECT_GT(pool.len, 0);
    EXPECT_EQ(pool.buf[pool.len - 1], '\0');
    std::string piece(pool.buf, static_cast<std::size_t>(pool.len - 1));
    pool_release(&pool);
    return piece;
}

struct ref_case {
    std::string in;
    std::string out;
};

TEST(text_pool, decodes_character_references) {
    const std::string hundred_digits = "&#" + std::string(100, '6') + ";";
    const ref_case cases[] = {
        {"&amp;", "&"}, {"&amp x", "& x"}, {"&amp", "&"}, {"&#38;", "&"}, {"&#x26;", "&"},
        {"&ampx", "&ampx"}, {"&amp9", "&amp9"}, {"&AMP;", "&AMP;"}, {"&nbsp;", "&nbsp;"},
        {"&am", "&am"}, {"&amp;amp;", "&amp;"}, {"&lt;;", "<;"},
        {"&apos;&quot;&gt;&lt;", "'\"><"}, {"&apos", "'"}, {"&aposx", "&aposx"}, {"&quo", "&quo"},
        {"&#65;", "A"}, {"&#65", "A"}, {"&#x41;", "A"}, {"&#00000065;", "A"}, {"&#x0041", "A"},
        {"&#65abc", "Aabc"}, {"&#x41g", "Ag"}, {"&#65;;", "A;"}, {"&#x4a;&#x4A;", "JJ"},
        {"&#X41;", "&#X41;"}, {"&#0;", "&#0;"}, {"&#128;", "&#128;"}, {"&#233;", "&#233;"},
        {"&#255;", "&#255;"}, {"&#256", "&#256"}, {"&#;", "&#;"}, {"&#x;", "&#x;"},
        {"&#", "&#"}, {"&#x", "&#x"}, {hundred_digits, hundred_digits},
        {"&#xffffffffffffffff;", "&#xffffffffffffffff;"}, {"&#127;", "\x7f"}, {"&#1;", "\x01"},
        {"&#12x", "\x0cx"}, {"&", "&"}, {"a&", "a&"}, {"&&amp;", "&&"}, {"", ""},
        {"no references", "no references"}, {"&#60;p&#62;", "<p>"},
    };
    for (const ref_case& c : cases) {
        std::string got = appended(c.in, pool_decode);
        EXPECT_EQ(escaped(got.data(), got.size()), escaped(c.out.data(), c.out.size()))
            << "input " << c.in;
    }
}

TEST(text_pool, decode_char_ref_moves_the_cursor_only_on_success) {
    const char text[] = "&amp;x&nbsp;&#65";
    const char* end = text + sizeof text - 1;
    const char* cur = text;
    EXPECT_EQ(decode_char_ref(&cur, end), '&');
    EXPECT_EQ(cur, text + 5);
    cur = text + 6;
    EXPECT_EQ(decode_char_ref(&cur, end), -1);
    EXPECT_EQ(cur, text + 6);
    cur = text + 12;
    EXPECT_EQ(decode_char_ref(&cur, end), 'A');
    EXPECT_EQ(cur, end);
    // The end bounds the reference: "&amp;" seen as "&am" is no reference.
    cur = text;
    EXPECT_EQ(decode_char_ref(&cur, text + 3), -1);
    cur = text;
    EXPECT_EQ(decode_char_ref(&cur, text + 4), '&');
    EXPECT_EQ(cur, text + 4);
}

TEST(text_pool, lower_cases_and_terminates_pieces) {
    EXPECT_EQ(appended("AbC-Z[@`{", pool_lower), "abc-z[@`{");
    EXPECT_EQ(appended("&AMP;", pool_lower | pool_decode), "&amp;");
    // An empty range adds a single NUL; pieces follow one another.
    char frame[8];
    text_pool pool{frame, sizeof frame, 0, 0, 0};
    const char* text = "ab";
    ASSERT_EQ(pool_append(&pool, text, text, 0), 1);
    EXPECT_EQ(pool.len, 1);
    ASSERT_EQ(pool_append(&pool, text, text + 2, pool_decode), 1);
    EXPECT_EQ(pool.len, 4);
    EXPECT_EQ(std::string(pool.buf, 4), std::string("\0ab\0", 4));
    EXPECT_EQ(pool.owned, 0);
    pool_release(&pool);
}

TEST(text_pool, grows_from_the_frame_to_512_then_1024) {
    char frame[256];
    text_pool pool{frame, sizeof frame, 0, 0, 0};
    const std::string first = "First";
    const std::string value(300, 'v');
    ASSERT_EQ(pool_append(&pool, first.data(), first.data() + first.size(), pool_lower), 1);
    EXPECT_EQ(pool.buf, frame);
    ASSERT_EQ(pool_append(&pool, value.data(), value.data() + value.size(), pool_decode), 1);
    EXPECT_EQ(pool.owned, 1);
    EXPECT_NE(pool.buf, frame);
    EXPECT_EQ(pool.cap, 512);
    EXPECT_EQ(pool.len, 6 + 301);
    EXPECT_EQ(std::string(pool.buf, 6), std::string("first\0", 6));
    EXPECT_EQ(std::string(pool.buf + 6), value);
    ASSERT_EQ(pool_append(&pool, value.data(), value.data() + value.size(), 0), 1);
    EXPECT_EQ(pool.cap, 1024);
    EXPECT_EQ(pool.len, 6 + 301 + 301);
    EXPECT_EQ(std::string(pool.buf, 6), std::string("first\0", 6));
    EXPECT_EQ(std::string(pool.buf + 307), value);
    // Emptied, the pool keeps its block: nothing grows again for a while.
    pool.len = 0;
    ASSERT_EQ(pool_append(&pool, value.data(), value.data() + value.size(), 0), 1);
    EXPECT_EQ(pool.cap, 1024);
    pool_release(&pool);
    EXPECT_EQ(pool.owned, 0);
    EXPECT_EQ(pool.buf, nullptr);
}

TEST(html_scan, stops_and_returns_0_when_memory_runs_out) {
    // Every allocation the scan makes (stack segments, index tables, the
    // pool's and the attribute array's heap blocks) fails in turn: the scan
    // reports the tags before that point unchanged, returns 0, and frees
    // everything (the sanitize build checks for leaks).
    std::string doc = "<html><body>";
    // More records than the stack's first two segments hold, and more names
    // than the index's first three tables hold.
    for (int i = 0; i < 200; i++) doc += "<p" + std::to_string(i) + " class='" + std::string(40, 'c') + "'>";
    doc += "<div a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 title='" + std::string(300, 't') + "'>";
    for (int i = 0; i < 200; i++) doc += "</p" + std::to_string(i) + ">";
    doc += "</div></body></html>";
    const std::vector<std::string> whole = scan(doc);
    // A drawn seed may, rarely, place a name past the probe bound and add a
    // rebuild: a fixed one keeps the count exact.
    html_parser_test_seed = 0x2545F4914F6CDD1Dull;
    html_parser_test_allocs_left = 1000000;
    capture all{doc.data(), {}, {}};
    EXPECT_EQ(html_scan(doc.data(), static_cast<std::int32_t>(doc.size()), record_tag, &all), 1);
    const int needed = 1000000 - html_parser_test_allocs_left;
    // Two stack segments, three index growths, the pool's and the attribute
    // array's heap blocks.
    EXPECT_EQ(needed, 7);
    for (int allowed = 0; allowed <= needed; allowed++) {
        capture c{doc.data(), {}, {}};
        html_parser_test_allocs_left = allowed;
        int result = html_scan(doc.data(), static_cast<std::int32_t>(doc.size()), record_tag, &c);
        html_parser_test_allocs_left = -1;
        if (allowed == needed) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(c.tags, whole);
            break;
        }
        EXPECT_EQ(result, 0) << allowed;
        ASSERT_LE(c.tags.size(), whole.size());
        for (std::size_t i = 0; i < c.tags.size(); i++) EXPECT_EQ(c.tags[i], whole[i]) << allowed;
    }
    html_parser_test_seed = 0;
}

TEST(text_pool, appends_nothing_when_memory_runs_out) {
    char frame[8];
    text_pool pool{frame, sizeof frame, 0, 0, 0};
    const std::string text = "0123456789";
    ASSERT_EQ(pool_append(&pool, text.data(), text.data() + 5, 0), 1);
    html_parser_test_allocs_left = 0;
    EXPECT_EQ(pool_append(&pool, text.data(), text.data() + 10, pool_decode), 0);
    EXPECT_EQ(pool_append(&pool, text.data(), text.data() + 10, 0), 0);
    html_parser_test_allocs_left = -1;
    EXPECT_EQ(pool.len, 6);
    EXPECT_EQ(pool.failed, 1);
    EXPECT_EQ(pool.buf, frame);
    EXPECT_EQ(std::string(pool.buf), "01234");
    // Once failed, the pool does not grow again, but room it has is usable.
    EXPECT_EQ(pool_append(&pool, text.data(), text.data() + 10, 0), 0);
    EXPECT_EQ(pool_append(&pool, text.data(), text.data() + 1, 0), 1);
    EXPECT_EQ(pool.len, 8);
    pool_release(&pool);
}

}  // namespace
