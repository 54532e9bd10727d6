// The pieces of batch edits and of results that carry file bytes as text:
// UTF-8 repair and character cuts, judging and applying edits against one
// version, and where each edit stands after a change.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops/edit_batch.h"
#include "ops/find_from.h"
#include "ops/utf8_text.h"

namespace {

std::string clean(const std::string& bytes, bool* replaced = nullptr) {
    std::string out;
    bool r = utf8_append_clean(bytes, &out);
    if (replaced) *replaced = r;
    return out;
}

const std::string fffd = "\xEF\xBF\xBD";

// One U+FFFD per maximal invalid sequence, as the WHATWG decoder gives.
TEST(Utf8, ReplacesEachMaximalInvalidSequenceOnce) {
    struct row {
        const char* name;
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6z"},
        {"a cut 3-byte sequence is one", "a\xE2\x82z", "a" + fffd + "z"},
        {"a cut 4-byte sequence at the end is one", "a\xF0\x9F\x90", "a" + fffd},
        {"a lone continuation byte", "\x80", fffd},
        {"two continuation bytes are two", "\x80\x80", fffd + fffd},
        {"C0 and C1 are never leads", "\xC0\x80\xC1\xBF", fffd + fffd + fffd + fffd},
        {"an overlong E0 form: the lead alone, then each byte", "\xE0\x80\x80", fffd + fffd + fffd},
        {"a surrogate: ED A0 is out of range", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF: F4 90", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"F5 and FF are never leads", "\xF5\xFF", fffd + fffd},
        {"a broken sequence does not swallow the next lead", "\xE2\x82\xC3\xA9", fffd + "\xC3\xA9"},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const row& r : rows) {
        bool replaced = false;
        EXPECT_EQ(clean(r.in, &replaced), r.out) << r.name;
        EXPECT_EQ(replaced, r.in != r.out) << r.name;
    }
}

// Cuts move back to a character's start and never across a byte that is not
// part of a valid sequence.
TEST(Utf8, CharacterBoundaries) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x90\xA6\x80z";  // a, é, 🐦, a stray byte, z
    struct row {
        std::uint64_t pos, start, end;
    };
    const row rows[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 3, 3}, {4, 3, 7}, {5, 3, 7}, {6, 3, 7},
        {7, 7, 7},  // the stray byte is a character of its own
        {8, 8, 8}, {9, 9, 9},
    };
    for (const row& r : rows) {
        EXPECT_EQ(utf8_char_start(s.data(), s.size(), r.pos), r.start) << r.pos;
        EXPECT_EQ(utf8_char_end(s.data(), s.size(), r.pos), r.end) << r.pos;
    }
    // A sequence cut short by the end of the buffer is no character.
    const std::string cut = "a\xE2\x82";
    EXPECT_EQ(utf8_char_start(cut.data(), cut.size(), 2), 2u);
}

struct doc_fixture {
    std::string doc;
    body_model model;
    explicit doc_fixture(std::string d) : doc(std::move(d)) {
        EXPECT_EQ(body_model_build(doc.data(), doc.size(), &model), body_ok);
    }
};

const std::string page =
    "<title>ab</title><body><p>ab cd ab</p><!-- ab --><p>ef ab</p></body>";
// body text "ab" at 26, 32 and 55; "ab" also in the title (7) and the comment (43)

TEST(Edits, JudgedAgainstOneVersionInTheOrderGiven) {
    doc_fixture f(page);
    struct row {
        const char* name;
        std::vector<edit_input> edits;
        judge_status status;
        std::size_t edit;
        std::vector<std::uint64_t> located;
    };
    const row rows[] = {
        {"unique and at", {{"cd", "x"}, {"ab", "y", 55}, {"ab", "z", 26}}, judge_status::ok, 0,
         {29, 55, 26}},
        {"the first refused is reported", {{"cd", "x"}, {"zz", "y"}, {"ab", "y"}},
         judge_status::not_found, 1, {}},
        {"ambiguous", {{"cd", "x"}, {"ab", "y"}}, judge_status::ambiguous, 1, {}},
        {"in a comment is no occurrence", {{"ab", "y", 43}}, judge_status::not_at_offset, 0, {}},
        {"in the title is no occurrence", {{"ab", "y", 7}}, judge_status::not_at_offset, 0, {}},
        {"overlap is checked only once all are located",
         {{"ab c", "x"}, {"b cd", "y"}, {"zz", "w"}}, judge_status::not_found, 2, {}},
    };
    for (const row& r : rows) {
        judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model, r.edits);
        EXPECT_EQ(j.status, r.status) << r.name;
        EXPECT_EQ(j.edit, r.edit) << r.name;
        EXPECT_EQ(j.located, r.located) << r.name;
    }
    judge_result amb = judge_edits(f.doc.data(), f.doc.size(), &f.model,
                                   std::vector<edit_input>{{"ab", "y"}});
    EXPECT_EQ(amb.count, 3);
    EXPECT_EQ(amb.offsets, (std::vector<std::uint64_t>{26, 32, 55}));
}

TEST(Edits, TheFirstOverlappingPairInOffsetOrderLowerIndexFirst) {
    doc_fixture f(page);
    struct row {
        const char* name;
        std::vector<edit_input> edits;
        std::size_t a, b;
    };
    const row rows[] = {
        {"sharing one byte", {{"ef", "x"}, {"ab cd", "y", 26}, {"d ab", "z", 30}}, 1, 2},
        {"the same occurrence twice", {{"ab", "x", 55}, {"ab", "y", 55}}, 0, 1},
        {"reported lower index first", {{"cd ab", "x"}, {"ab cd", "y", 26}}, 0, 1},
        {"pairs in offset order, not index order",
         {{"b", "1", 56}, {"ef ab", "2"}, {"ab", "3", 26}, {"ab c", "4", 26}}, 2, 3},
        {"a long edit reaching past its neighbour",
         {{"ab cd ab", "1", 26}, {"cd", "2"}}, 0, 1},
    };
    for (const row& r : rows) {
        judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model, r.edits);
        ASSERT_EQ(j.status, judge_status::overlap) << r.name;
        EXPECT_EQ(j.edit, r.a) << r.name;
        EXPECT_EQ(j.other, r.b) << r.name;
    }
    // Touching is not sharing.
    judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model,
                                 std::vector<edit_input>{{"ab ", "x", 26}, {"cd", "y"}});
    EXPECT_EQ(j.status, judge_status::ok);
}

TEST(Edits, AppliedInOneBufferWithEachNewTextsOffset) {
    doc_fixture f(page);
    std::vector<edit_input> edits = {{"ef", "<E&F>"}, {"ab", "", 26}, {"cd", "C"}};
    judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model, edits);
    ASSERT_EQ(j.status, judge_status::ok);
    edited_doc out;
    ASSERT_EQ(build_edited(f.doc.data(), f.doc.size(), edits, j.located, doc_encoding::utf8, &out),
              build_status::ok);
    std::string want =
        "<title>ab</title><body><p> C ab</p><!-- ab --><p>&lt;E&amp;F&gt; ab</p></body>";
    EXPECT_EQ(std::string(out.bytes.get(), out.len), want);
    EXPECT_EQ(out.offsets, (std::vector<std::uint64_t>{want.find("&lt;"), 26, 27}));
}

// A new text never lets a character reference begin, end or read otherwise
// outside its occurrence: a first byte that would extend one left open is
// written as a numeric reference, and where nothing is written (an empty new
// text) the bytes on the two sides that would join one refuse the build.
TEST(Edits, NoReferenceJoinedAcrossAnOccurrence) {
    struct row {
        const char* name;
        const char* text;  // the body's text
        std::vector<edit_input> edits;
        const char* want;  // the text written; null for a refusal
        std::size_t joined;
    } rows[] = {
        {"a named one completed", "&noXt; x", {{"X", ""}}, nullptr, 0},
        {"a legacy one made longer", "&notXin; x", {{"X", ""}}, nullptr, 0},
        {"a legacy one given its ';'", "&ampX; x", {{"X", ""}}, nullptr, 0},
        {"a bare & meeting a name after", "&Xamp; x", {{"X", ""}}, nullptr, 0},
        {"a bare & meeting '#' and digits after", "&X#38; x", {{"X", ""}}, nullptr, 0},
        {"'&#' meeting digits", "&#Q38; x", {{"Q", ""}}, nullptr, 0},
        {"'&#x' meeting hex digits", "&#xX2a; x", {{"X", ""}}, nullptr, 0},
        {"a numeric one taking more digits", "&#3X4 x", {{"X", ""}}, nullptr, 0},
        {"a numeric one taking a ';'", "&#38X; x", {{"X", ""}}, nullptr, 0},
        {"two empty edits that join one between them", "&noXYt; x", {{"Y", ""}, {"X", ""}},
         nullptr, 1},
        {"nothing made where the bytes after make none", "&noX here", {{"X", ""}}, "&no here", 0},
        {"a finished reference before, a name after", "&amp;Xlt; x", {{"X", ""}}, "&amp;lt; x", 0},
        {"the bytes after may begin one of their own", "a X&lt; x", {{"X", ""}}, "a &lt; x", 0},
        {"a letter after an open name", "&noX; x", {{"X", "t"}}, "&no&#116;; x", 0},
        {"a digit after a numeric one", "&#3X x", {{"X", "4"}}, "&#3&#52; x", 0},
        {"a ';' after a legacy one", "&notX x", {{"X", ";"}}, "&not&#59; x", 0},
        {"a digit after a numeric one of many digits",
         "&#1111111111111111111111111111111111111111X x", {{"X", "2"}},
         "&#1111111111111111111111111111111111111111&#50; x", 0},
        {"a new text of markup after a bare &", "&X x", {{"X", "<b>"}}, "&&lt;b&gt; x", 0},
    };
    for (const row& r : rows) {
        doc_fixture f(std::string("<body>") + r.text);
        judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model, r.edits);
        ASSERT_EQ(j.status, judge_status::ok) << r.name;
        edited_doc out;
        build_status b = build_edited(f.doc.data(), f.doc.size(), r.edits, j.located,
                                      doc_encoding::utf8, &out);
        if (!r.want) {
            EXPECT_EQ(b, build_status::reference) << r.name;
            EXPECT_EQ(out.joined, r.joined) << r.name;
            continue;
        }
        ASSERT_EQ(b, build_status::ok) << r.name;
        EXPECT_EQ(std::string(out.bytes.get(), out.len), std::string("<body>") + r.want) << r.name;
    }
}

// In a document declared in another encoding that keeps ASCII, as replace
// writes its one: non-ASCII as numeric references, never as UTF-8 bytes.
TEST(Edits, NewTextInTheDocumentsEncoding) {
    doc_fixture f(page);
    std::vector<edit_input> edits = {{"cd", "voil\xc3\xa0 <b>"}, {"ef", "\xe2\x82\xac"}};
    judge_result j = judge_edits(f.doc.data(), f.doc.size(), &f.model, edits);
    ASSERT_EQ(j.status, judge_status::ok);
    struct row { doc_encoding encoding; const char* cd; const char* ef; } rows[] = {
        {doc_encoding::utf8, "voil\xc3\xa0 &lt;b&gt;", "\xe2\x82\xac"},
        {doc_encoding::ascii_compatible, "voil&#224; &lt;b&gt;", "&#8364;"},
    };
    for (const row& r : rows) {
        edited_doc out;
        ASSERT_EQ(build_edited(f.doc.data(), f.doc.size(), edits, j.located, r.encoding, &out),
                  build_status::ok);
        std::string want = "<title>ab</title><body><p>ab " + std::string(r.cd) +
                           " ab</p><!-- ab --><p>" + r.ef + " ab</p></body>";
        EXPECT_EQ(std::string(out.bytes.get(), out.len), want) << static_cast<int>(r.encoding);
    }
}

// The change report between two versions, as the store computes it from a
// snapshot: the stretch between the common prefix and suffix.
change_report change_of(const std::string& was, const std::string& now) {
    change_report c;
    c.has_snapshot = true;
    while (c.offset < was.size() && c.offset < now.size() && was[c.offset] == now[c.offset])
        c.offset++;
    std::uint64_t s = 0;
    while (s < was.size() - c.offset && s < now.size() - c.offset &&
           was[was.size() - 1 - s] == now[now.size() - 1 - s])
        s++;
    c.was_len = was.size() - c.offset - s;
    c.now_len = now.size() - c.offset - s;
    return c;
}

// Where each edit now stands: only when it lies wholly outside the changed
// stretch and is still body text at its shifted offset.
TEST(Retry, OffsetsOfOccurrencesTheChangeLeftAlone) {
    const std::string was = "<body><p>one two three</p><p>four</p></body>";
    struct row {
        const char* name;
        std::string now;
        std::vector<edit_input> edits;
        std::vector<std::int64_t> want;
    };
    const row rows[] = {
        {"an insertion before moves it", "<body><p>zero one two three</p><p>four</p></body>",
         {{"two", "2"}, {"four", "4"}}, {18, 34}},
        {"a change after leaves it", "<body><p>one two three</p><p>FOUR</p></body>",
         {{"one", "1"}}, {9}},
        {"a change inside it loses it", "<body><p>one twX three</p><p>four</p></body>",
         {{"two", "2"}, {"one", "1"}}, {-1, 9}},
        {"touching the stretch's edge is outside", "<body><p>one two3 three</p><p>four</p></body>",
         {{"two", "2"}, {"three", "3"}}, {13, 18}},
        {"an edit that was already refused in its version", "<body><p>one</p></body>",
         {{"five", "5"}}, {-1}},
        {"at names the occurrence in the old version",
         "<body><p>x one two three</p><p>four</p></body>", {{"o", "0", 30}, {"o", "0", 31}},
         {32, -1}},
    };
    for (const row& r : rows) {
        body_model now_model;
        ASSERT_EQ(body_model_build(r.now.data(), r.now.size(), &now_model), body_ok) << r.name;
        EXPECT_EQ(retry_offsets(was, r.now, &now_model, change_of(was, r.now), r.edits), r.want)
            << r.name;
    }
    // Text that the change put in a comment, though it lies after the
    // change, is no occurrence; text after the comment still is.
    const std::string open_was = "<body><p>one</p><p>x --> two</p></body>";
    const std::string open_now = "<body><p>one</p><!--<p>x --> two</p></body>";
    body_model open_model;
    ASSERT_EQ(body_model_build(open_now.data(), open_now.size(), &open_model), body_ok);
    EXPECT_EQ(retry_offsets(open_was, open_now, &open_model, change_of(open_was, open_now),
                            std::vector<edit_input>{{"x", "1"}, {"two", "2"}}),
              (std::vector<std::int64_t>{-1, 29}));
    // A current version without a body, or an old one without: nothing can
    // be told.
    EXPECT_EQ(retry_offsets(was, "<p>one</p>", nullptr, change_of(was, "<p>one</p>"),
                            std::vector<edit_input>{{"one", "1"}}),
              std::vector<std::int64_t>{-1});
    body_model m;
    const std::string now = "<body>one</body>";
    ASSERT_EQ(body_model_build(now.data(), now.size(), &m), body_ok);
    EXPECT_EQ(retry_offsets("one", now, &m, change_of("one", now),
                            std::vector<edit_input>{{"one", "1"}}),
              std::vector<std::int64_t>{-1});
}

TEST(FindFrom, ListsFromAnOffsetAndCountsTheWholeBody) {
    doc_fixture f(page);
    struct row {
        std::uint64_t from;
        std::int32_t limit;
        std::vector<std::uint64_t> offsets;
        bool more;
    };
    const row rows[] = {
        {0, 50, {26, 32, 55}, false}, {0, 2, {26, 32}, true}, {27, 1, {32}, true},
        {32, 2, {32, 55}, false},     {56, 50, {}, false},    {1000, 5, {}, false},
    };
    const std::uint64_t body_start = f.model.body_start;
    for (const row& r : rows) {
        find_listing l = find_from(f.doc.data(), &f.model, "ab", r.from, r.limit);
        EXPECT_EQ(l.count, 3) << r.from;
        EXPECT_EQ(l.offsets, r.offsets) << r.from << "/" << r.limit;
        EXPECT_EQ(l.more, r.more) << r.from << "/" << r.limit;
    }
    EXPECT_EQ(f.model.body_start, body_start) << "the model is put back";
}

}  // namespace
