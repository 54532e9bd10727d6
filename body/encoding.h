// The character encoding a document declares, as far as a replacement needs
// to know it: whether the bytes of new text may go in as UTF-8, must go in as
// ASCII (non-ASCII characters as numeric character references), or cannot go
// in at all.
//
// A declaration counts when it stands before the body: a byte-order mark; an
// XML declaration at the very start; a <meta charset> or a <meta http-equiv
// content-type> with a charset in its content (outside comments). Labels are
// those of the WHATWG Encoding Standard (case and surrounding blanks
// ignored); an unknown label declares nothing. When several declarations
// differ, the most cautious one counts, since a browser may follow any of
// them; a byte-order mark alone decides, as it does in a browser.
#pragma once

#include <string_view>

enum class doc_encoding {
    utf8,              // declared UTF-8, or nothing declared
    ascii_compatible,  // another encoding in which ASCII bytes are ASCII
    not_ascii,         // UTF-16, ISO-2022-JP, the replacement encoding
};

struct declared_encoding {
    doc_encoding kind = doc_encoding::utf8;
    // The label of the declaration that decided, as written in the document
    // (for a byte-order mark, its bytes); empty when nothing was declared.
    std::string_view label;
};

// Pure: looks only at the bytes, up to the first <body start tag.
declared_encoding detect_declared_encoding(std::string_view doc);

// The class of one WHATWG encoding label, or false when it is none.
bool encoding_of_label(std::string_view label, doc_encoding* kind);
