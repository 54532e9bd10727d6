// browser_text: the tokenizer states of the HTML standard, per reading, and
// the driver that intersects the readings' text.
//
// Layout: byte classes; tag names; the tree context (frames, the insertion
// modes before the body, what a start or an end tag does to them and which
// tokenizer state follows); the tokenizer's states, one function each; the
// step of one reading; the driver.
//
// A reading's step reads one run of bytes from its position that are all
// text or all not text: in the data state up to the next '<' or NUL, else
// through the markup until the data state is back, a tag has been emitted,
// or the document ends. The tokenizer's states are followed as the standard
// names them; states that differ only in what they emit (the comment's
// less-than states, DOCTYPE's many states, all ended by '>') are folded.
// Carriage returns count as white space, as the input stream's line-break
// normalisation makes them.
#include "html_parser/browser_text.h"

#include <cstring>
#include <iterator>

#include "html_parser/char_ref.h"
#include "html_parser/word_search.h"

namespace {

// ---- Byte classes ------------------------------------------------------------

inline unsigned char at(const char* d, std::int32_t p) { return static_cast<unsigned char>(d[p]); }
inline bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// What ends the runs of a tag: white space (the tokenizer's, without \v),
// and with it '/' and '>' a tag or attribute name, '=' an attribute name
// too, '>' an unquoted value.
enum : unsigned char { k_ws = 1, k_name_end = 2, k_attr_name_end = 4, k_value_end = 8 };

struct byte_kinds {
    unsigned char of[256];
};

constexpr byte_kinds make_kinds() {
    byte_kinds k{};
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'})
        k.of[c] = k_ws | k_name_end | k_attr_name_end | k_value_end;
    k.of[static_cast<unsigned char>('/')] = k_name_end | k_attr_name_end;
    k.of[static_cast<unsigned char>('>')] = k_name_end | k_attr_name_end | k_value_end;
    k.of[static_cast<unsigned char>('=')] = k_attr_name_end;
    return k;
}

constexpr byte_kinds kinds = make_kinds();

inline bool is_ws(unsigned char c) { return kinds.of[c] & k_ws; }

// The first byte at or after q of one of the kinds in mask, or len.
inline std::int32_t until_kind(const char* d, std::int32_t q, std::int32_t len, unsigned char mask) {
    while (q < len && !(kinds.of[at(d, q)] & mask)) q++;
    return q;
}
inline unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// [p, p + n) equals the lower-case literal, ignoring ASCII case.
bool equals_ci(const char* p, std::int32_t n, const char* lit) {
    std::int32_t i = 0;
    for (; i < n; i++)
        if (lit[i] == '\0' || lower(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(lit[i]))
            return false;
    return lit[i] == '\0';
}

// ---- Tag names ---------------------------------------------------------------

enum tag_id : unsigned char {
    t_other,
    // The formatting elements, whose ids 1-14 index browser_reading::formatting.
    t_a, t_b, t_big, t_code, t_em, t_font, t_i, t_nobr, t_s, t_small, t_strike, t_strong, t_tt, t_u,
    // Raw-text elements, in the order of raw_names.
    t_title, t_textarea, t_style, t_xmp, t_iframe, t_noembed, t_noframes, t_noscript, t_script,
    t_plaintext, t_svg, t_math, t_template, t_select, t_pre, t_listing, t_frameset, t_html, t_head,
    t_body, t_br, t_p, t_input, t_keygen, t_annotation_xml, t_foreignobject, t_desc, t_mi, t_mo,
    t_mn, t_ms, t_mtext, t_mglyph, t_malignmark, t_frame_other,
};
static_assert(t_u == sizeof(browser_reading::formatting), "formatting ids index browser_reading::formatting");

enum : unsigned char {
    b_breakout = 1,  // leaves svg/math content for HTML
    b_nopush = 2,    // opens no element in the body: void, or ignored there
    b_table = 4,     // ends a select that a table holds
    b_head = 8,      // a void element that the head takes (base, link, meta, ...)
    b_no_frameset = 16,  // a later <frameset> no longer replaces the body
};

struct tag_entry {
    const char* name;
    unsigned char id;
    unsigned char bits;
};

constexpr tag_entry tag_entries[] = {
    {"a", t_a, 0}, {"b", t_b, b_breakout}, {"big", t_big, b_breakout},
    {"code", t_code, b_breakout}, {"em", t_em, b_breakout}, {"font", t_font, 0},
    {"i", t_i, b_breakout}, {"nobr", t_nobr, b_breakout}, {"s", t_s, b_breakout},
    {"small", t_small, b_breakout}, {"strike", t_strike, b_breakout},
    {"strong", t_strong, b_breakout}, {"tt", t_tt, b_breakout}, {"u", t_u, 0},
    {"title", t_title, 0}, {"textarea", t_textarea, b_no_frameset}, {"style", t_style, 0}, {"xmp", t_xmp, b_no_frameset},
    {"iframe", t_iframe, b_no_frameset}, {"noembed", t_noembed, 0}, {"noframes", t_noframes, 0},
    {"noscript", t_noscript, 0}, {"script", t_script, 0}, {"plaintext", t_plaintext, 0},
    {"svg", t_svg, 0}, {"math", t_math, 0}, {"template", t_template, 0}, {"select", t_select, b_no_frameset},
    {"pre", t_pre, b_breakout | b_no_frameset}, {"listing", t_listing, b_breakout | b_no_frameset}, {"frameset", t_frameset, 0},
    {"html", t_html, b_nopush}, {"head", t_head, b_breakout | b_nopush},
    {"body", t_body, b_breakout | b_nopush}, {"br", t_br, b_breakout | b_nopush | b_no_frameset}, {"p", t_p, b_breakout},
    {"input", t_input, b_nopush}, {"keygen", t_keygen, b_nopush | b_no_frameset},
    {"annotation-xml", t_annotation_xml, 0}, {"foreignobject", t_foreignobject, 0},
    {"desc", t_desc, 0}, {"mi", t_mi, 0}, {"mo", t_mo, 0}, {"mn", t_mn, 0}, {"ms", t_ms, 0},
    {"mtext", t_mtext, 0}, {"mglyph", t_mglyph, 0}, {"malignmark", t_malignmark, 0},
    {"caption", t_other, b_table | b_nopush}, {"table", t_other, b_table | b_breakout | b_no_frameset},
    {"tbody", t_other, b_table | b_nopush}, {"tfoot", t_other, b_table | b_nopush},
    {"thead", t_other, b_table | b_nopush}, {"tr", t_other, b_table | b_nopush},
    {"td", t_other, b_table | b_nopush}, {"th", t_other, b_table | b_nopush},
    {"blockquote", t_other, b_breakout}, {"center", t_other, b_breakout},
    {"dd", t_other, b_breakout | b_no_frameset}, {"div", t_other, b_breakout}, {"dl", t_other, b_breakout},
    {"dt", t_other, b_breakout | b_no_frameset}, {"embed", t_other, b_breakout | b_nopush | b_no_frameset},
    {"h1", t_other, b_breakout}, {"h2", t_other, b_breakout}, {"h3", t_other, b_breakout},
    {"h4", t_other, b_breakout}, {"h5", t_other, b_breakout}, {"h6", t_other, b_breakout},
    {"hr", t_other, b_breakout | b_nopush | b_no_frameset}, {"img", t_other, b_breakout | b_nopush | b_no_frameset},
    {"li", t_other, b_breakout | b_no_frameset}, {"menu", t_other, b_breakout},
    {"meta", t_other, b_breakout | b_nopush | b_head}, {"ol", t_other, b_breakout},
    {"ruby", t_other, b_breakout}, {"span", t_other, b_breakout}, {"sub", t_other, b_breakout},
    {"sup", t_other, b_breakout}, {"ul", t_other, b_breakout}, {"var", t_other, b_breakout},
    {"area", t_other, b_nopush | b_no_frameset}, {"base", t_other, b_nopush | b_head}, {"basefont", t_other, b_nopush | b_head},
    {"bgsound", t_other, b_nopush | b_head}, {"col", t_other, b_nopush}, {"colgroup", t_other, b_nopush},
    {"frame", t_other, b_nopush}, {"image", t_other, b_nopush}, {"link", t_other, b_nopush | b_head},
    {"param", t_other, b_nopush}, {"source", t_other, b_nopush}, {"track", t_other, b_nopush},
    {"wbr", t_other, b_nopush | b_no_frameset}, {"button", t_other, b_no_frameset},
    {"applet", t_other, b_no_frameset}, {"marquee", t_other, b_no_frameset},
    {"object", t_other, b_no_frameset},
};

// Names longer than this are none of the above.
constexpr int tag_name_max = 14;
static_assert(tag_name_max < 15, "a name and its length fit the lookup's two words");

constexpr std::size_t literal_len(const char* s) {
    std::size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Of a lower-cased name's length, first, second (0 for none) and last bytes.
constexpr unsigned tag_hash(std::size_t n, unsigned first, unsigned second, unsigned last) {
    return (static_cast<unsigned>(n) * 7u + first * 31u + last * 5u + second * 3u) & 255u;
}

// Each entry's name, zero-padded to two words with its length in the last
// byte (a name may hold NUL bytes), so that a lookup compares two words
// instead of calling memcmp.
struct tag_table {
    unsigned char slot[256];  // index + 1 into tag_entries, 0 for none
    std::uint64_t name[std::size(tag_entries)][2];
};

// Bytes as a little-endian word, so the table and the lookup agree on any host.
constexpr std::uint64_t word_of(const unsigned char* b) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; k--) w = w << 8 | b[k];
    return w;
}

constexpr tag_table make_tag_table() {
    tag_table t{};
    for (std::size_t i = 0; i < std::size(tag_entries); i++) {
        const char* name = tag_entries[i].name;
        unsigned char buf[16]{};
        std::size_t n = literal_len(name);
        for (std::size_t k = 0; k < n; k++) buf[k] = static_cast<unsigned char>(name[k]);
        buf[15] = static_cast<unsigned char>(n);
        t.name[i][0] = word_of(buf);
        t.name[i][1] = word_of(buf + 8);
        unsigned h = tag_hash(n, buf[0], n > 1 ? buf[1] : 0u, buf[n - 1]);
        while (t.slot[h]) h = (h + 1) & 255u;
        t.slot[h] = static_cast<unsigned char>(i + 1);
    }
    return t;
}

constexpr tag_table tag_lookup = make_tag_table();

// ASCII A-Z of each byte become a-z; other bytes, 0x80-0xFF too, stay.
inline std::uint64_t lower_word(std::uint64_t x) {
    const std::uint64_t low7 = x & ~highs;
    const std::uint64_t from_a = low7 + ones * (0x80 - 'A');     // high bit: >= 'A'
    const std::uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1); // high bit: > 'Z'
    return x | ((from_a & ~past_z & ~x & highs) >> 2);
}

// The entry of the name [p, p + n), ignoring ASCII case; null for any other.
// `end` bounds what may be read: with 16 bytes there, the two words are
// loaded and lower-cased whole instead of byte by byte.
const tag_entry* classify(const char* p, std::int32_t n, const char* end) {
    if (n <= 0 || n > tag_name_max) return nullptr;
    std::uint64_t w0, w1;
    unsigned char first, second, final;
    if (word_search && end - p >= 16) {
        w0 = load_word(p);
        w1 = load_word(p + 8);
        if (n < 8) {
            w0 &= (std::uint64_t{1} << (8 * n)) - 1;
            w1 = 0;
        } else {
            w1 &= (std::uint64_t{1} << (8 * (n - 8))) - 1;  // n - 8 < 7
        }
        w0 = lower_word(w0);
        w1 = lower_word(w1);
        first = static_cast<unsigned char>(w0);
        second = static_cast<unsigned char>(w0 >> 8);
        final = static_cast<unsigned char>(n <= 8 ? w0 >> (8 * (n - 1)) : w1 >> (8 * (n - 9)));
    } else {
        unsigned char buf[16]{};
        for (std::int32_t k = 0; k < n; k++) buf[k] = lower(static_cast<unsigned char>(p[k]));
        w0 = word_of(buf);
        w1 = word_of(buf + 8);
        first = buf[0];
        second = buf[1];
        final = buf[n - 1];
    }
    w1 |= static_cast<std::uint64_t>(n) << 56;
    unsigned h = tag_hash(static_cast<std::size_t>(n), first, n > 1 ? second : 0u, final);
    for (; tag_lookup.slot[h]; h = (h + 1) & 255u) {
        const int i = tag_lookup.slot[h] - 1;
        if (tag_lookup.name[i][0] == w0 && tag_lookup.name[i][1] == w1) return &tag_entries[i];
    }
    return nullptr;
}

// The names whose end tag ends RCDATA, RAWTEXT or script data, by tag_id.
const char* raw_name(unsigned char id) {
    static const char* const names[] = {"title", "textarea", "style", "xmp", "iframe",
                                        "noembed", "noframes", "noscript", "script"};
    return names[id - t_title];
}

// ---- Tokenizer states ----------------------------------------------------------

enum : unsigned char {
    st_data,
    st_tag_open, st_end_tag_open, st_tag_name,  // the attribute states: read_attributes
    st_bogus_comment, st_doctype,
    st_comment_start, st_comment_start_dash, st_comment, st_comment_end_dash, st_comment_end,
    st_comment_end_bang,
    st_cdata, st_cdata_bracket, st_cdata_end,
    st_raw, st_raw_lt, st_raw_end_open, st_raw_end_name,  // RCDATA and RAWTEXT alike
    st_script, st_script_lt, st_script_end_open, st_script_end_name,
    st_script_escape_start, st_script_escape_start_dash,
    st_script_escaped, st_script_escaped_dash, st_script_escaped_dash_dash,
    st_script_escaped_lt, st_script_escaped_end_open, st_script_escaped_end_name,
    st_script_double_escape_start, st_script_double_escaped, st_script_double_escaped_dash,
    st_script_double_escaped_dash_dash, st_script_double_escaped_lt, st_script_double_escape_end,
    st_plaintext,
    st_gave_up,  // not followed any further: everything is excluded
};

enum : unsigned char {
    tf_end = 1,
    tf_self_closing = 2,
    tf_watch = 4,       // font or annotation-xml: some attributes matter
    tf_font_attr = 8,   // color, face or size
    tf_enc_seen = 16,   // the first encoding attribute ...
    tf_enc_watch = 32,  // ... is the one being read
    tf_enc_html = 64,   // ... says text/html or application/xhtml+xml
    tf_enc_unsure = 128,  // ... holds a character reference
};

enum : unsigned char {
    fl_force_next = 1,   // the byte after a '<' that started no tag
    fl_skip_lf = 2,      // the line feed a browser drops after <pre>, <listing>
    fl_closing_raw = 8,  // the end tag being read ends RCDATA/RAWTEXT/script data
};

// The insertion modes before the body's. The initial, before html and
// before head modes differ only in what no text depends on, and are one.
enum : unsigned char {
    mode_before_head, mode_in_head, mode_in_head_noscript, mode_after_head, mode_in_body,
    mode_frameset,  // a <frameset> took the body's place: nothing is text
};

// ---- Tree context --------------------------------------------------------------

// fk_html: an HTML element opened at an svg/MathML integration point (or
// inside one so opened), followed only so far as its own end tag closes it.
enum : unsigned char { fk_svg = 1, fk_math, fk_template, fk_select, fk_html };
// ip_hide marks an svg script or style: code, though read as data.
enum : unsigned char { ip_none, ip_text, ip_html, ip_annotation, ip_hide };

inline bool is_foreign(const browser_frame& f) { return f.kind == fk_svg || f.kind == fk_math; }

inline const browser_frame* top_frame(const browser_reading* r) {
    return r->depth ? &r->frames[r->depth - 1] : nullptr;
}

void give_up(browser_reading* r) { r->state = st_gave_up; }

void push(browser_reading* r, unsigned char kind, unsigned char ip, unsigned char hide = 0) {
    if (r->depth == browser_frames_max) {
        give_up(r);
        return;
    }
    r->frames[r->depth++] = browser_frame{r->tag_name_off, r->tag_name_len, kind, ip, hide};
}

// The integration point kind of a new foreign element.
unsigned char integration_point(browser_reading* r, unsigned char kind) {
    const unsigned char id = r->tag_id;
    if (kind == fk_svg)
        return id == t_foreignobject || id == t_desc || id == t_title ? ip_html : ip_none;
    if (id == t_mi || id == t_mo || id == t_mn || id == t_ms || id == t_mtext) return ip_text;
    if (id != t_annotation_xml) return ip_none;
    // An encoding written with character references is not worth decoding.
    if (r->tag_flags & tf_enc_unsure) give_up(r);
    return r->tag_flags & tf_enc_html ? ip_html : ip_annotation;
}

void enter_raw(browser_reading* r, unsigned char id) {
    r->state = id == t_script ? st_script : st_raw;
    r->raw = id;
    r->matched = 0;
}

void count_formatting(browser_reading* r, int delta) {
    unsigned char& n = r->formatting[r->tag_id - 1];
    if (n == 255) return;  // too many to count back: possibly listed for good
    if (delta > 0) {
        n++;
        r->fmt_total++;
    } else if (n > 0) {
        n--;
        r->fmt_total--;
    }
}

inline bool is_formatting(unsigned char id) { return id >= t_a && id <= t_u; }

// Inside an svg script or style (code), a template (inert contents), an
// svg title or desc (a tooltip, no text of the page).
bool hides_text(const browser_reading* r) {
    for (int i = 0; i < r->depth; i++)
        if (r->frames[i].ip == ip_hide || r->frames[i].hide || r->frames[i].kind == fk_template)
            return true;
    return false;
}

// The body begins here, by a tag (implied) or a character.
void body_begins(browser_reading* r, std::int32_t at) {
    r->mode = mode_in_body;
    r->body_at = at;
    r->body_implied = at >= 0;
}

void take_frameset(browser_reading* r) {
    r->mode = mode_frameset;
    give_up(r);
}

// A start tag in the modes before the body, with no template open there:
// true when the head's rules took it; false when it implies the body,
// which is then begun and the tag read by the body's rules.
bool head_start_tag(browser_reading* r) {
    const unsigned char id = r->tag_id;
    if (id == t_html) return true;
    if (id == t_frameset) {
        take_frameset(r);
        return true;
    }
    if (id == t_body) {
        body_begins(r, -1);  // emit sets it after the tag
        r->frameset_ok = 0;
        return true;
    }
    const bool head_element = (r->tag_bits & b_head) || id == t_title || id == t_noscript ||
                              id == t_noframes || id == t_style || id == t_script ||
                              id == t_template;
    if (r->mode == mode_before_head) {
        if (id == t_head) {
            r->mode = mode_in_head;
            return true;
        }
        if (head_element) r->mode = mode_in_head;
    }
    if (r->mode == mode_in_head_noscript) {
        if ((r->tag_bits & b_head) || id == t_head || id == t_noscript) return true;
        if (id == t_noframes || id == t_style) {
            enter_raw(r, id);
            return true;
        }
        r->mode = mode_in_head;  // the noscript ends and the head reads the tag
    }
    if (r->mode == mode_in_head && id == t_noscript) {
        // RAWTEXT with scripting on; the fork reads it with scripting off.
        enter_raw(r, id);
        r->fork_noscript = 1;
        return true;
    }
    if (r->mode == mode_in_head || r->mode == mode_after_head) {
        if (id == t_head || (r->tag_bits & b_head)) return true;
        if (head_element && id != t_noscript) {
            if (id == t_template) {
                r->frameset_ok = 0;
                push(r, fk_template, ip_none);
            } else {
                enter_raw(r, id);
            }
            return true;
        }
    }
    body_begins(r, r->tag_start);
    return false;
}

// An end tag in the modes before the body, with no template open there.
bool head_end_tag(browser_reading* r) {
    const unsigned char id = r->tag_id;
    if (id == t_body || id == t_html || id == t_br) {
        body_begins(r, r->tag_start);
        return false;
    }
    if (id == t_head && r->mode != mode_after_head && r->mode != mode_in_head_noscript)
        r->mode = mode_after_head;
    else if (id == t_noscript && r->mode == mode_in_head_noscript)
        r->mode = mode_in_head;
    return true;
}

// Whether text here may make a browser reopen formatting elements inside
// an integration point, where HTML elements are not followed.
bool reopens_formatting(const browser_reading* r) {
    const browser_frame* top = top_frame(r);
    return top && r->fmt_total > 0 && (top->ip == ip_text || top->ip == ip_html);
}

// Asks for one more reading with `depth` frames, unless it is the same.
void fork_at_depth(browser_reading* r, int depth) {
    if (depth == r->depth) return;
    for (signed char& f : r->fork_depth) {
        if (f == depth) return;
        if (f < 0) {
            f = static_cast<signed char>(depth);
            return;
        }
    }
}

void pop_template(browser_reading* r) {
    for (int i = r->depth - 1; i >= 0; i--) {
        if (r->frames[i].kind == fk_template) {
            r->depth = static_cast<unsigned char>(i);
            return;
        }
    }
}

// A start tag by the rules of HTML content.
void html_start_tag(browser_reading* r) {
    const browser_frame* top = top_frame(r);
    const unsigned char id = r->tag_id;
    if (top && top->kind == fk_select) {
        // The select parsing of older browsers: it ignores most start tags,
        // raw-text ones, svg and math too. The newer one reads them as in
        // the body, and the reading forked at the select start tag does so.
        switch (id) {
        case t_script: enter_raw(r, id); break;
        case t_template: push(r, fk_template, ip_none); break;
        case t_select: case t_input: case t_keygen: r->depth--; break;
        case t_textarea: r->depth--; enter_raw(r, id); break;
        default:
            // Ends the select only when a table holds it.
            if (r->tag_bits & b_table) fork_at_depth(r, r->depth - 1);
            break;
        }
        return;
    }
    const bool at_ip = top && is_foreign(*top);
    const bool in_ip_html = top && top->kind == fk_html;
    // At an integration point formatting elements may open that this
    // context does not follow: those that a browser reopens there because
    // they were closed out of order earlier.
    if (at_ip && r->fmt_total > 0) {
        give_up(r);
        return;
    }
    if (r->tag_bits & b_no_frameset) r->frameset_ok = 0;
    switch (id) {
    case t_title: case t_textarea: case t_style: case t_xmp: case t_iframe: case t_noembed:
    case t_noframes: case t_script:
        enter_raw(r, id);
        return;
    case t_noscript:
        // RAWTEXT with scripting on, markup with scripting off: both.
        enter_raw(r, id);
        r->fork_noscript = 1;
        return;
    case t_plaintext: r->state = st_plaintext; return;
    case t_svg:
        if (!(r->tag_flags & tf_self_closing)) push(r, fk_svg, ip_none);
        return;
    case t_math:
        if (!(r->tag_flags & tf_self_closing)) push(r, fk_math, ip_none);
        return;
    case t_template:
        r->frameset_ok = 0;  // as the head's rules have it
        push(r, fk_template, ip_none);
        return;
    case t_select:
        if (at_ip || in_ip_html) {
            give_up(r);  // neither select parsing is followed there
            return;
        }
        // This reading parses the select as older browsers do, the fork as
        // newer ones.
        push(r, fk_select, ip_none);
        fork_at_depth(r, r->depth - 1);
        return;
    case t_frameset:
        // Ignored once the body holds anything that rules it out; until then
        // it takes the body's place (or may: in a template it is ignored,
        // which this does not tell apart).
        // A template in the head holds one to no effect.
        if (r->frameset_ok && !(r->mode < mode_in_body && r->depth && r->frames[0].kind == fk_template))
            take_frameset(r);
        return;
    case t_body:
        // A second body tag; in a template a browser ignores it whole.
        for (int i = 0; i < r->depth; i++)
            if (r->frames[i].kind == fk_template) return;
        r->frameset_ok = 0;
        return;
    case t_pre: case t_listing: r->flags |= fl_skip_lf; break;
    default: break;
    }
    if (is_formatting(id)) count_formatting(r, 1);
    // HTML inside svg/math: followed as a frame of its own, which its end
    // tag closes, so that the foreign content around it is known again.
    if ((at_ip || in_ip_html) && !(r->tag_bits & b_nopush)) push(r, fk_html, ip_none);
}

void start_tag(browser_reading* r) {
    if (r->mode < mode_in_body && r->depth == 0 && head_start_tag(r)) return;
    const browser_frame* top = top_frame(r);
    if (top && is_foreign(*top)) {
        const unsigned char id = r->tag_id;
        const bool html_rules = top->ip == ip_html ||
                                (top->ip == ip_text && id != t_mglyph && id != t_malignmark) ||
                                (top->ip == ip_annotation && id == t_svg);
        if (!html_rules) {
            const bool breakout = (r->tag_bits & b_breakout) || (id == t_font && (r->tag_flags & tf_font_attr));
            if (!breakout) {
                if (!(r->tag_flags & tf_self_closing)) {
                    const unsigned char kind = top->kind;
                    push(r, kind,
                         id == t_script || id == t_style ? static_cast<unsigned char>(ip_hide)
                                                         : integration_point(r, kind),
                         kind == fk_svg && (id == t_title || id == t_desc));
                }
                return;
            }
            while (r->depth && is_foreign(r->frames[r->depth - 1]) &&
                   r->frames[r->depth - 1].ip != ip_text && r->frames[r->depth - 1].ip != ip_html)
                r->depth--;
        }
    }
    html_start_tag(r);
}

bool same_name(const browser_reading* r, const char* d, const browser_frame& f) {
    if (f.name_len != r->tag_name_len) return false;
    for (std::int32_t k = 0; k < f.name_len; k++)
        if (lower(at(d, f.name_off + k)) != lower(at(d, r->tag_name_off + k))) return false;
    return true;
}

void end_tag(browser_reading* r, const char* d) {
    if (r->mode < mode_in_body && r->depth == 0 && head_end_tag(r)) return;
    const unsigned char id = r->tag_id;
    const browser_frame* top = top_frame(r);
    if (top && is_foreign(*top)) {
        if (id == t_p || id == t_br) {
            // Today's rule closes the foreign elements up to an integration
            // point; older ones left them open, or closed them along with a
            // <p> opened before them, which comes to today's depth (an
            // integration point bounds the scope that <p> is looked for in).
            const int unchanged = r->depth;
            int d1 = r->depth;
            while (d1 > 0 && is_foreign(r->frames[d1 - 1]) && r->frames[d1 - 1].ip != ip_text &&
                   r->frames[d1 - 1].ip != ip_html)
                d1--;
            r->depth = static_cast<unsigned char>(d1);
            fork_at_depth(r, unchanged);
            return;
        }
        int i = r->depth - 1;
        for (; i >= 0 && is_foreign(r->frames[i]); i--) {
            if (same_name(r, d, r->frames[i])) {
                r->depth = static_cast<unsigned char>(i);
                return;
            }
        }
        // The HTML rules take it: whether it closes elements opened before
        // the foreign ones (and them with it) depends on those elements.
        if (id == t_template) {
            pop_template(r);
        } else if (id != t_body && id != t_html && id != t_head) {
            if (is_formatting(id)) count_formatting(r, -1);
            fork_at_depth(r, i + 1);
        }
        return;
    }
    if (is_formatting(id)) count_formatting(r, -1);
    if (id == t_template) {
        pop_template(r);
        return;
    }
    if (top && top->kind == fk_html) {
        // Only its own end tag is followed; any other leaves the frames as
        // they are, which is never fewer than a browser keeps open.
        if (same_name(r, d, *top)) r->depth--;
        return;
    }
    if (top && top->kind == fk_select) {
        if (id == t_select)
            r->depth--;
        else if (r->tag_bits & b_table)
            fork_at_depth(r, r->depth - 1);
        return;
    }
    if (id == t_br) r->frameset_ok = 0;  // read as <br>
}

// Answers the queries before `before` with what the reading holds now.
void answer(browser_reading* r, std::int32_t before) {
    const browser_queries* q = r->queries;
    while (r->query_next < q->count && q->at[r->query_next] < before) {
        if (r->may_reopen) q->reopens[r->query_next] = 1;
        r->query_next++;
    }
}

// The tag just read is emitted: the tree context takes it, and the state
// that follows is set (data unless it switches the tokenizer).
void emit(browser_reading* r, const char* d, std::int32_t gt) {
    r->state = st_data;
    answer(r, gt);
    const bool end = (r->tag_flags & tf_end) != 0;
    if (!end && is_formatting(r->tag_id)) {
        r->fmt_listed_was = r->fmt_listed;
        r->fmt_listed = 1;
        r->may_reopen = r->depth != 0;
        r->fmt_just = r->depth == 0 ? r->tag_id : 0;
    } else if (end && r->fmt_just != 0 && r->fmt_just == r->tag_id && r->depth == 0) {
        // It closes the current node, which it removes from the list too.
        r->fmt_listed = r->fmt_listed_was;
        r->fmt_just = 0;
    } else {
        if (r->fmt_listed) r->may_reopen = 1;
        r->fmt_just = 0;
    }
    if (r->flags & fl_closing_raw) {
        // Ends the raw text element, which the context does not hold.
        r->flags &= static_cast<unsigned char>(~fl_closing_raw);
        return;
    }
    if (r->tag_flags & tf_end)
        end_tag(r, d);
    else
        start_tag(r);
    if (r->mode == mode_in_body && r->body_at < 0) r->body_at = gt + 1;  // after <body>
}

void tag_begins(browser_reading* r, std::int32_t name_off, bool end) {
    r->tag_start = name_off - (end ? 2 : 1);
    r->tag_flags = end ? tf_end : 0;
    r->tag_name_off = name_off;
    r->flags &= static_cast<unsigned char>(~fl_closing_raw);
}

void tag_named(browser_reading* r, const char* d, std::int32_t len, std::int32_t name_end) {
    r->tag_name_len = name_end - r->tag_name_off;
    const tag_entry* e = classify(d + r->tag_name_off, r->tag_name_len, d + len);
    r->tag_id = e ? e->id : static_cast<unsigned char>(t_other);
    r->tag_bits = e ? e->bits : 0;
    if (!(r->tag_flags & tf_end) && (r->tag_id == t_font || r->tag_id == t_annotation_xml))
        r->tag_flags |= tf_watch;
}

void attr_begins(browser_reading* r, std::int32_t p) {
    r->attr_off = p;
    r->tag_flags &= static_cast<unsigned char>(~tf_enc_watch);
}

void attr_named(browser_reading* r, const char* d, std::int32_t end) {
    if (!(r->tag_flags & tf_watch)) return;
    const char* name = d + r->attr_off;
    const std::int32_t n = end - r->attr_off;
    if (r->tag_id == t_font) {
        if (equals_ci(name, n, "color") || equals_ci(name, n, "face") || equals_ci(name, n, "size"))
            r->tag_flags |= tf_font_attr;
    } else if (!(r->tag_flags & tf_enc_seen) && equals_ci(name, n, "encoding")) {
        // Only the first of duplicated attributes counts.
        r->tag_flags |= tf_enc_seen | tf_enc_watch;
    }
}

void value_read(browser_reading* r, const char* d, std::int32_t from, std::int32_t end) {
    if (!(r->tag_flags & tf_enc_watch)) return;
    r->tag_flags &= static_cast<unsigned char>(~tf_enc_watch);
    const std::int32_t n = end - from;
    if (std::memchr(d + from, '&', static_cast<std::size_t>(n)))
        r->tag_flags |= tf_enc_unsure;
    else if (equals_ci(d + from, n, "text/html") || equals_ci(d + from, n, "application/xhtml+xml"))
        r->tag_flags |= tf_enc_html;
}

// One more byte of the end tag name that may end the raw text.
void match_raw(browser_reading* r, unsigned char c, const char* name) {
    if (r->matched != 0xFF && name[r->matched] != '\0' && lower(c) == static_cast<unsigned char>(name[r->matched]))
        r->matched++;
    else
        r->matched = 0xFF;
}

inline bool matched_all(const browser_reading* r, const char* name) {
    return r->matched != 0xFF && name[r->matched] == '\0';
}

// ---- The step of one reading ---------------------------------------------------

// The first of a or b in [p, len), or len.
inline std::int32_t find_either(const char* d, std::int32_t p, std::int32_t len, char a, char b) {
    return static_cast<std::int32_t>(::find_either(d + p, d + len, static_cast<unsigned char>(a),
                                                   static_cast<unsigned char>(b)) - d);
}

inline std::int32_t find_byte(const char* d, std::int32_t p, std::int32_t len, char c) {
    return static_cast<std::int32_t>(find_near(d + p, d + len, static_cast<unsigned char>(c)) - d);
}


// The attribute states of a start or end tag, from p, where the byte after
// the tag's name (or a '/' in it, with `self_closing`) is read: before
// attribute name, attribute name, after attribute name, before attribute
// value, the three value states, after a quoted value, self-closing start
// tag. The tag ends in this one call, at its '>' (emitted) or at the end of
// the document, which ends the step; a tag is never text. Written with
// gotos, so that each state's next one is a branch known here instead of a
// jump through the step's table, which mispredicts on nearly every tag.
bool read_attributes(browser_reading* r, const char* d, std::int32_t len, std::int32_t p,
                     bool self_closing) {
    std::int32_t q;
    unsigned char c;
    bool after_name;
    if (self_closing) goto self_closing_start_tag;

before_attribute_name:
    after_name = false;
between_attributes:  // before an attribute's name, or after one (after_name)
    while (p < len && is_ws(at(d, p))) p++;
    if (p == len) goto end_of_document;
    c = at(d, p);
    if (c == '/') {
        p++;
        goto self_closing_start_tag;
    }
    if (c == '>') goto emit_here;
    if (after_name && c == '=') {
        p++;
        goto before_attribute_value;
    }
    attr_begins(r, p);
    p++;  // before a name, a '=' starts it

    // Attribute name.
    q = until_kind(d, p, len, k_attr_name_end);
    if (q == len) goto end_of_document;
    attr_named(r, d, q);
    p = q;
    if (at(d, p) == '=') {
        p++;
        goto before_attribute_value;
    }
    after_name = true;
    goto between_attributes;

before_attribute_value:
    while (p < len && is_ws(at(d, p))) p++;
    if (p == len) goto end_of_document;
    c = at(d, p);
    if (c == '"' || c == '\'') {
        r->attr_off = p + 1;
        q = find_byte(d, p + 1, len, static_cast<char>(c));
        if (q == len) goto end_of_document;
        value_read(r, d, r->attr_off, q);
        p = q + 1;
        // After a quoted value.
        if (p == len) goto end_of_document;
        c = at(d, p);
        if (is_ws(c)) {
            p++;
            goto before_attribute_name;
        }
        if (c == '/') {
            p++;
            goto self_closing_start_tag;
        }
        if (c == '>') goto emit_here;
        goto before_attribute_name;
    }
    if (c == '>') {
        value_read(r, d, p, p);
        goto emit_here;
    }
    // Unquoted.
    r->attr_off = p;
    q = until_kind(d, p, len, k_value_end);
    if (q == len) goto end_of_document;
    value_read(r, d, r->attr_off, q);
    p = q;
    if (at(d, p) == '>') goto emit_here;
    p++;
    goto before_attribute_name;

self_closing_start_tag:
    if (p == len) goto end_of_document;
    if (at(d, p) != '>') goto before_attribute_name;
    r->tag_flags |= tf_self_closing;

emit_here:  // p is at the tag's '>'
    emit(r, d, p);
    r->pos = p + 1;
    return false;

end_of_document:
    // Whatever was open ends with the document, excluded.
    r->state = st_data;
    r->pos = len;
    return false;
}

// Text [p, r->pos) other than white space rules out a later <frameset>.
void clear_frameset_ok(browser_reading* r, const char* d, std::int32_t p) {
    for (std::int32_t k = p; k < r->pos; k++) {
        if (is_ws(at(d, k)) || d[k] == '\0') continue;
        if (d[k] == '&') {
            // A reference to white space is white space.
            const std::int32_t n = char_ref_length(d + k, d + r->pos);
            if (n > 0 && char_ref_is_white_space(d + k, n)) {
                k += n - 1;
                continue;
            }
        }
        r->frameset_ok = 0;
        return;
    }
}

// ---- The tokenizer's states ------------------------------------------------------
//
// One function per state, or per family of states that differ only in the
// state they go back or on to (given as arguments, never picked inside), each
// named after the state of the standard it reads. Each reads from p, where
// the byte c stands, and returns go_on when the step reads on from the (moved)
// p in the (possibly new) state, or the step's answer (0: the run is no text)
// with r->pos set. always_inline: the step's switch stays one jump table.

constexpr int go_on = -1;

#define BT_STATE [[gnu::always_inline]] inline int

// Markup ends with the document here: excluded.
inline int at_end(std::int32_t* p, std::int32_t len) {
    *p = len;
    return go_on;
}

// Back in the data state after the '>' at q.
inline int data_after(browser_reading* r, std::int32_t q) {
    r->state = st_data;
    r->pos = q + 1;
    return 0;
}

BT_STATE tag_open_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p,
                        unsigned char c) {
    if (c == '!') {
        // The markup declaration open state.
        const browser_frame* top = top_frame(r);
        if (len - *p > 2 && d[*p + 1] == '-' && d[*p + 2] == '-') {
            r->state = st_comment_start;
            *p += 3;
        } else if (len - *p > 7 && equals_ci(d + *p + 1, 7, "doctype")) {
            r->state = st_doctype;
            *p += 8;
        } else if (len - *p > 7 && std::memcmp(d + *p + 1, "[CDATA[", 7) == 0 && top && is_foreign(*top)) {
            r->state = st_cdata;
            *p += 8;
        } else {
            r->state = st_bogus_comment;
            ++*p;
        }
    } else if (c == '/') {
        r->state = st_end_tag_open;
        ++*p;
    } else if (is_alpha(c)) {
        tag_begins(r, *p, false);
        r->state = st_tag_name;
        ++*p;
    } else if (c == '?') {
        r->state = st_bogus_comment;
    } else {
        // The '<' is text; it and the byte after it are excluded.
        // As text it may reopen formatting elements (see html_start_tag).
        if (reopens_formatting(r)) {
            give_up(r);
            return go_on;
        }
        // Text, so it begins a body that is missing.
        if (r->mode < mode_in_body && r->depth == 0) body_begins(r, *p - 1);
        r->frameset_ok = 0;
        r->flags |= fl_force_next;
        r->state = st_data;
        r->pos = *p;
        return 0;
    }
    return go_on;
}

BT_STATE end_tag_open_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (is_alpha(c)) {
        tag_begins(r, *p, true);
        r->state = st_tag_name;
        ++*p;
        return go_on;
    }
    if (c == '>') return data_after(r, *p);  // "</>" is dropped
    r->state = st_bogus_comment;
    return go_on;
}

// The tag name state; the attribute states follow in read_attributes.
BT_STATE tag_name_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p) {
    const std::int32_t q = until_kind(d, *p, len, k_name_end);
    if (q == len) return at_end(p, len);
    tag_named(r, d, len, q);
    if (d[q] == '>') {
        emit(r, d, q);
        r->pos = q + 1;
        return 0;
    }
    return read_attributes(r, d, len, q + 1, d[q] == '/') ? 1 : 0;
}

// The bogus comment state, and the DOCTYPE states, which all end at '>'
// (quoted identifiers too).
BT_STATE bogus_comment_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p) {
    const std::int32_t q = find_byte(d, *p, len, '>');
    if (q == len) return at_end(p, len);
    return data_after(r, q);
}

// The comment start state and the comment start dash state: "<!-->" and
// "<!--->" close themselves.
BT_STATE comment_start_state(browser_reading* r, std::int32_t* p, unsigned char c, unsigned char on_dash) {
    if (c == '>') return data_after(r, *p);
    if (c == '-') {
        r->state = on_dash;
        ++*p;
    } else {
        r->state = st_comment;
    }
    return go_on;
}

BT_STATE comment_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p) {
    const std::int32_t q = find_byte(d, *p, len, '-');
    if (q == len) return at_end(p, len);
    r->state = st_comment_end_dash;
    *p = q + 1;
    return go_on;
}

BT_STATE comment_end_dash_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '-') {
        r->state = st_comment_end;
        ++*p;
    } else {
        r->state = st_comment;
    }
    return go_on;
}

BT_STATE comment_end_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '>') return data_after(r, *p);
    if (c == '!') {
        r->state = st_comment_end_bang;
        ++*p;
    } else if (c == '-') {
        ++*p;
    } else {
        r->state = st_comment;
    }
    return go_on;
}

BT_STATE comment_end_bang_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '>') return data_after(r, *p);  // "--!>" closes a comment too
    if (c == '-') {
        r->state = st_comment_end_dash;
        ++*p;
    } else {
        r->state = st_comment;
    }
    return go_on;
}

BT_STATE cdata_section_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p) {
    const std::int32_t q = find_byte(d, *p, len, ']');
    if (q == len) return at_end(p, len);
    r->state = st_cdata_bracket;
    *p = q + 1;
    return go_on;
}

BT_STATE cdata_section_bracket_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == ']') {
        r->state = st_cdata_end;
        ++*p;
    } else {
        r->state = st_cdata;
    }
    return go_on;
}

BT_STATE cdata_section_end_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '>') return data_after(r, *p);
    if (c == ']')
        ++*p;
    else
        r->state = st_cdata;
    return go_on;
}

// The RCDATA and RAWTEXT states (one: both end only at their end tag), and
// the script data state: on to `lt` at the next '<'.
BT_STATE raw_text_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p,
                        unsigned char lt) {
    const std::int32_t q = find_byte(d, *p, len, '<');
    if (q == len) return at_end(p, len);
    r->state = lt;
    *p = q + 1;
    return go_on;
}

// The RCDATA and RAWTEXT less-than sign states.
BT_STATE rawtext_less_than_sign_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '/') {
        r->state = st_raw_end_open;
        ++*p;
    } else {
        r->state = st_raw;
    }
    return go_on;
}

BT_STATE script_data_less_than_sign_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '/') {
        r->state = st_script_end_open;
        ++*p;
    } else if (c == '!') {
        r->state = st_script_escape_start;
        ++*p;
    } else {
        r->state = st_script;
    }
    return go_on;
}

// The end tag open states of RCDATA, RAWTEXT, script data and escaped script
// data: on to `name` at a letter, else back to `back`.
BT_STATE raw_end_tag_open_state(browser_reading* r, std::int32_t p, unsigned char c, unsigned char name,
                                unsigned char back) {
    if (is_alpha(c)) {
        r->state = name;
        r->tag_name_off = p;
        r->matched = 0;
    } else {
        r->state = back;
    }
    return go_on;
}

// Their end tag name states: the end tag of the element being read ends it
// (emitted at its '>', or read on in the attribute states), anything else
// goes back to `back`.
BT_STATE raw_end_tag_name_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p,
                                unsigned char c, unsigned char back) {
    const char* name = raw_name(r->raw);
    if (is_alpha(c)) {
        match_raw(r, c, name);
        ++*p;
        return go_on;
    }
    if ((is_ws(c) || c == '/' || c == '>') && matched_all(r, name)) {
        r->tag_flags = tf_end;
        r->tag_name_len = *p - r->tag_name_off;
        r->tag_id = r->raw;
        r->tag_bits = 0;
        r->flags |= fl_closing_raw;
        if (c == '>') {
            emit(r, d, *p);
            r->pos = *p + 1;
            return 0;
        }
        return read_attributes(r, d, len, *p + 1, c == '/') ? 1 : 0;
    }
    r->state = back;
    return go_on;
}

// The script data escape start state and its dash state.
BT_STATE script_data_escape_start_state(browser_reading* r, std::int32_t* p, unsigned char c,
                                        unsigned char on_dash) {
    if (c == '-') {
        r->state = on_dash;
        ++*p;
    } else {
        r->state = st_script;
    }
    return go_on;
}

BT_STATE script_data_escaped_state(browser_reading* r, const char* d, std::int32_t len, std::int32_t* p) {
    const std::int32_t q = find_either(d, *p, len, '-', '<');
    if (q == len) return at_end(p, len);
    r->state = d[q] == '-' ? st_script_escaped_dash : st_script_escaped_lt;
    *p = q + 1;
    return go_on;
}

BT_STATE script_data_double_escaped_state(browser_reading* r, const char* d, std::int32_t len,
                                          std::int32_t* p) {
    const std::int32_t q = find_either(d, *p, len, '-', '<');
    if (q == len) return at_end(p, len);
    if (d[q] == '-') {
        r->state = st_script_double_escaped_dash;
    } else {
        r->state = st_script_double_escaped_lt;
        r->matched = 0;
    }
    *p = q + 1;
    return go_on;
}

// The (double) escaped dash and dash dash states: `dash_dash`, `lt` and
// `escaped` are the family's states; `closes` whether "-->" ends the
// escape here (the dash dash states).
BT_STATE script_data_escaped_dash_state(browser_reading* r, std::int32_t* p, unsigned char c,
                                        unsigned char dash_dash, unsigned char lt, unsigned char escaped,
                                        bool closes) {
    if (c == '-') {
        r->state = dash_dash;
    } else if (c == '<') {
        r->state = lt;
        r->matched = 0;
    } else if (c == '>' && closes) {
        r->state = st_script;
    } else {
        r->state = escaped;
    }
    ++*p;
    return go_on;
}

BT_STATE script_data_escaped_less_than_sign_state(browser_reading* r, std::int32_t* p, unsigned char c) {
    if (c == '/') {
        r->state = st_script_escaped_end_open;
        ++*p;
    } else if (is_alpha(c)) {
        r->state = st_script_double_escape_start;
        r->matched = 0;
    } else {
        r->state = st_script_escaped;
    }
    return go_on;
}

// The script data double escape start and end states: "script" then a
// blank, '/' or '>' goes to `matched`, any other name to `other`.
BT_STATE script_data_double_escape_state(browser_reading* r, std::int32_t* p, unsigned char c,
                                         unsigned char matched, unsigned char other) {
    if (is_alpha(c)) {
        match_raw(r, c, "script");
        ++*p;
    } else if (is_ws(c) || c == '/' || c == '>') {
        r->state = matched_all(r, "script") ? matched : other;
        ++*p;
    } else {
        r->state = other;
    }
    return go_on;
}

BT_STATE script_data_double_escaped_less_than_sign_state(browser_reading* r, std::int32_t* p,
                                                         unsigned char c) {
    if (c == '/') {
        r->state = st_script_double_escape_end;
        r->matched = 0;
        ++*p;
    } else {
        r->state = st_script_double_escaped;
    }
    return go_on;
}

#undef BT_STATE

// The data state: a run of text up to the next '<' or NUL, or the '<' that
// begins markup (straight to the tag name state when a name follows it, as
// the tag open states would go). go_on at markup, from p.
[[gnu::always_inline]] inline int data_state(browser_reading* r, const char* d, std::int32_t len,
                                             std::int32_t* p) {
    const unsigned char c = at(d, *p);
    if (r->flags & fl_force_next) {
        r->flags &= static_cast<unsigned char>(~fl_force_next);
        if (c != '<') {
            r->pos = *p + 1;
            return 0;
        }
    }
    if (r->flags & fl_skip_lf) {
        r->flags &= static_cast<unsigned char>(~fl_skip_lf);
        if (c == '\n' || c == '\r') {
            r->pos = *p + 1 + (c == '\r' && *p + 1 < len && d[*p + 1] == '\n');
            return 0;
        }
    }
    if (c == '<') {
        const unsigned char c1 = len - *p > 2 ? at(d, *p + 1) : 0;
        if (is_alpha(c1)) {
            tag_begins(r, *p + 1, false);
            r->state = st_tag_name;
            *p += 2;
        } else if (c1 == '/' && is_alpha(at(d, *p + 2))) {
            tag_begins(r, *p + 2, true);
            r->state = st_tag_name;
            *p += 3;
        } else {
            r->state = st_tag_open;
            ++*p;
        }
        return go_on;
    }
    if (c == '\0') {
        // A body drops it, foreign content shows a replacement character.
        if (r->mode < mode_in_body && r->depth == 0) body_begins(r, *p);
        r->pos = *p + 1;
        return 0;
    }
    if (reopens_formatting(r)) {
        give_up(r);  // see html_start_tag
        return go_on;
    }
    if (r->depth && hides_text(r)) {
        r->pos = find_byte(d, *p, len, '<');
        // Text to the tree builder all the same.
        if (r->frameset_ok) clear_frameset_ok(r, d, *p);
        return 0;
    }
    if (r->mode < mode_in_body && (is_ws(c) || c == '&')) {
        // White space before the body stays in the head or the html
        // element: no text of the page. So does a reference to it.
        std::int32_t q = *p;
        for (;;) {
            if (q < len && is_ws(at(d, q))) {
                q++;
                continue;
            }
            const std::int32_t n = q < len && d[q] == '&' ? char_ref_length(d + q, d + len) : 0;
            if (n == 0 || !char_ref_is_white_space(d + q, n)) break;
            q += n;
        }
        if (q > *p) {
            r->pos = q;
            return 0;
        }
    }
    // Any other character begins the body where it is missing.
    if (r->mode < mode_in_body) body_begins(r, *p);
    // NUL is rare: one search ahead serves every text run up to it, so each
    // byte is looked at for it once.
    if (r->nul_at < *p) r->nul_at = find_byte(d, *p, len, '\0');
    const std::int32_t lt = find_byte(d, *p, len, '<');
    r->pos = lt < r->nul_at ? lt : r->nul_at;
    if (r->frameset_ok) clear_frameset_ok(r, d, *p);
    return 1;
}

// Reads one run from r->pos and moves r->pos to its end (never back at it).
// true when the run is text.
bool step(browser_reading* r, const char* d, std::int32_t len) {
    std::int32_t p = r->pos;
    if (r->state == st_data) {
        const int got = data_state(r, d, len, &p);
        if (got != go_on) return got != 0;
    }
    for (;;) {
        if (p >= len) {
            // Whatever was open ends with the document, excluded.
            r->state = st_data;
            r->pos = len;
            return false;
        }
        const unsigned char c = at(d, p);
        int got = go_on;
        switch (r->state) {
        case st_tag_open: got = tag_open_state(r, d, len, &p, c); break;
        case st_end_tag_open: got = end_tag_open_state(r, &p, c); break;
        case st_tag_name: got = tag_name_state(r, d, len, &p); break;
        case st_bogus_comment:
        case st_doctype: got = bogus_comment_state(r, d, len, &p); break;
        case st_comment_start: got = comment_start_state(r, &p, c, st_comment_start_dash); break;
        case st_comment_start_dash: got = comment_start_state(r, &p, c, st_comment_end); break;
        case st_comment: got = comment_state(r, d, len, &p); break;
        case st_comment_end_dash: got = comment_end_dash_state(r, &p, c); break;
        case st_comment_end: got = comment_end_state(r, &p, c); break;
        case st_comment_end_bang: got = comment_end_bang_state(r, &p, c); break;
        case st_cdata: got = cdata_section_state(r, d, len, &p); break;
        case st_cdata_bracket: got = cdata_section_bracket_state(r, &p, c); break;
        case st_cdata_end: got = cdata_section_end_state(r, &p, c); break;
        case st_raw: got = raw_text_state(r, d, len, &p, st_raw_lt); break;
        case st_raw_lt: got = rawtext_less_than_sign_state(r, &p, c); break;
        case st_raw_end_open: got = raw_end_tag_open_state(r, p, c, st_raw_end_name, st_raw); break;
        case st_raw_end_name: got = raw_end_tag_name_state(r, d, len, &p, c, st_raw); break;
        case st_script: got = raw_text_state(r, d, len, &p, st_script_lt); break;
        case st_script_lt: got = script_data_less_than_sign_state(r, &p, c); break;
        case st_script_end_open:
            got = raw_end_tag_open_state(r, p, c, st_script_end_name, st_script);
            break;
        case st_script_end_name: got = raw_end_tag_name_state(r, d, len, &p, c, st_script); break;
        case st_script_escape_start:
            got = script_data_escape_start_state(r, &p, c, st_script_escape_start_dash);
            break;
        case st_script_escape_start_dash:
            got = script_data_escape_start_state(r, &p, c, st_script_escaped_dash_dash);
            break;
        case st_script_escaped: got = script_data_escaped_state(r, d, len, &p); break;
        case st_script_escaped_dash:
            got = script_data_escaped_dash_state(r, &p, c, st_script_escaped_dash_dash,
                                                 st_script_escaped_lt, st_script_escaped, false);
            break;
        case st_script_escaped_dash_dash:
            got = script_data_escaped_dash_state(r, &p, c, st_script_escaped_dash_dash,
                                                 st_script_escaped_lt, st_script_escaped, true);
            break;
        case st_script_escaped_lt: got = script_data_escaped_less_than_sign_state(r, &p, c); break;
        case st_script_escaped_end_open:
            got = raw_end_tag_open_state(r, p, c, st_script_escaped_end_name, st_script_escaped);
            break;
        case st_script_escaped_end_name:
            got = raw_end_tag_name_state(r, d, len, &p, c, st_script_escaped);
            break;
        case st_script_double_escape_start:
            got = script_data_double_escape_state(r, &p, c, st_script_double_escaped, st_script_escaped);
            break;
        case st_script_double_escaped: got = script_data_double_escaped_state(r, d, len, &p); break;
        case st_script_double_escaped_dash:
            got = script_data_escaped_dash_state(r, &p, c, st_script_double_escaped_dash_dash,
                                                 st_script_double_escaped_lt, st_script_double_escaped,
                                                 false);
            break;
        case st_script_double_escaped_dash_dash:
            got = script_data_escaped_dash_state(r, &p, c, st_script_double_escaped_dash_dash,
                                                 st_script_double_escaped_lt, st_script_double_escaped,
                                                 true);
            break;
        case st_script_double_escaped_lt:
            got = script_data_double_escaped_less_than_sign_state(r, &p, c);
            break;
        case st_script_double_escape_end:
            got = script_data_double_escape_state(r, &p, c, st_script_escaped, st_script_double_escaped);
            break;
        case st_data:  // never: the data state's runs are read above
        case st_plaintext:
        case st_gave_up: p = len; break;
        }
        if (got != go_on) return got != 0;
    }
}

// ---- Driver --------------------------------------------------------------------

bool same_reading(const browser_reading& a, const browser_reading& b) {
    if (a.state != st_data || b.state != st_data) return false;
    if (a.flags != b.flags || a.depth != b.depth || a.fmt_total != b.fmt_total) return false;
    if (a.mode != b.mode || a.frameset_ok != b.frameset_ok) return false;
    if (std::memcmp(a.formatting, b.formatting, sizeof a.formatting) != 0) return false;
    for (int i = 0; i < a.depth; i++) {
        const browser_frame& x = a.frames[i];
        const browser_frame& y = b.frames[i];
        if (x.name_off != y.name_off || x.name_len != y.name_len || x.kind != y.kind || x.ip != y.ip ||
            x.hide != y.hide)
            return false;
    }
    return true;
}

// Makes the readings that reading i's step asked for; a reading that cannot
// be had makes reading i give up, which excludes everything after.
void spawn(browser_text* t, int i) {
    browser_reading* r = &t->readings[i];
    int depths[2] = {r->fork_depth[0], r->fork_depth[1]};
    const bool noscript = r->fork_noscript;
    r->fork_noscript = 0;
    r->fork_depth[0] = r->fork_depth[1] = -1;
    for (int k = -1; k < 2; k++) {
        if (k < 0 ? !noscript : depths[k] < 0) continue;
        if (t->count == browser_readings_max) {
            give_up(r);
            return;
        }
        const int j = t->count++;
        browser_reading* child = &t->readings[j];
        *child = *r;
        if (k < 0) {
            child->state = st_data;
            if (child->mode == mode_in_head) child->mode = mode_in_head_noscript;
        } else
            child->depth = static_cast<unsigned char>(depths[k]);
        t->run_end[j] = t->run_end[i];
        t->run_text[j] = 0;
    }
}

[[gnu::always_inline]] inline void advance(browser_text* t, int i) {
    browser_reading* r = &t->readings[i];
    const bool text = step(r, t->data, t->len);
    t->run_end[i] = r->pos;
    t->run_text[i] = text;
    if (r->fork_noscript || r->fork_depth[0] >= 0 || r->fork_depth[1] >= 0) spawn(t, i);
}

// advance for reading 0's most common runs, read here without step's
// dispatch: in the data state with no frame open and no switch pending,
// a run of text, or a tag whose name the '>' ends. It does what step does
// for them, in the same order. false, with nothing changed, for any other
// run, which advance then reads.
[[gnu::always_inline]] inline bool quick_advance(browser_text* t) {
    browser_reading* r = &t->readings[0];
    if (r->state != st_data || r->depth != 0 || r->mode != mode_in_body || r->frameset_ok ||
        (r->flags & (fl_force_next | fl_skip_lf)) != 0)
        return false;
    const char* d = t->data;
    const std::int32_t len = t->len;
    const std::int32_t p = r->pos;
    const unsigned char c = at(d, p);
    if (c != '<') {
        if (c == '\0') return false;
        if (r->nul_at < p) r->nul_at = find_byte(d, p, len, '\0');
        const std::int32_t lt = find_byte(d, p, len, '<');
        r->pos = lt < r->nul_at ? lt : r->nul_at;
        t->run_end[0] = r->pos;
        t->run_text[0] = 1;
        return true;
    }
    if (len - p <= 2) return false;
    std::int32_t name = p + 1;
    bool closing = false;
    if (!is_alpha(at(d, name))) {
        if (at(d, name) != '/' || !is_alpha(at(d, p + 2))) return false;
        name = p + 2;
        closing = true;
    }
    const std::int32_t q = until_kind(d, name + 1, len, k_name_end);
    if (q == len || d[q] != '>') return false;
    tag_begins(r, name, closing);
    tag_named(r, d, len, q);
    emit(r, d, q);
    r->pos = q + 1;
    t->run_end[0] = r->pos;
    t->run_text[0] = 0;
    if (r->fork_noscript || r->fork_depth[0] >= 0 || r->fork_depth[1] >= 0) spawn(t, 0);
    return true;
}

// Readings that came to the same state at the same byte are one from here.
void merge(browser_text* t) {
    for (int i = 0; i < t->count; i++) {
        for (int j = t->count - 1; j > i; j--) {
            if (t->run_end[i] != t->decided || t->run_end[j] != t->decided) continue;
            if (!same_reading(t->readings[i], t->readings[j])) continue;
            // Both are in the body by now: it begins where the later one's did.
            browser_reading& keep = t->readings[i];
            const browser_reading& gone = t->readings[j];
            if (gone.body_at > keep.body_at) keep.body_at = gone.body_at;
            // The queries that one answered later than this are answered for
            // it here, by what it held since its last tag; from here on this
            // one answers for both.
            for (std::int32_t k = gone.query_next; k < keep.query_next; k++)
                if (gone.may_reopen) t->queries.reopens[k] = 1;
            keep.may_reopen |= gone.may_reopen;
            keep.fmt_listed |= gone.fmt_listed;
            keep.fmt_listed_was |= gone.fmt_listed_was;
            if (keep.fmt_just != gone.fmt_just) keep.fmt_just = 0;
            keep.body_implied |= gone.body_implied;
            const int last = --t->count;
            if (j != last) {
                t->readings[j] = t->readings[last];
                t->run_end[j] = t->run_end[last];
                t->run_text[j] = t->run_text[last];
            }
        }
    }
}

}  // namespace

void browser_text_init(browser_text* t, const char* data, std::int32_t len) {
    t->data = data;
    t->len = len > 0 ? len : 0;
    t->decided = 0;
    t->count = 1;
    t->pending = 0;
    t->pending_start = t->pending_end = 0;
    browser_reading& r = t->readings[0];
    std::memset(&r, 0, sizeof r);
    r.state = st_data;
    r.mode = mode_before_head;
    r.frameset_ok = 1;
    r.body_at = -1;
    r.fork_depth[0] = r.fork_depth[1] = -1;
    r.nul_at = -1;
    t->queries = browser_queries{nullptr, 0, nullptr};
    r.queries = &t->queries;
    t->run_end[0] = 0;
    t->run_text[0] = 1;
}

void browser_text_ask(browser_text* t, const std::int32_t* at, std::int32_t n,
                      unsigned char* reopens) {
    t->queries = browser_queries{at, n, reopens};
}

browser_body browser_text_body(const browser_text* t) {
    browser_body b{0, false};
    for (int i = 0; i < t->count; i++) {
        const browser_reading& r = t->readings[i];
        if (r.mode == mode_frameset) return browser_body{-1, false};
        const std::int32_t at = r.mode < mode_in_body ? t->len : r.body_at;
        if (at > b.start) b.start = at;
        if (r.mode < mode_in_body || r.body_implied) b.implied = true;
    }
    return b;
}

int browser_text_next(browser_text* t, std::int32_t* start, std::int32_t* end) {
    while (t->decided < t->len) {
        std::int32_t m = t->len;
        bool text = true;
        if (t->count == 1) {
            // The usual case: one reading, whose run ends at `decided` each
            // time round (merging leaves one only where all ended alike).
            if (!quick_advance(t)) advance(t, 0);
        } else {
            // Readings made meanwhile start where their parent's run ends,
            // after `decided`, so this loop steps each reading at most once.
            for (int i = 0; i < t->count; i++)
                if (t->run_end[i] <= t->decided) advance(t, i);
        }
        if (t->count == 1) {
            m = t->run_end[0];
            text = t->run_text[0];
        } else {
            for (int i = 0; i < t->count; i++) {
                if (t->run_end[i] < m) m = t->run_end[i];
                text = text && t->run_text[i];
            }
        }
        const std::int32_t from = t->decided;
        t->decided = m;
        if (t->count > 1) merge(t);
        if (!text) {
            if (!t->pending) {
                t->pending = 1;
                t->pending_start = from;
            }
            t->pending_end = m;
        } else if (t->pending) {
            t->pending = 0;
            *start = t->pending_start;
            *end = t->pending_end;
            return 1;
        }
    }
    if (!t->pending) {
        for (int i = 0; i < t->count; i++) answer(&t->readings[i], INT32_MAX);
        return 0;
    }
    t->pending = 0;
    *start = t->pending_start;
    *end = t->pending_end;
    return 1;
}
