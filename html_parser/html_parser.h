// A tolerant HTML tag scanner and the text pool that holds a tag's names and
// values while the scanner's callback runs.
//
// html_scan makes one forward pass over a document and reports every start
// and end tag it recognises, in the order of their '<'. It builds no tree,
// never writes to the document and reports no errors: markup that does not
// fit its rules is passed over as text, and markup cut off by the end of the
// buffer ends the scan. It never reads data[len] or beyond.
//
// Byte classes (unsigned bytes, plain ASCII; 0x80-0xFF belong to none):
//   white space  0x09-0x0D and 0x20
//   name byte    0x21-0x7E except '<', '=', '>' and '/'
//   printable    0x21-0x7E
#pragma once

#include <cstdint>

// ---- Text pool ---------------------------------------------------------------

// A growable buffer of NUL-terminated pieces. It may start on storage that
// its owner provides (owned == 0); the first growth moves it to a heap block
// of its own (owned == 1), which the owner frees with pool_release. Offsets
// into buf survive growth; pointers into it do not.
struct text_pool {
    char* buf;
    std::int32_t cap;
    std::int32_t len;  // bytes in use, the pieces' NULs included
    unsigned char owned;
    unsigned char failed;  // set once an allocation failed; nothing grows after
};

inline constexpr unsigned pool_lower = 0x1;   // ASCII A-Z of the piece become a-z
inline constexpr unsigned pool_decode = 0x2;  // character references are decoded

// Makes room for n more bytes. 1 on success; 0 when memory ran out, with the
// pool unchanged apart from `failed`.
[[nodiscard]] int pool_reserve(text_pool* pool, std::int32_t n);

// Appends [beg, end) as one NUL-terminated piece, decoding and/or
// lower-casing as the flags say. 1 on success; 0 when memory ran out, with
// nothing appended.
[[nodiscard]] int pool_append(text_pool* pool, const char* beg, const char* end, unsigned flags);

// Frees the heap block of an owned pool.
void pool_release(text_pool* pool);

// *cursor points at a '&'; end is one past the last byte that may be read.
// Returns the character (1-127) and moves *cursor past the reference, or
// returns -1 and leaves *cursor alone.
int decode_char_ref(const char** cursor, const char* end);

// ---- Tag scanner -------------------------------------------------------------

struct html_attr {
    const char* name;        // lower-cased, NUL-terminated, in the pool
    const char* value;       // decoded, NUL-terminated, in the pool
    const char* raw;         // where the value's source begins in the document
    std::int32_t raw_len;    // quoted: value length + 2; unquoted: its length;
                             // no value: the name's length
    std::int32_t name_off;   // offsets of name and value in the pool
    std::int32_t value_off;
};

struct html_tag {
    const char* name;           // lower-cased, NUL-terminated, in the pool
    unsigned char closing;      // 1 for </name>
    std::int32_t attr_count;    // always 0 for an end tag
    html_attr* attrs;           // null when attr_count is 0
    const char* start;          // the tag's '<'
    const char* end;            // one past its '>' or the '<' that cut it short
    const char* content_start;  // end tags paired with a complete start tag:
    const char* content_end;    // one past that start tag, and this tag's start
};

// Called once per complete tag. The record, its attrs and every name and
// value are valid only until the callback returns; start, end, raw and the
// content pointers point into the caller's document.
using tag_callback = void (*)(const html_tag* tag, void* context);

#ifdef SCRIVLANE_TEST_CALLS
// Scans len bytes (len 0 returns at once). 1 when the scan ran to its end;
// 0 when memory ran out and the scan stopped early, so that the tags reported
// are not all the document's tags. Only tests and benchmarks read attributes,
// so it is built only where they define SCRIVLANE_TEST_CALLS and never ships.
[[nodiscard]] int html_scan(const char* data, std::int32_t len, tag_callback callback,
                            void* context);
#endif

// html_scan for a caller that reads no attribute: the same tags with the
// same names, extents and contents, each with attr_count 0 and attrs null.
// It stores no attribute, which spares most of a tag-dense scan's copying.
[[nodiscard]] int html_scan_tags(const char* data, std::int32_t len, tag_callback callback,
                                 void* context);

// from points at the '!' of a "<!", end one past the last byte. Returns where
// the search for the next '<' resumes: after the declaration's '>', at a '<'
// that ends it early, or from + 1 when it is not a declaration.
const char* skip_declaration(const char* from, const char* end);
