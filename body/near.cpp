// The reading of a person, in one pass: the body text is cut into runs at
// the excluded ranges (sorted and merged first), each run is read piece by
// piece (a character, a character reference, or white space, which joins
// across runs into one space), and the bytes the pieces read as are matched
// against the text's, read the same way, by Knuth-Morris-Pratt, so that no
// byte is read twice. A match is then read again, beside the text, to say
// what differs.
#include "body/near.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "html_parser/char_ref.h"

namespace {

// What &#128; to &#159; stand for: the windows-1252 characters, as a
// browser reads them (0 where it keeps the code point).
constexpr std::uint16_t c1_remap[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int utf8_encode(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The character reference at p[0] == '&' among the n bytes: its length
// (0 for none) and what it reads as, at most 8 bytes, in out.
std::size_t decode_char_ref(const char* p, std::size_t n, char* out, int* out_len) {
    if (n >= 3 && p[1] == '#') {
        bool hex = p[2] == 'x' || p[2] == 'X';
        std::size_t i = hex ? 3 : 2, digits = 0;
        std::uint32_t cp = 0;
        for (; i < n; i++, digits++) {
            char c = p[i];
            int d = c >= '0' && c <= '9' ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
            if (d < 0) break;
            if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (digits == 0) return 0;
        if (i < n && p[i] == ';') i++;
        if (cp >= 0x80 && cp <= 0x9F && c1_remap[cp - 0x80]) cp = c1_remap[cp - 0x80];
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        *out_len = utf8_encode(cp, out);
        return i;
    }
    std::size_t k = 1;
    while (k < n && k - 1 < char_ref_name_max && is_alnum(p[k])) k++;
    if (k < n && p[k] == ';') {
        if (const char* v = char_ref_value({p + 1, k})) {
            *out_len = static_cast<int>(std::strlen(v));
            std::memcpy(out, v, static_cast<std::size_t>(*out_len));
            return k + 1;
        }
    }
    // The longest name written without its ";" that the table allows so.
    for (std::size_t len = k - 1; len >= 2; len--) {
        if (const char* v = char_ref_value({p + 1, len})) {
            *out_len = static_cast<int>(std::strlen(v));
            std::memcpy(out, v, static_cast<std::size_t>(*out_len));
            return len + 1;
        }
    }
    return 0;
}

// The length of the UTF-8 character at p (1 for a byte that starts none).
std::size_t char_length(const char* p, std::size_t n) {
    unsigned char c = static_cast<unsigned char>(p[0]);
    std::size_t k = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
    if (k > n) return 1;
    for (std::size_t i = 1; i < k; i++)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
    return k;
}

// A stretch of text between markup: [start, end) of the bytes read.
using segment = byte_range;

enum class piece_kind : unsigned char { character, reference, space };

// One piece as read: the bytes it reads as, and where it was written.
struct piece {
    piece_kind kind = piece_kind::character;
    bool space_has_reference = false;  // a space piece that holds &nbsp; or the like
    std::uint64_t start = 0, end = 0;  // the bytes written (a space: the whole run)
    std::size_t first_segment = 0, last_segment = 0;
    std::uint64_t ref_start = 0, ref_end = 0;  // space_has_reference: the first one
    char bytes[8];
    int len = 0;
};

// Reads segments of `text` piece by piece. White space that runs on across
// segments is one piece.
struct reader {
    const char* text;
    const segment* segs;
    std::size_t seg_count;
    std::size_t seg = 0;
    std::uint64_t at = 0;
    bool started = false;

    reader(const char* t, const segment* s, std::size_t n) : text(t), segs(s), seg_count(n) {
        if (n) at = s[0].start;
    }

    // The piece at `at` in the current segment, white space as one byte.
    piece raw_piece() {
        piece p;
        const char* s = text + at;
        std::size_t left = static_cast<std::size_t>(segs[seg].end - at);
        p.start = at;
        p.first_segment = p.last_segment = seg;
        std::size_t n = 1;
        if (is_space(s[0])) {
            p.kind = piece_kind::space;
        } else if (left >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
                   static_cast<unsigned char>(s[1]) == 0xA0) {
            p.kind = piece_kind::space;
            n = 2;
        } else if (s[0] == '&' && (n = decode_char_ref(s, left, p.bytes, &p.len)) != 0) {
            p.kind = piece_kind::reference;
            if (p.len == 2 && static_cast<unsigned char>(p.bytes[0]) == 0xC2 &&
                static_cast<unsigned char>(p.bytes[1]) == 0xA0) {
                p.kind = piece_kind::space;
                p.space_has_reference = true;
                p.ref_start = at;
                p.ref_end = at + n;
            } else if (p.len == 1 && is_space(p.bytes[0])) {
                p.kind = piece_kind::space;
                p.space_has_reference = true;
                p.ref_start = at;
                p.ref_end = at + n;
            }
        } else {
            n = char_length(s, left);
            p.len = static_cast<int>(n);
            std::memcpy(p.bytes, s, n);
        }
        p.end = at + n;
        return p;
    }

    void skip_empty() {
        while (seg < seg_count && at >= segs[seg].end) {
            if (++seg < seg_count) at = segs[seg].start;
        }
    }

    // The next piece; false at the end.
    bool next(piece* out) {
        skip_empty();
        if (seg >= seg_count) return false;
        piece p = raw_piece();
        at = p.end;
        if (p.kind == piece_kind::space) {
            for (;;) {
                skip_empty();
                if (seg >= seg_count) break;
                piece q = raw_piece();
                if (q.kind != piece_kind::space) break;
                if (q.space_has_reference && !p.space_has_reference) {
                    p.space_has_reference = true;
                    p.ref_start = q.ref_start;
                    p.ref_end = q.ref_end;
                }
                p.end = q.end;
                p.last_segment = seg;
                at = q.end;
            }
            p.bytes[0] = ' ';
            p.len = 1;
        }
        *out = p;
        return true;
    }

    // Skips on to the next byte that could start a piece reading as
    // `first` (which is no space): `first` itself or a reference.
    void skip_to(char first) {
        for (;;) {
            skip_empty();
            if (seg >= seg_count) return;
            const char* s = text + at;
            const char* e = text + segs[seg].end;
            while (s < e && *s != first && *s != '&') s++;
            at = static_cast<std::uint64_t>(s - text);
            if (s < e) return;
        }
    }
};

// The text's segments: the stretches between its tags.
std::vector<segment> text_segments(std::string_view t, bool* had_markup) {
    std::vector<segment> segs;
    std::size_t from = 0, i = 0;
    *had_markup = false;
    while (i < t.size()) {
        if (t[i] == '<' && i + 1 < t.size() &&
            (std::isalpha(static_cast<unsigned char>(t[i + 1])) || t[i + 1] == '/' ||
             t[i + 1] == '!' || t[i + 1] == '?')) {
            std::size_t close = t.find('>', i);
            if (close != std::string_view::npos) {
                if (i > from) segs.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(i)});
                *had_markup = true;
                i = from = close + 1;
                continue;
            }
        }
        i++;
    }
    if (t.size() > from)
        segs.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(t.size())});
    return segs;
}

// The body's runs of text between the excluded ranges, which are sorted by
// start first (counting, two passes of 16 bits): a run is what lies between
// one range's end (or the body's start) and the next range's start. Null
// when memory runs out.
std::unique_ptr<segment[]> body_runs(const body_model* m, std::size_t* count) {
    const std::uint64_t bs = m->body_start, be = m->body_end;
    std::size_t n = 0;
    for (std::int32_t i = 0; i < m->range_count; i++) {
        const byte_range& r = m->ranges[i];
        if (r.start <= be && r.end >= bs) n++;
    }
    std::unique_ptr<segment[]> a(new (std::nothrow) segment[n + 1]);
    if (!a) return nullptr;
    n = 0;
    for (std::int32_t i = 0; i < m->range_count; i++) {
        const byte_range& r = m->ranges[i];
        if (r.start > be || r.end < bs) continue;
        a[n++] = {static_cast<std::uint32_t>(std::max<std::uint64_t>(r.start, bs)),
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(r.end, be))};
    }
    if (!m->ranges_in_order) {
        std::unique_ptr<segment[]> b(new (std::nothrow) segment[n]);
        std::unique_ptr<std::uint32_t[]> counts(new (std::nothrow) std::uint32_t[65537]);
        if (!b || !counts) return nullptr;
        segment* from = a.get();
        segment* to = b.get();
        for (int shift = 0; shift < 32; shift += 16) {
            std::memset(counts.get(), 0, 65537 * sizeof(std::uint32_t));
            for (std::size_t i = 0; i < n; i++) counts[((from[i].start >> shift) & 0xFFFF) + 1]++;
            for (std::size_t k = 1; k <= 65536; k++) counts[k] += counts[k - 1];
            for (std::size_t i = 0; i < n; i++) to[counts[(from[i].start >> shift) & 0xFFFF]++] = from[i];
            std::swap(from, to);
        }
        // Two passes: the sorted ranges are back in a.
    }
    // In place: run k is written only after range k was read.
    std::size_t runs = 0;
    std::uint32_t at = static_cast<std::uint32_t>(bs);
    for (std::size_t i = 0; i < n; i++) {
        segment x = a[i];
        if (x.start > at) a[runs++] = {at, x.start};
        at = std::max(at, x.end);
    }
    if (be > at) a[runs++] = {at, static_cast<std::uint32_t>(be)};
    *count = runs;
    return a;
}

// Says what differs between the file's reading of [start, end) and the
// text's.
std::string differences(const char* doc, const segment* runs, std::size_t run_count, std::size_t first_run,
                        std::uint64_t start, std::uint64_t end, bool crosses,
                        std::string_view text, const std::vector<segment>& text_segs,
                        bool text_markup) {
    // The runs of the span, clipped to it.
    std::vector<segment> span;
    for (std::size_t i = first_run; i < run_count && runs[i].start < end; i++) {
        std::uint64_t s = std::max<std::uint64_t>(runs[i].start, start);
        std::uint64_t e = std::min<std::uint64_t>(runs[i].end, end);
        if (s < e) span.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
    }
    reader f(doc, span.data(), span.size());
    reader t(text.data(), text_segs.data(), text_segs.size());
    std::string written_as;
    bool space_differs = false;
    piece fp, tp;
    bool have_f = f.next(&fp), have_t = t.next(&tp);
    std::uint64_t fb = 0, tb = 0;  // bytes read before each piece
    while (have_f && have_t) {
        if (fb == tb && fp.len == tp.len) {
            std::string_view fw(doc + fp.start, fp.end - fp.start);
            std::string_view tw(text.data() + tp.start, tp.end - tp.start);
            if (fp.kind == piece_kind::space && tp.kind == piece_kind::space) {
                if (fp.space_has_reference && !tp.space_has_reference && written_as.empty())
                    written_as.assign(doc + fp.ref_start, fp.ref_end - fp.ref_start);
                else if (fw != tw && !fp.space_has_reference)
                    space_differs = true;
            } else if (fw != tw && written_as.empty()) {
                written_as = fw;
            }
        }
        // The one behind moves on; both when even.
        std::uint64_t fnext = fb + static_cast<std::uint64_t>(fp.len);
        std::uint64_t tnext = tb + static_cast<std::uint64_t>(tp.len);
        if (fnext <= tnext) {
            fb = fnext;
            have_f = f.next(&fp);
        }
        if (tnext <= fnext) {
            tb = tnext;
            have_t = t.next(&tp);
        }
    }
    std::string d;
    auto add = [&d](const std::string& s) {
        if (!d.empty()) d += "; ";
        d += s;
    };
    if (crosses) add("crosses markup");
    if (!written_as.empty()) add("written as `" + written_as + "`");
    if (space_differs) add("white space differs");
    if (text_markup) add("the text holds markup");
    if (d.empty()) d = "reads the same";
    return d;
}

}  // namespace

std::vector<near_match> body_find_near(const char* doc, const body_model* model,
                                       std::string_view text, int max) {
    std::vector<near_match> found;
    if (max <= 0 || text.size() > near_text_max || model->body_end <= model->body_start) return found;

    // The text as read.
    bool text_markup = false;
    std::vector<segment> text_segs = text_segments(text, &text_markup);
    std::string want;
    {
        reader t(text.data(), text_segs.data(), text_segs.size());
        piece p;
        while (t.next(&p)) want.append(p.bytes, static_cast<std::size_t>(p.len));
    }
    if (want.empty()) return found;
    const std::size_t m = want.size();
    // Knuth-Morris-Pratt: fail[k] is the longest proper border of want[0, k].
    std::unique_ptr<std::uint32_t[]> fail(new (std::nothrow) std::uint32_t[m]);
    // Where each of the last m bytes read came from: its piece's start and
    // first run.
    std::unique_ptr<std::uint64_t[]> from(new (std::nothrow) std::uint64_t[m]);
    std::unique_ptr<std::uint32_t[]> from_run(new (std::nothrow) std::uint32_t[m]);
    if (!fail || !from || !from_run) return found;
    fail[0] = 0;
    for (std::size_t i = 1, k = 0; i < m; i++) {
        while (k > 0 && want[i] != want[k]) k = fail[k - 1];
        if (want[i] == want[k]) k++;
        fail[i] = static_cast<std::uint32_t>(k);
    }

    std::size_t run_count = 0;
    std::unique_ptr<segment[]> runs = body_runs(model, &run_count);
    if (!runs) return found;

    reader f(doc, runs.get(), run_count);
    std::size_t k = 0;  // bytes of `want` matched
    std::uint64_t read = 0;  // bytes read (a skip reads none: no match starts there)
    piece p;
    for (;;) {
        if (k == 0 && want[0] != ' ') f.skip_to(want[0]);
        if (!f.next(&p)) break;
        bool matched = false;
        for (int b = 0; b < p.len && !matched; b++) {
            char c = p.bytes[b];
            from[read % m] = p.start;
            from_run[read % m] = static_cast<std::uint32_t>(p.first_segment);
            read++;
            while (k > 0 && c != want[k]) k = fail[k - 1];
            if (c != want[k]) continue;
            if (++k < m) continue;
            // The match's first byte is the m-th last read.
            std::size_t first = static_cast<std::size_t>((read - m) % m);
            std::uint64_t start = from[first];
            std::size_t run = from_run[first];
            found.push_back({start, p.end - start,
                             differences(doc, runs.get(), run_count, run, start, p.end,
                                         run != p.last_segment, text, text_segs, text_markup)});
            if (static_cast<int>(found.size()) == max) return found;
            // Matches do not overlap: the next starts after this one.
            k = 0;
            matched = true;
        }
    }
    return found;
}
