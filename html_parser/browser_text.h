// Which bytes of a document a browser reads as text.
//
// The tag scanner's rules are simpler than a browser's: a tag the scanner
// finds malformed, a "</div>" inside a script string, the contents of an
// iframe or of a noscript are markup or script to a browser but text to the
// scanner. browser_text follows the tokenizer of the HTML standard (its data,
// tag, attribute, comment, DOCTYPE, CDATA, RCDATA, RAWTEXT, script data and
// PLAINTEXT states) with the little tree context that decides its switches
// (open svg/math elements and their integration points, HTML elements
// opened there, template, select) and the insertion modes of the
// document's start (initial, before html, before head, in head, in head
// noscript, after head), which decide where the body begins: at its <body>
// tag, or where a browser implies it, at the first character or tag that
// cannot stay in the head. It hands out, in increasing order, the stretches
// of bytes that are NOT character data of the data state in the body.
// Character references there are text; so is nothing else.
//
// Also handed out, though a browser keeps them in its tree: the contents of
// templates (inert), of svg title and desc (a tooltip) and of svg script and
// style (code), white space before the body, a '<' that starts no tag and
// the byte after it (a replacement there could make a tag of it), NUL
// bytes, the line feed a browser drops after <pre> and <listing>, and all of
// a frameset document (one whose <frameset> nothing before it ruled out).
//
// It fails safe: where a browser's reading depends on what cannot be known
// here (scripting on or off for noscript; the old or the new parsing of
// select; whether an end tag inside svg/math closes elements opened outside
// it) it follows every reading at once, up to browser_readings_max of them,
// and a byte is text only when every reading sees text. Where it cannot
// follow, everything from there to the end is handed out: more readings
// than browser_readings_max, svg/math/template nested deeper than
// browser_frames_max, a select at an integration point, text or a tag at
// an integration point while a formatting element may be left to reopen
// (which it does not track beyond counting start and end tags), an
// annotation-xml encoding written with character references. An HTML
// element at an integration point is followed until its own end tag: any
// other end tag leaves it open, never fewer elements than a browser keeps.
//
// One forward pass, linear in the input, no allocation: the state is one
// struct, and each reading's step reads from its own position.
#pragma once

#include <cstdint>

inline constexpr int browser_readings_max = 4;
inline constexpr int browser_frames_max = 32;

// One open element of the tree context: a foreign (svg or MathML) element,
// or an HTML template or select that bounds them.
struct browser_frame {
    std::int32_t name_off;  // the element's name in the document (foreign and HTML ones)
    std::int32_t name_len;
    unsigned char kind;     // frame_kind in browser_text.cpp
    unsigned char ip;       // integration point kind
    unsigned char hide;     // text inside is no text to the person (template, svg title/desc)
};

// Positions asked about (browser_text_ask), in increasing order, and for
// each, set to 1 where some reading could reopen a formatting element at a
// text run there.
struct browser_queries {
    const std::int32_t* at;
    std::int32_t count;
    unsigned char* reopens;
};

// One reading of the document: a tokenizer state and its tree context.
struct browser_reading {
    std::int32_t pos;           // the next byte this reading reads
    std::int32_t tag_name_off;  // the tag being read: its name
    std::int32_t tag_name_len;
    std::int32_t attr_off;      // the attribute name or value being read
    std::int32_t fmt_total;     // formatting elements possibly still listed
    std::int32_t nul_at;        // the first NUL at or after an earlier pos, or -1
    std::int32_t tag_start;     // the '<' of the tag being read
    std::int32_t body_at;       // where this reading's body began, or -1
    unsigned char state;
    unsigned char mode;         // the insertion mode, up to the body's (mode_* in browser_text.cpp)
    unsigned char frameset_ok;  // a <frameset> would still replace the body
    unsigned char body_implied;  // body_at is where a browser implied it
    unsigned char raw;          // the element whose end tag ends RCDATA/RAWTEXT/script
    unsigned char matched;      // bytes of that name (or of "script") matched so far
    unsigned char tag_flags;    // end tag, self-closing, attributes watched
    unsigned char tag_id;       // what the tag's name is to the tree context
    unsigned char tag_bits;
    unsigned char flags;        // pending exclusions of the data state
    unsigned char depth;        // frames in use
    unsigned char fork_noscript;  // the step asks for a reading that reads on as data
    signed char fork_depth[2];    // ... or for readings with this many frames, -1: none
    unsigned char fmt_listed;     // a formatting element may be listed (not closed as begun)
    unsigned char fmt_listed_was;  // ... before the last formatting start tag
    unsigned char fmt_just;       // that start tag's tag_id while no tag came after it, or 0
    unsigned char may_reopen;     // text here could reopen a formatting element
    std::int32_t query_next;      // the first of the queries not yet answered
    browser_queries* queries;     // the pass's
    unsigned char formatting[14];
    browser_frame frames[browser_frames_max];
};

struct browser_text {
    const char* data;
    std::int32_t len;
    std::int32_t decided;  // every byte before it is classified
    std::int32_t count;    // readings in use
    browser_reading readings[browser_readings_max];
    std::int32_t run_end[browser_readings_max];  // each reading's last run
    unsigned char run_text[browser_readings_max];
    unsigned char pending;  // an excluded stretch not yet handed out
    std::int32_t pending_start;
    std::int32_t pending_end;
    browser_queries queries;
};

// Starts a pass over the len bytes of data, which must stay alive meanwhile.
void browser_text_init(browser_text* t, const char* data, std::int32_t len);

// Asks, for each of the n positions at (increasing; each in text), whether
// a text run there might reopen a formatting element (a, b, ..., u) that is
// on a browser's list of active formatting elements but no longer open,
// popped by another element's end; the pass sets reopens[i] to 1 where it
// might (and leaves the others alone). Conservative: while any formatting
// element may be listed, every tag may leave one to reopen but a
// formatting element's start tag outside foreign content, template and
// select (which reopens them all first) and the end tag that closes it with
// no tag between (which leaves the list as that start tag found it). Call before the first browser_text_next; the arrays
// stay alive through the pass, whose last browser_text_next answers.
void browser_text_ask(browser_text* t, const std::int32_t* at, std::int32_t n,
                      unsigned char* reopens);

// Where the body begins once every reading is in it (the end of a <body>
// tag, or the '<' or character at which a browser implies it; len when it
// is implied at the end), and whether it was implied. After the last
// stretch: -1 when there is no body (a frameset document).
struct browser_body {
    std::int32_t start;
    bool implied;
};
browser_body browser_text_body(const browser_text* t);

// The next stretch [*start, *end) that a browser does not read as text:
// 1, or 0 when the document has no more. Stretches come in increasing order,
// are never empty and never touch one another.
[[nodiscard]] int browser_text_next(browser_text* t, std::int32_t* start, std::int32_t* end);
