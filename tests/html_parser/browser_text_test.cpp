// browser_text: which bytes a browser reads as text, case by case through
// the tokenizer's states and the tree context that switches them, and the
// form of the stretches it hands out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "html_parser/browser_text.h"

namespace {

// The bytes outside every stretch, in order; fails the test when the
// stretches are empty, out of order, touching or outside the document.
std::string text_of(const std::string& doc) {
    // The cursor is set up over the bytes of doc, then asked for one excluded stretch after
    // another. What lies between stretches is collected, so the result is raw source: references
    // stay encoded and a partly excluded character leaves its remaining bytes behind.
    browser_text t;
    browser_text_init(&t, doc.data(), static_cast<std::int32_t>(doc.size()));
    std::string text;
    // Starting last at -1 lets a first stretch begin at offset 0. From then on last is the
    // previous end, and s must lie beyond it, not at it: the two tags of "<p><b>x" have to come as
    // one stretch 0-6, not as 0-3 and 3-6.
    std::int32_t s, e, last = -1;
    std::int32_t kept = 0;
    while (browser_text_next(&t, &s, &e)) {
        EXPECT_LT(s, e) << doc;
        EXPECT_GT(s, last) << "stretches out of order or touching in " << doc;
        EXPECT_LE(e, static_cast<std::int32_t>(doc.size())) << doc;
        // The expectations above record a failure but do not stop the function. With s below kept
        // the difference would be negative, and its cast to size_t would become a huge count, so a
        // stretch that goes backwards ends the walk here.
        if (s < kept) return text;
        // Stretches are half-open. In "a<!-- b -->c" the comment is 1-11: this adds the one byte
        // before offset 1, kept moves to 11, and the tail added after the loop is "c".
        text += doc.substr(static_cast<std::size_t>(kept), static_cast<std::size_t>(s - kept));
        kept = e;
        last = e;
    }
    // The tail behind the last stretch is text too, and so is the whole document when there was no
    // stretch. The guard also keeps substr from throwing if a stretch ended past the document.
    if (kept < static_cast<std::int32_t>(doc.size())) text += doc.substr(static_cast<std::size_t>(kept));
    return text;
}

// The document is a std::string rather than a C string so that it can hold a NUL byte. The
// expected text is what text_of returns for it, and the name appears only in failure messages.
struct text_case {
    const char* name;
    std::string doc;
    std::string text;
};

// EXPECT_EQ, not ASSERT_EQ, so that one wrong case does not hide those after it. The count is
// passed separately because the array arrives as a pointer.
void check(const text_case* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) EXPECT_EQ(text_of(cases[i].doc), cases[i].text) << cases[i].name;
}

// A count of zero or less gives an empty string.
std::string repeat(const char* piece, int n) {
    std::string s;
    while (n-- > 0) s += piece;
    return s;
}

}  // namespace

TEST(browser_text, tags_and_attributes) {
    // The NUL case passes its length of 3 explicitly. Built from the bare literal, the string
    // would end at the NUL and the document would be just "a".
    const text_case cases[] = {
        {"a non-ASCII attribute name", "<p data-\xC3\xA9=\"hello\">x</p>", "x"},
        {"a > inside quotes", "<a title=\"x>y\" alt='p\"q>'>z", "z"},
        {"an unquoted value ends at >", "<a href=x>y>z", "y>z"},
        {"quotes inside an unquoted value", "<a b=x\"y>z", "z"},
        {"no space between attributes", "<a x=\"1\"y=\"2\">z", "z"},
        {"an attribute value holding a line feed", "<a title=\"x\n<b>\">y", "y"},
        {"a quote in an attribute name", "<a x\"=1>z", "z"},
        {"self-closing and a stray /", "<br/>a<p / x>b", "ab"},
        {"an end tag with attributes", "</p x=\">\">a", "a"},
        {"a tag cut off by the end", "a<p title=\"x", "a"},
        {"character references are text", "a&amp;b&lt;&#60;&nbsp", "a&amp;b&lt;&#60;&nbsp"},
        // A browser shows these '<' as text; they and the byte after them
        // are excluded all the same.
        {"a < before a blank", "a < b", "a b"},
        {"a < before a digit", "I <3 you", "I  you"},
        {"a < before a non-ASCII byte", "x<\xC3\xA9y", "x\xA9y"},
        {"a < before another <", "a<<b>c", "ac"},
        {"a < at the end", "a<", "a"},
        {"</ at the end", "a</", "a"},
        {"</> is dropped", "a</>b", "ab"},
        {"</ and a non-letter: a bogus comment", "a</ x>b", "ab"},
        {"<? a bogus comment", "a<?php x ?>b", "ab"},
        {"a NUL byte", std::string("a\0b", 3), "ab"},
    };
    check(cases, std::size(cases));
}

// "<!-->" and "<!--->" end at their own '>' here, while html_scan, by the cases in
// html_parser_test.cpp, reads on to a later "-->". The two sets of expectations differ on purpose
// of the rules they test and cannot be copied across.
TEST(browser_text, comments_and_declarations) {
    const text_case cases[] = {
        {"a comment", "a<!-- b -->c", "ac"},
        {"<!----> is empty", "a<!---->b", "ab"},
        {"<!--> closes itself", "a<!-->b", "ab"},
        {"<!---> closes itself", "a<!--->b", "ab"},
        {"--!> closes a comment", "a<!-- b --!>c", "ac"},
        {"-- > does not", "a<!-- b -- >c-->d", "ad"},
        {"three dashes before >", "a<!--b--->c", "ac"},
        {"a comment holding <!--", "a<!-- <!-- -->b", "ab"},
        {"a comment without end runs to the end", "a<!-- b", "a"},
        {"DOCTYPE", "<!DOCTYPE html>a", "a"},
        {"a > in a quoted DOCTYPE identifier ends it", "<!DOCTYPE html PUBLIC \"a>b\">c", "b\">c"},
        {"<! and a word: a bogus comment", "<!x y>a", "a"},
        {"CDATA outside svg and math is a bogus comment", "<![CDATA[>a]]>b", "a]]>b"},
    };
    check(cases, std::size(cases));
}

// In the double-escaped case the inner <script> after "<!--" makes the first </script> merely
// leave the double escape. The second one closes the element, so "D" alone is text. With <scripts>
// the name goes on past "script", no double escape begins, and the first </script> closes it.
// After pre and listing one line break belongs to the excluded stretch, CR LF counting as one.
TEST(browser_text, raw_text_script_and_plaintext) {
    const text_case cases[] = {
        {"title", "<title>a<b>c</title>d", "d"},
        {"textarea ends only at its own end tag", "<textarea>a</textareax></textarea>b", "b"},
        {"end tag in other case, with blanks", "<title>a</TITLE >b", "b"},
        {"end tag with attributes", "<title>a</title x=\"</p>\">b", "b"},
        {"a '<' that starts no end tag", "<title>a</titl<b></title>c", "c"},
        {"style", "<style>a</style>b", "b"},
        {"xmp", "<xmp><b>a</b></xmp>c", "c"},
        {"iframe", "<iframe><p>a</p></iframe>b", "b"},
        {"noembed", "<noembed>a</noembed>b", "b"},
        {"noframes", "<noframes>a</noframes>b", "b"},
        {"raw text never closed", "<style>a<p>b", ""},
        {"a </div> in a script string", "<script>var t = \"</div>\"; var n = 1;</script>y", "y"},
        {"a script's <!-- -->", "<script>a<!--b-->c</script>d", "d"},
        {"an escaped script ends at </script>", "<script><!-- a </script>b", "b"},
        {"a double-escaped </script> does not end it",
         "<script><!--<script>A</script>B-->C</script>D", "D"},
        {"<script in a double escape needs a delimiter",
         "<script><!--<scripts>A</script>B", "B"},
        {"--> leaves the double escape", "<script><!--<script>-->x</script>y", "y"},
        {"plaintext never ends", "<plaintext>a</plaintext>b", ""},
        {"a line feed after pre", "<pre>\nab</pre>", "ab"},
        {"CR LF after listing", "<listing>\r\nab", "ab"},
        {"only one line feed", "<pre>\n\nab", "\nab"},
    };
    check(cases, std::size(cases));
}

TEST(browser_text, element_names_in_any_case_near_the_end_and_far_from_it) {
    // A name is looked up a word at a time where 16 bytes can be read from
    // it, else byte by byte: "<name>a" takes the second way, the same with
    // blanks behind it the first. Names of 8 and 9 bytes end in the second
    // word; the others only begin like a name that hides its contents.
    struct name_case {
        const char* name;
        // True if the element's contents are no text. The elements are left unclosed below, so the
        // exclusion then runs to the end of the document.
        bool hides;
    };
    // The names that hide nothing are near misses: one letter short, one letter too many, a known
    // name behind a prefix, a non-ASCII byte inside, and long names that fill most or all of a
    // 16-byte read.
    const name_case names[] = {
        {"title", true},     {"TITLE", true},      {"tItLe", true},     {"textarea", true},
        {"TextArea", true},  {"style", true},      {"xmp", true},       {"IFRAME", true},
        {"noembed", true},   {"NoFrames", true},   {"plaintext", true}, {"PLAINTEXT", true},
        {"titles", false},   {"titl", false},      {"t", false},        {"textareas", false},
        {"x-title", false},  {"titÅ" "e", false}, {"abcdefghijklmn", false},
        {"abcdefghijklmnop", false},
    };
    for (const name_case& c : names) {
        const std::string near = std::string("<") + c.name + ">a";
        // Twenty blanks are enough for even the shortest name: "t>a" is 3 bytes and becomes 23.
        // For "title" the bytes from the name on go from 7 to 27.
        const std::string blanks(20, ' ');
        EXPECT_EQ(text_of(near), c.hides ? "" : "a") << near;
        // The blanks are expected back because "a" precedes them. White space at the very start of
        // a document is not text.
        EXPECT_EQ(text_of(near + blanks), c.hides ? "" : "a" + blanks) << near;
    }
}

// A byte counts as text only if it is text in each reading followed. In
// "<noscript><!--</noscript>x-->y" scripting on ends the raw text at </noscript> and shows
// "x-->y", scripting off has a comment up to "-->" and shows "y", so "y" remains. The style in a
// select works the same way, with ignoring or honouring the style tag as the two readings.
TEST(browser_text, every_reading) {
    const text_case cases[] = {
        // With scripting on noscript is RAWTEXT, with it off markup.
        {"noscript", "<noscript><p>a</p></noscript>b", "b"},
        {"a comment only scripting off reads", "<noscript><!--</noscript>x-->y", "y"},
        {"a script only scripting off reads", "<noscript><script></noscript>x</script>y", "y"},
        {"noscript in svg is an svg element", "<svg><noscript>a</noscript></svg>b", "ab"},
        // Older browsers ignore most start tags in a select, newer ones not.
        {"a style in a select", "<select><style><!--</style>x--></select>y", "y"},
        {"text in a select", "<select><option>a</option></select>b", "ab"},
        {"a script in a select", "<select><script>a</script>b</select>", "b"},
        {"a textarea ends a select", "<select><textarea>a</textarea>b", "b"},
    };
    check(cases, std::size(cases));
}

TEST(browser_text, svg_and_math) {
    const text_case cases[] = {
        {"text in svg", "<svg><text>a</text></svg>b", "ab"},
        {"CDATA in svg", "<svg><![CDATA[a<b>]]>c</svg>d", "cd"},
        {"CDATA after svg", "<svg></svg><![CDATA[>a]]>b", "a]]>b"},
        {"style in svg is no raw text", "<svg><style><a title=\"</style>x\">y</a></style></svg>z",
         "z"},
        {"script in svg is code", "<svg><script>a</script>b</svg>c", "bc"},
        {"a self-closing svg opens nothing", "<svg/><![CDATA[>a]]>b", "a]]>b"},
        // A tooltip and a description: no text of the page.
        {"svg title and desc hold no text", "<svg><title>a</title><desc>c</desc></svg>b", "b"},
        {"an end tag closes what it names", "<svg><g><path></g><![CDATA[>a]]>b</svg>", "b"},
        {"... in any case, with blanks", "<svg><title>a</TITLE ><xmp>b</xmp>c", "bc"},
        {"a breakout tag leaves svg", "<svg><p>a<style>b</style>c", "ac"},
        {"font with color leaves svg", "<svg><font color=x><![CDATA[>a]]>b", "a]]>b"},
        {"font without stays", "<svg><font><![CDATA[>a]]>b", "b"},
        {"a script at an integration point",
         "<svg><foreignObject><script>a</script>b</foreignObject></svg>", "b"},
        {"a script at a MathML text integration point", "<math><mi><script>a</script>x</mi></math>",
         "x"},
        {"xmp at an HTML annotation-xml", "<math><annotation-xml encoding=\"Text/HTML\"><xmp>a</xmp>b",
         "b"},
        {"xmp at another annotation-xml", "<math><annotation-xml encoding=\"x\"><xmp>a</xmp>b", "ab"},
        {"svg inside annotation-xml", "<math><annotation-xml><svg><foreignObject><xmp>a</xmp>b", "b"},
        {"the first encoding attribute counts",
         "<math><annotation-xml encoding=x encoding=text/html><xmp>a</xmp>b", "ab"},
        // Whether these close the svg depends on elements the context does
        // not hold: every reading.
        {"an end tag naming an element outside", "<div><svg></div><![CDATA[>a]]>b", "b"},
        {"</p> in svg", "<svg></p><![CDATA[>a]]>b", "b"},
        {"</template> closes svg in it", "<template><svg></template><![CDATA[>a]]>b", "a]]>b"},
        // Template contents are inert, and a browser drops text after a col.
        {"text in template", "<template>a<b>c</b></template>d<template><col>e</template>", "d"},
        {"nested within the bound", "<svg>" + repeat("<g>", 20) + "x", "x"},
        // Past what is followed, everything is excluded.
        {"nested past the bound", "<svg>" + repeat("<g>", 40) + "x", ""},
        // HTML elements there are followed until their own end tag.
        {"an HTML element at an integration point",
         "<svg><foreignObject><div>a</div></foreignObject></svg>b", "ab"},
        {"a formatting element at a MathML text integration point",
         "<math><mtext><i>Hello</i></mtext></math>Tail", "HelloTail"},
        {"CDATA after it closed", "<svg><foreignObject><b>x</b><![CDATA[y]]>z", "xz"},
        {"a formatting element reopened at an integration point",
         "<p><b></p><svg><foreignObject>x</foreignObject></svg>y", ""},
        {"... or a '<' that starts no tag there",
         "<p><b></p><svg><foreignObject>< </foreignObject></svg>y", ""},
        {"formatting elements closed in order",
         "<b>a</b><svg><foreignObject>x</foreignObject></svg>y", "axy"},
        // </p> in foreign content closes its elements up to an integration
        // point, or (older rules) none of them; never past one, since the
        // <p> it would close is looked for only up to there. So the
        // textarea opens in MathML, where it holds text.
        {"</p> inside svg/math closes no integration point",
         "<p><math><mtext><math><mrow></p><mglyph><textarea>Z</textarea>", "Z"},
        {"a frameset after text is ignored", "a<frameset>b", "ab"},
        {"a frameset takes the body's place", "<p><frameset>b", ""},
        {"a template rules a later frameset out", "<p><template><body></template><frameset>b", "b"},
    };
    check(cases, std::size(cases));
}

TEST(browser_text, white_space_before_the_body) {
    // It stays in the head or the html element.
    const text_case cases[] = {
        {"before and after html", "\n<html>\n<head>\n<title>t</title>\n</head>\n<body>\nx",
         "\nx"},
        {"before an implied body", "<title>t</title>\n \nx<p>", "x"},
        {"text ends it", " a <b>", "a "},
        {"a comment does not", " <!--c--> <p>", ""},
    };
    check(cases, std::size(cases));
}

TEST(browser_text, more_readings_than_followed) {
    // Each unclosed noscript whose markup reading opens an svg keeps one
    // more reading: past the bound the rest is excluded.
    std::string doc;
    // With scripting on, the <svg> is raw text and the context stays as it was. With it off, an
    // svg remains open, so the readings differ from there on, though "a" is text in both.
    for (int i = 0; i < 2; i++) doc += "<noscript><svg></noscript>a";
    EXPECT_EQ(text_of(doc), "aa");
    doc.clear();
    for (int i = 0; i < 8; i++) doc += "<noscript><svg></noscript>a";
    // Eight repetitions would give eight letters if all readings were followed. Asking for fewer
    // shows that the rest was excluded without tying the test to the exact bound.
    EXPECT_LT(text_of(doc).size(), 8u);
}

TEST(browser_text, a_document_without_markup) {
    // No stretch can pass the checks in text_of for an empty document, so the first call to
    // browser_text_next has to report the end.
    EXPECT_EQ(text_of(""), "");
    EXPECT_EQ(text_of("plain"), "plain");
    // Blanks that no text or element follows still count as leading white space, so the whole
    // document is one stretch.
    EXPECT_EQ(text_of("   "), "");
}
