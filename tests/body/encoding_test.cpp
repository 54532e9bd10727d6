// The encoding a document declares before its body.
#include <gtest/gtest.h>

#include <string>

#include "body/encoding.h"

namespace {

const char* kind_name(doc_encoding k) {
    switch (k) {
    case doc_encoding::utf8: return "utf8";
    case doc_encoding::ascii_compatible: return "ascii_compatible";
    case doc_encoding::not_ascii: return "not_ascii";
    }
    return "?";
}

TEST(declared_encoding, of_documents) {
    using enum doc_encoding;
    struct {
        const char* name;
        std::string doc;
        doc_encoding kind;
        const char* label;
    } cases[] = {
        {"nothing declared", "<html><head><title>x</title></head><body>voil\xc3\xa0</body>", utf8, ""},
        {"empty", "", utf8, ""},
        {"meta charset utf-8", "<meta charset=\"utf-8\"><body>", utf8, "utf-8"},
        {"meta charset latin1, unquoted", "<head><meta charset=latin1></head><body>", ascii_compatible,
         "latin1"},
        {"label case and blanks ignored", "<META CharSet=' ISO-8859-1 '><body>", ascii_compatible,
         " ISO-8859-1 "},
        {"meta self-closed, quoted", "<meta charset='windows-1252'/><body>", ascii_compatible,
         "windows-1252"},
        {"an unquoted value takes the '/' behind it", "<meta charset=windows-1252/><body>", utf8,
         ""},
        {"http-equiv content type", "<meta http-equiv=\"Content-Type\" content=\"text/html; "
                                    "charset=koi8-r\"><body>", ascii_compatible, "koi8-r"},
        {"content before http-equiv", "<meta content='text/html;charset = \"cp1251\"' "
                                      "http-equiv=content-type><body>", ascii_compatible, "cp1251"},
        {"content without http-equiv declares nothing",
         "<meta content=\"text/html; charset=iso-8859-2\"><body>", utf8, ""},
        {"http-equiv of another kind", "<meta http-equiv=refresh content=\"charset=latin2\"><body>",
         utf8, ""},
        {"charset wins over content", "<meta charset=utf-8 http-equiv=content-type "
                                      "content=\"text/html; charset=latin2\"><body>", utf8, "utf-8"},
        {"first of a repeated attribute counts", "<meta charset=utf-8 charset=latin1><body>", utf8,
         "utf-8"},
        {"unknown label declares nothing", "<meta charset=klingon><body>", utf8, ""},
        {"unknown, then a known one", "<meta charset=klingon><meta charset=l2><body>",
         ascii_compatible, "l2"},
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><html><body>",
         ascii_compatible, "ISO-8859-15"},
        {"xml declaration only at the start", " <?xml version='1.0' encoding='latin1'?><body>", utf8,
         ""},
        {"utf-16 label", "<meta charset=utf-16><body>", not_ascii, "utf-16"},
        {"iso-2022-jp", "<meta http-equiv=Content-Type content=\"text/html; charset=ISO-2022-JP\">"
                        "<body>", not_ascii, "ISO-2022-JP"},
        {"replacement encoding", "<meta charset=iso-2022-kr><body>", not_ascii, "iso-2022-kr"},
        {"multi-byte, ASCII-compatible", "<meta charset=Shift_JIS><body>", ascii_compatible,
         "Shift_JIS"},
        {"the most cautious of several", "<meta charset=utf-8><meta charset=latin1>"
                                         "<meta charset=windows-1250><body>", ascii_compatible,
         "latin1"},
        {"utf-16 among them wins", "<meta charset=latin1><meta charset=utf-16le><body>", not_ascii,
         "utf-16le"},
        {"utf-8 byte-order mark decides", "\xEF\xBB\xBF<meta charset=latin1><body>", utf8,
         "\xEF\xBB\xBF"},
        {"utf-16le byte-order mark", "\xFF\xFE<\0b\0", not_ascii, "\xFF\xFE"},
        {"utf-16be byte-order mark", "\xFE\xFF\0<\0b", not_ascii, "\xFE\xFF"},
        // Not before the body, or not a declaration at all.
        {"meta in the body", "<head></head><body><meta charset=latin1>", utf8, ""},
        {"body with attributes ends the scan", "<body class=x><meta charset=latin1>", utf8, ""},
        {"meta in a comment", "<!-- <meta charset=latin1> --><body>", utf8, ""},
        {"<!--> is a whole comment", "<!--><meta charset=latin1><body>", ascii_compatible, "latin1"},
        {"unclosed comment", "<!-- <meta charset=latin1>", utf8, ""},
        {"a '>' in a quoted value ends no tag", "<p title=\"a > <meta charset=latin1>\"><body>", utf8,
         ""},
        {"an element named metax", "<metax charset=latin1><body>", utf8, ""},
        {"bodyx is not the body", "<bodyx><meta charset=latin1><body>", ascii_compatible, "latin1"},
        {"end tag </body> does not stop", "</body><meta charset=latin1>", ascii_compatible, "latin1"},
        {"cut off inside a meta", "<meta charset=\"latin1", ascii_compatible, "latin1"},
        {"cut off after the name", "<meta", utf8, ""},
    };
    for (auto& c : cases) {
        declared_encoding e = detect_declared_encoding(c.doc);
        EXPECT_STREQ(kind_name(e.kind), kind_name(c.kind)) << c.name;
        EXPECT_EQ(std::string(e.label), c.label) << c.name;
    }
}

TEST(declared_encoding, labels_by_class) {
    using enum doc_encoding;
    struct {
        const char* label;
        bool known;
        doc_encoding kind;
    } cases[] = {
        {"utf8", true, utf8},           {"unicode-1-1-utf-8", true, utf8},
        {"\t UTF-8\n", true, utf8},     {"windows-1252", true, ascii_compatible},
        {"us-ascii", true, ascii_compatible}, {"iso-8859-16", true, ascii_compatible},
        {"koi8-u", true, ascii_compatible},   {"gb18030", true, ascii_compatible},
        {"x-user-defined", true, ascii_compatible}, {"unicodefffe", true, not_ascii},
        {"ucs-2", true, not_ascii},     {"csiso2022jp", true, not_ascii},
        {"hz-gb-2312", true, not_ascii}, {"utf-7", false, utf8},
        {"latin-1", false, utf8},       {"", false, utf8},
        {"utf-8x", false, utf8},
    };
    for (auto& c : cases) {
        doc_encoding kind = utf8;
        EXPECT_EQ(encoding_of_label(c.label, &kind), c.known) << c.label;
        if (c.known) {
            EXPECT_STREQ(kind_name(kind), kind_name(c.kind)) << c.label;
        }
    }
}

}  // namespace
