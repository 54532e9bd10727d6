// body_find_near: where a text that is not in the body text stands as a
// person reads the page, and what differs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body/near.h"

namespace {

struct found {
    std::string span;  // the document's bytes of the match
    std::string differs;
    bool operator==(const found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const found& f) {
    return os << "{" << f.span << " | " << f.differs << "}";
}

std::vector<found> near(const std::string& body, const std::string& text, int max = near_max) {
    std::string doc = "<html><head><title>over the river</title></head><body>" + body + "</body></html>";
    body_model m;
    EXPECT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    std::vector<found> out;
    for (const near_match& n : body_find_near(doc.data(), &m, text, max))
        out.push_back({doc.substr(n.offset, n.length), n.differs});
    return out;
}

TEST(body_find_near, reads_as_a_person_does) {
    struct row {
        const char* name;
        std::string body;
        std::string text;
        std::vector<found> want;
    };
    const row rows[] = {
        {"markup between the words", "<p>over <em>the</em> river</p>", "over the river",
         {{"over <em>the</em> river", "crosses markup"}}},
        {"markup inside a word", "<p>ri<b>v</b>er</p>", "river", {{"ri<b>v</b>er", "crosses markup"}}},
        {"a comment between", "<p>over<!-- x --> the</p>", "over the",
         {{"over<!-- x --> the", "crosses markup"}}},
        {"a named reference", "<p>boots &amp; a net</p>", "boots & a net",
         {{"boots &amp; a net", "written as `&amp;`"}}},
        {"an accent written as a reference", "<p>the caf&eacute; by the weir</p>", "café",
         {{"caf&eacute;", "written as `&eacute;`"}}},
        {"the text writes the reference", "<p>the café</p>", "caf&eacute;",
         {{"café", "written as `é`"}}},
        {"numeric references", "<p>A&#66;&#x43;</p>", "ABC", {{"A&#66;&#x43;", "written as `&#66;`"}}},
        {"windows-1252 numbers", "<p>a&#150;b</p>", "a\xe2\x80\x93" "b", {{"a&#150;b", "written as `&#150;`"}}},
        {"a legacy name without its semicolon", "<p>&copy 2024</p>", "\xc2\xa9 2024",
         {{"&copy 2024", "written as `&copy`"}}},
        {"white space runs", "<p>over\n    the  river</p>", "over the river",
         {{"over\n    the  river", "white space differs"}}},
        {"a no-break space", "<p>over&nbsp;the</p>", "over the", {{"over&nbsp;the", "written as `&nbsp;`"}}},
        {"white space across a tag", "<p>over <br>\n the</p>", "over the",
         {{"over <br>\n the", "crosses markup; white space differs"}}},
        {"all three", "<p>fish &amp;\n<i>chips</i></p>", "fish & chips",
         {{"fish &amp;\n<i>chips", "crosses markup; written as `&amp;`; white space differs"}}},
        {"the text holds the markup", "<p>over <em>the</em> river</p>", "over <em>the</em> river",
         {{"over <em>the</em> river", "crosses markup; the text holds markup"}}},
        {"tags the text holds, none in the file", "<p>a heron</p>", "<b>heron</b>",
         {{"heron", "the text holds markup"}}},
        {"several, in order, not overlapping", "<p>a&amp;b a&amp;b</p><p>a&amp;b</p>", "a&b",
         {{"a&amp;b", "written as `&amp;`"}, {"a&amp;b", "written as `&amp;`"}, {"a&amp;b", "written as `&amp;`"}}},
        {"a partial match before the real one", "<p>ab a&amp;a&amp;b</p>", "a&a&b",
         {{"a&amp;a&amp;b", "written as `&amp;`"}}},
        {"never in a script, the title or a comment",
         "<script>over the river</script><!-- over the river --><textarea>over the river</textarea>", "over the river",
         {}},
        {"across a script it reads on", "<p>over <script>x</script>the</p>", "over the",
         {{"over <script>x</script>the", "crosses markup"}}},
        {"nothing near", "<p>a heron</p>", "egret", {}},
        {"a text that reads as nothing", "<p>a heron</p>", "<br>", {}},
        {"an unknown name stays as written", "<p>&bogus; x</p>", "&bogus;  x", {{"&bogus; x", "white space differs"}}},
    };
    for (const row& r : rows) EXPECT_EQ(near(r.body, r.text), r.want) << r.name;
}

TEST(body_find_near, at_most_max_and_long_texts) {
    std::string body;
    for (int i = 0; i < 20; i++) body += "<p>a <b>b</b></p>\n";
    EXPECT_EQ(near(body, "a b").size(), static_cast<std::size_t>(near_max));
    EXPECT_EQ(near(body, "a b", 2).size(), 2u);
    std::string text(near_text_max + 1, 'x');
    EXPECT_TRUE(near("<p>" + text + "</p>", text.substr(0, 10) + "<b></b>" + text.substr(10)).empty());
}

// Offsets hold in a document far from the first byte, with ranges out of
// order (comments are added after the tags).
TEST(body_find_near, offsets_in_a_large_document) {
    std::string doc = "<html><body>";
    for (int i = 0; i < 20000; i++) doc += "<p>x <!-- c --> y &amp; z</p>\n";
    std::size_t at = doc.size();
    doc += "<p>the <i>grey</i> heron</p></body></html>";
    body_model m;
    ASSERT_EQ(body_model_build(doc.data(), doc.size(), &m), body_ok);
    std::vector<near_match> n = body_find_near(doc.data(), &m, "the grey heron");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].offset, at + 3);
    EXPECT_EQ(doc.substr(n[0].offset, n[0].length), "the <i>grey</i> heron");
    EXPECT_EQ(body_find_near(doc.data(), &m, "y & z").size(), static_cast<std::size_t>(near_max));
}

}  // namespace
