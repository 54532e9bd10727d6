// Declared encodings: the label table, then a forward scan of the bytes
// before the body in the manner of a browser's pre-scan (comments, other
// markup declarations and end tags skipped; attributes read with their
// quotes, so a '>' inside a value ends no tag).
#include "body/encoding.h"

#include <cstddef>

namespace {

// Every label of the WHATWG Encoding Standard, by the class of its encoding.
const char* const utf8_labels[] = {
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8",
};

const char* const not_ascii_labels[] = {
    // UTF-16BE, UTF-16LE
    "unicodefffe", "utf-16be", "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
    "unicodefeff", "utf-16", "utf-16le",
    // ISO-2022-JP
    "csiso2022jp", "iso-2022-jp",
    // replacement
    "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement",
};

const char* const ascii_compatible_labels[] = {
    // IBM866
    "866", "cp866", "csibm866", "ibm866",
    // ISO-8859-2 to -8-I, -10, -13 to -16
    "csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
    "iso_8859-2:1987", "l2", "latin2",
    "csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
    "iso_8859-3:1988", "l3", "latin3",
    "csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
    "iso_8859-4:1988", "l4", "latin4",
    "csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
    "iso_8859-5", "iso_8859-5:1988",
    "arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
    "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
    "iso_8859-6", "iso_8859-6:1987",
    "csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
    "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek",
    "csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
    "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual",
    "csiso88598i", "iso-8859-8-i", "logical",
    "csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6",
    "iso-8859-13", "iso8859-13", "iso885913",
    "iso-8859-14", "iso8859-14", "iso885914",
    "csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9",
    "iso-8859-16",
    // KOI8-R, KOI8-U, macintosh, x-mac-cyrillic
    "cskoi8r", "koi", "koi8", "koi8-r", "koi8_r", "koi8-ru", "koi8-u",
    "csmacintosh", "mac", "macintosh", "x-mac-roman", "x-mac-cyrillic", "x-mac-ukrainian",
    // windows-874, windows-1250 to -1258
    "dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874",
    "cp1250", "windows-1250", "x-cp1250", "cp1251", "windows-1251", "x-cp1251",
    "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
    "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
    "us-ascii", "windows-1252", "x-cp1252",
    "cp1253", "windows-1253", "x-cp1253",
    "cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
    "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254",
    "cp1255", "windows-1255", "x-cp1255", "cp1256", "windows-1256", "x-cp1256",
    "cp1257", "windows-1257", "x-cp1257", "cp1258", "windows-1258", "x-cp1258",
    // GBK, gb18030, Big5, EUC-JP, Shift_JIS, EUC-KR: multi-byte, but a byte
    // below 0x80 that starts a character is that ASCII character
    "chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
    "iso-ir-58", "x-gbk", "gb18030",
    "big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5",
    "cseucpkdfmtjapanese", "euc-jp", "x-euc-jp",
    "csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis",
    "cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
    "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949",
    // x-user-defined
    "x-user-defined",
};

// The set is fixed to these five bytes, whatever the locale. Vertical tab, which isspace accepts,
// does not separate anything here.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Folds A to Z only. Bytes from 0x80 up pass through unchanged, and the unsigned parameter keeps
// them from comparing as negative numbers.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool is_letter(unsigned char c) { return (lower(c) >= 'a' && lower(c) <= 'z'); }

// Whether `text` at `at` begins with `word` (lower case), ignoring ASCII case.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
    // The test of `at` comes first because the subtraction is unsigned: with `at` past the end it
    // would wrap to a huge length and let the loop read outside the text.
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); i++)
        if (lower(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(word[i]))
            return false;
    return true;
}

// Equal length plus a matching prefix makes a full match, so "utf-8x" does not pass for "utf-8".
// Only `a` is folded, so `lower_b`, and with it every entry of the label tables, has to be written
// in lower case.
bool equals_ci(std::string_view a, std::string_view lower_b) {
    return a.size() == lower_b.size() && starts_with_ci(a, 0, lower_b);
}

bool in_table(std::string_view label, const char* const* table, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (equals_ci(label, table[i])) return true;
    return false;
}

// The order of declarations rests on the numeric values of doc_encoding: a larger value beats a
// smaller one in verdict::consider. Reordering the enumerators changes which declaration wins.
int rank(doc_encoding k) { return static_cast<int>(k); }

// The result so far: the most cautious declaration wins, the first of equals.
struct verdict {
    // Holds a result only once `declared` is true; until then consider must not compare against
    // its kind.
    declared_encoding best;
    bool declared = false;
    void consider(std::string_view label) {
        doc_encoding kind;
        // `kind` is unset when the lookup fails, so the return has to come before it is read. An
        // empty label, as charset_of_content gives when it finds nothing, also stops here, since
        // no table has an empty entry.
        if (!encoding_of_label(label, &kind)) return;  // no encoding: no declaration
        // The strict comparison keeps the earlier of two equal kinds: after "utf-8", a later
        // "utf8" changes nothing. The label is stored as it was written, surrounding spaces
        // included, because encoding_of_label trims only its own copy.
        if (!declared || rank(kind) > rank(best.kind)) best = {kind, label};
        declared = true;
    }
};

// Both are views into the scanned bytes, with nothing copied or decoded, so they last only as long
// as the document does.
struct attribute {
    std::string_view name, value;
};

// One attribute of a tag from `*pos`, as the pre-scan reads it; false at the
// tag's '>' (consumed) or the end of the bytes.
bool next_attribute(std::string_view d, std::size_t* pos, attribute* a) {
    std::size_t p = *pos;
    while (p < d.size() && (is_space(static_cast<unsigned char>(d[p])) || d[p] == '/')) p++;
    if (p >= d.size()) {
        *pos = p;
        return false;
    }
    if (d[p] == '>') {
        *pos = p + 1;
        return false;
    }
    // At least one byte is consumed before each true return, which is what makes the callers'
    // loops end. For "=a=b" the name is "=a" and the value "b".
    std::size_t name_start = p;
    p++;  // the first byte belongs to the name, even a '='
    while (p < d.size() && d[p] != '=' && d[p] != '/' && d[p] != '>' &&
           !is_space(static_cast<unsigned char>(d[p])))
        p++;
    a->name = d.substr(name_start, p - name_start);
    // Callers reuse one attribute for a whole tag. Without this reset, a name with no value would
    // carry the value of the attribute before it.
    a->value = std::string_view();
    while (p < d.size() && is_space(static_cast<unsigned char>(d[p]))) p++;
    // The spaces after the name are already skipped, so in "a b=c" the call for "a" returns an
    // empty value and leaves the position at "b" for the next call.
    if (p >= d.size() || d[p] != '=') {
        *pos = p;
        return true;
    }
    p++;
    while (p < d.size() && is_space(static_cast<unsigned char>(d[p]))) p++;
    if (p < d.size() && (d[p] == '"' || d[p] == '\'')) {
        char quote = d[p++];
        // A quoted value may hold '>' and spaces. If the closing quote is missing, the value runs
        // to the end of the bytes and the next call returns false.
        std::size_t v = p;
        while (p < d.size() && d[p] != quote) p++;
        a->value = d.substr(v, p - v);
        if (p < d.size()) p++;
    } else {
        // A '/' does not end an unquoted value, so content=text/html is read whole. A '>' does,
        // and is left in place for the next call to see as the end of the tag.
        std::size_t v = p;
        while (p < d.size() && d[p] != '>' && !is_space(static_cast<unsigned char>(d[p]))) p++;
        a->value = d.substr(v, p - v);
    }
    *pos = p;
    return true;
}

// The charset named in a content type ("text/html; charset=koi8-r"), or
// empty.
std::string_view charset_of_content(std::string_view c) {
    std::size_t p = 0;
    // Goes round again when "charset" is not followed by '='. In "charsets; charset=koi8-r" the
    // match at 0 fails on the 's', and the search resumes behind it and finds the one at 10.
    for (;;) {
        while (p < c.size() && !starts_with_ci(c, p, "charset")) p++;
        if (p >= c.size()) return std::string_view();
        p += 7;
        while (p < c.size() && is_space(static_cast<unsigned char>(c[p]))) p++;
        if (p >= c.size() || c[p] != '=') continue;
        p++;
        while (p < c.size() && is_space(static_cast<unsigned char>(c[p]))) p++;
        if (p < c.size() && (c[p] == '"' || c[p] == '\'')) {
            std::size_t end = c.find(c[p], p + 1);
            // An unclosed quote yields an empty label, which verdict::consider ignores.
            if (end == std::string_view::npos) return std::string_view();
            return c.substr(p + 1, end - p - 1);
        }
        std::size_t v = p;
        while (p < c.size() && c[p] != ';' && !is_space(static_cast<unsigned char>(c[p]))) p++;
        return c.substr(v, p - v);
    }
}

// A <meta> tag's attributes from `*pos` to its end.
void read_meta(std::string_view d, std::size_t* pos, verdict* v) {
    // The values are gathered first and judged after the loop, because http-equiv may stand before
    // or after content in the tag.
    bool have_charset = false, have_content = false, pragma = false;
    std::string_view charset, content;
    attribute a;
    while (next_attribute(d, pos, &a)) {
        // The first of each name counts.
        if (equals_ci(a.name, "charset") && !have_charset) {
            have_charset = true;
            charset = a.value;
        } else if (equals_ci(a.name, "content") && !have_content) {
            have_content = true;
            content = a.value;
        } else if (equals_ci(a.name, "http-equiv")) {
            std::string_view t = a.value;
            pragma = pragma || equals_ci(t, "content-type");
        }
    }
    // A charset attribute shuts out content even when its label is unknown: with charset=foo the
    // tag declares nothing, whatever content says. Without http-equiv="content-type", a content
    // value that merely mentions a charset is ignored.
    if (have_charset) v->consider(charset);
    else if (have_content && pragma) v->consider(charset_of_content(content));
}

// encoding="..." of an XML declaration at the very start.
void read_xml_declaration(std::string_view d, std::size_t start, verdict* v) {
    // The whitespace required after the name keeps "<?xml-stylesheet" out, and the length test
    // guards the read of that byte.
    if (!starts_with_ci(d, start, "<?xml") || start + 5 >= d.size() ||
        !is_space(static_cast<unsigned char>(d[start + 5])))
        return;
    std::size_t end = d.find("?>", start);
    if (end == std::string_view::npos) return;
    // Cutting the declaration out bounds the searches below, so neither "encoding" nor a closing
    // quote can be found in the document after it.
    std::string_view decl = d.substr(start, end - start);
    // Unlike the "<?xml" test, this match is case-sensitive, and only the first occurrence is
    // tried: if no '=' follows it, nothing is declared.
    std::size_t p = decl.find("encoding");
    if (p == std::string_view::npos) return;
    p += 8;
    while (p < decl.size() && is_space(static_cast<unsigned char>(decl[p]))) p++;
    if (p >= decl.size() || decl[p] != '=') return;
    p++;
    while (p < decl.size() && is_space(static_cast<unsigned char>(decl[p]))) p++;
    if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return;
    std::size_t close = decl.find(decl[p], p + 1);
    if (close == std::string_view::npos) return;
    v->consider(decl.substr(p + 1, close - p - 1));
}

}  // namespace

// Trims whitespace at both ends, then tries the three tables in turn. `*kind` is written only when
// the result is true.
bool encoding_of_label(std::string_view label, doc_encoding* kind) {
    while (!label.empty() && is_space(static_cast<unsigned char>(label.front())))
        label.remove_prefix(1);
    while (!label.empty() && is_space(static_cast<unsigned char>(label.back())))
        label.remove_suffix(1);
    if (in_table(label, utf8_labels, std::size(utf8_labels))) *kind = doc_encoding::utf8;
    else if (in_table(label, not_ascii_labels, std::size(not_ascii_labels)))
        *kind = doc_encoding::not_ascii;
    else if (in_table(label, ascii_compatible_labels, std::size(ascii_compatible_labels)))
        *kind = doc_encoding::ascii_compatible;
    else return false;
    return true;
}

// Looks for a byte-order mark, then an XML declaration, then walks the markup up to the body start
// tag or the end of the bytes. Everything found goes into one verdict, so a later declaration can
// still replace an earlier one. Each pass of the loop must move `p` forward or leave the loop.
declared_encoding detect_declared_encoding(std::string_view d) {
    // A byte-order mark decides alone.
    if (d.starts_with("\xEF\xBB\xBF")) return {doc_encoding::utf8, d.substr(0, 3)};
    if (d.starts_with("\xFF\xFE") || d.starts_with("\xFE\xFF"))
        return {doc_encoding::not_ascii, d.substr(0, 2)};

    verdict v;
    // `p` still starts at 0 afterwards: the loop steps over the XML declaration as an ordinary
    // "<?" construct.
    read_xml_declaration(d, 0, &v);
    std::size_t p = 0;
    while (p < d.size()) {
        std::size_t lt = d.find('<', p);
        if (lt == std::string_view::npos) break;
        p = lt;
        if (d.compare(p, 4, "<!--") == 0) {
            // "<!-->" ends at once: the "--" of the opening may close it.
            std::size_t end = d.find("-->", p + 2);
            // With no end to the comment, the rest of the bytes belongs to it. Declarations found
            // before it still count.
            if (end == std::string_view::npos) break;
            p = end + 3;
        } else if (starts_with_ci(d, p, "<meta") && p + 5 < d.size() &&
                   (is_space(static_cast<unsigned char>(d[p + 5])) || d[p + 5] == '/')) {
            // Stops on the space or '/' after the name, which next_attribute skips; read_meta then
            // carries `p` past the tag's '>'. A name such as "<metadata" fails the test above and
            // is handled as an ordinary tag.
            p += 5;
            read_meta(d, &p, &v);
        } else if (p + 1 < d.size() &&
                   (is_letter(static_cast<unsigned char>(d[p + 1])) ||
                    (d[p + 1] == '/' && p + 2 < d.size() &&
                     is_letter(static_cast<unsigned char>(d[p + 2]))))) {
            bool end_tag = d[p + 1] == '/';
            std::size_t name = p + (end_tag ? 2 : 1);
            std::size_t q = name;
            while (q < d.size() && d[q] != '>' && d[q] != '/' &&
                   !is_space(static_cast<unsigned char>(d[q])))
                q++;
            // Only a start tag named exactly "body" ends the scan; "</body>" and longer names are
            // passed over like other tags.
            if (!end_tag && equals_ci(d.substr(name, q - name), "body")) break;
            p = q;
            attribute a;
            // The attributes are read only to find the tag's true end. In <a title="<meta
            // charset=koi8-r>"> the quoted text is consumed as a value and never taken for a
            // declaration.
            while (next_attribute(d, &p, &a)) {
            }
        } else if (d.compare(p, 2, "<!") == 0 || d.compare(p, 2, "</") == 0 ||
                   d.compare(p, 2, "<?") == 0) {
            // These constructs end at the first '>', with no regard to quotes.
            std::size_t end = d.find('>', p);
            if (end == std::string_view::npos) break;
            p = end + 1;
        } else {
            // A '<' that opens no markup, as in "a < b", has to be stepped over, or the next find
            // would return the same position forever.
            p++;
        }
    }
    return v.declared ? v.best : declared_encoding{};
}
