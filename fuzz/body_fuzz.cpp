// libFuzzer target: the body model and body_find, checked against the plain
// search that tests every range for every match, over the model's ranges and
// over the unmerged stretches of the browser's reading, and that no match
// begins or ends inside a character reference or a CR LF (looked for the
// plain way); and the scan for a declared encoding over the same document.
//
// Input: one byte n, then the needle (its low 4 bits give its length, 0 to
// 15, fewer at the end of the input), then the document. The document is
// copied into a heap block of exactly its size so that ASan reports any read
// past its end.
//
// Built with SCRIVLANE_FUZZ_REPLAY it is a plain program that runs the
// target once on each file (or each file of each folder) named on its
// command line, so every compiler can replay the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "body/body.h"
#include "body/encoding.h"
#include "html_parser/browser_text.h"
#include "html_parser/char_ref.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "body_fuzz: invariant broken: %s\n", what);
    std::abort();
}

struct plain_range {
    std::uint64_t start, end;
};

// The excluded ranges as the model defines them: every stretch that a
// browser does not read as text, none merged.
std::vector<plain_range> unmerged_ranges(const char* doc, std::size_t len) {
    std::vector<plain_range> ranges;
    browser_text t;
    browser_text_init(&t, doc, static_cast<std::int32_t>(len));
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e))
        ranges.push_back({static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e)});
    return ranges;
}

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Whether offset o splits what a browser reads as one character, found the
// plain way: a CR LF, or a character reference read by the standard's rules
// from the nearest '&' before o (none holds another '&'): "&#" and digits,
// "&#x" and hex digits, or the longest name of the table (the legacy ones
// also without ';'), which the product's own table lookup gives.
bool splits_a_character(const char* doc, std::size_t len, std::uint64_t o) {
    if (o == 0 || o >= len) return false;
    if (doc[o - 1] == '\r' && doc[o] == '\n') return true;
    std::uint64_t a = o;
    while (a > 0 && (is_alnum(static_cast<unsigned char>(doc[a - 1])) || doc[a - 1] == '#' ||
                     doc[a - 1] == ';'))
        a--;
    if (a == 0 || doc[a - 1] != '&') return false;
    a--;
    return a + static_cast<std::uint64_t>(char_ref_length(doc + a, doc + len)) > o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t n = data[0] & 15;
    if (n > size - 1) n = size - 1;
    const std::string needle(reinterpret_cast<const char*>(data + 1), n);
    const std::size_t len = size - 1 - n;
    std::unique_ptr<char[]> doc(new char[len ? len : 1]);
    if (len) std::memcpy(doc.get(), data + 1 + n, len);

    // The encoding scan reads the same bytes before the body.
    declared_encoding enc = detect_declared_encoding(std::string_view(doc.get(), len));
    check(enc.label.empty() || (enc.label.data() >= doc.get() &&
                                enc.label.data() + enc.label.size() <= doc.get() + len),
          "the encoding's label lies in the document");

    body_model m;
    int built = body_model_build(doc.get(), len, &m);
    check(built == body_ok || built == body_missing, "the model builds");
    check(m.doc == doc.get(), "the model borrows the document");
    check(m.range_count <= m.range_cap, "ranges within capacity");
    for (std::int32_t i = 0; i < m.range_count; i++)
        check(m.ranges[i].start <= m.ranges[i].end && m.ranges[i].end <= len, "ranges in the document");
    if (built != body_ok) return 0;
    check(m.body_start <= m.body_end && m.body_end <= len, "body span");

    std::uint64_t out[50];
    std::int32_t count = body_find(doc.get(), &m, needle.data(), n, out, 50);
    for (std::int32_t i = 0; i < count && i < 50; i++) {
        check(i == 0 || out[i - 1] < out[i], "offsets increase");
        check(body_occurs_at(doc.get(), len, &m, needle.data(), n, out[i]) == 1,
              "a listed offset passes the one-offset rule");
    }
    // The plain search over the model's ranges and over the unmerged ones,
    // while its cost stays small: merging keeps every answer.
    const std::vector<plain_range> unmerged = unmerged_ranges(doc.get(), len);
    if (static_cast<std::uint64_t>(unmerged.size() + 1) * len > 20000000) return 0;
    std::int32_t want = 0;
    for (std::uint64_t o = m.body_start; n != 0 && o + n <= m.body_end; o++) {
        if (std::memcmp(doc.get() + o, needle.data(), n) != 0) continue;
        bool overlaps = false;
        for (std::int32_t i = 0; i < m.range_count; i++)
            if (m.ranges[i].start < o + n && o < m.ranges[i].end) overlaps = true;
        bool overlaps_unmerged = false;
        for (const plain_range& r : unmerged)
            if (r.start < o + n && o < r.end) overlaps_unmerged = true;
        check(overlaps == overlaps_unmerged, "merged ranges exclude what the unmerged ones do");
        if (overlaps) continue;
        if (splits_a_character(doc.get(), len, o) || splits_a_character(doc.get(), len, o + n)) continue;
        if (want < 50) check(out[want] == o, "the same offsets as the plain search");
        want++;
    }
    check(count == want, "the same count as the plain search");
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
