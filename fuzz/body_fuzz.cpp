// libFuzzer target: the body model and body_find, checked against the plain
// search that tests every range for every match, over the model's ranges and
// over the unmerged ranges collected straight from the scanner; and the scan
// for a declared encoding over the same document.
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
#include "html_parser/html_parser.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "body_fuzz: invariant broken: %s\n", what);
    std::abort();
}

struct plain_range {
    std::uint64_t start, end;
};

struct collect {
    const char* doc;
    std::vector<plain_range> ranges;
};

void on_tag(const html_tag* t, void* context) {
    collect* c = static_cast<collect*>(context);
    c->ranges.push_back({static_cast<std::uint64_t>(t->start - c->doc),
                         static_cast<std::uint64_t>(t->end - c->doc)});
    const std::string name = t->name;
    if (t->content_start &&
        (name == "script" || name == "style" || name == "textarea" || name == "title"))
        c->ranges.push_back({static_cast<std::uint64_t>(t->content_start - c->doc),
                             static_cast<std::uint64_t>(t->content_end - c->doc)});
}

// The excluded ranges as the model defines them, one per tag, raw-text
// content and comment, and every stretch that a browser does not read as
// text, none merged or left out.
std::vector<plain_range> unmerged_ranges(const char* doc, std::size_t len, const body_model& m) {
    collect c{doc, {}};
    check(html_scan(doc, static_cast<std::int32_t>(len), on_tag, &c) == 1, "the scan runs");
    for (std::uint64_t pos = m.body_start; pos + 4 <= m.body_end; pos++) {
        if (std::memcmp(doc + pos, "<!--", 4) != 0) continue;
        std::uint64_t j = pos + 4;
        while (j + 3 <= len && std::memcmp(doc + j, "-->", 3) != 0) j++;
        if (j + 3 > len) {
            c.ranges.push_back({pos, len});
            break;
        }
        c.ranges.push_back({pos, j + 3});
        pos = j + 2;
    }
    browser_text t;
    browser_text_init(&t, doc, static_cast<std::int32_t>(len));
    std::int32_t s, e;
    while (browser_text_next(&t, &s, &e))
        c.ranges.push_back({static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e)});
    return c.ranges;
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
    const std::vector<plain_range> unmerged = unmerged_ranges(doc.get(), len, m);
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
        if (want < 50) check(out[want] == o, "the same offsets as the plain search");
        want++;
    }
    check(count == want, "the same count as the plain search");
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
