// libFuzzer target: arbitrary bytes as a document for html_scan.
//
// The input is copied into a heap block of exactly its size, so that any
// read of data[len] is a heap overflow that ASan reports. Each reported tag
// is checked against the document: its extent, its name as written, its
// attributes' raw extents, and its content range. The scan then runs again
// with the allocations cut short at a point derived from the input: it must
// return 0 and report a prefix of the full scan's tags. html_scan_tags must
// report the same tags as html_scan, with no attributes.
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

#include "html_parser/html_parser.h"
#include "html_parser/open_list.h"
#include "html_parser/test_seams.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "html_scan_fuzz: invariant broken: %s\n", what);
    std::abort();
}

struct scan_run {
    const char* doc;
    const char* end;
    const char* last_start;
    std::vector<std::string> tags;  // a fingerprint of each tag, for the comparison
    std::vector<std::string> bare;  // the same without the attributes
};

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool within(const scan_run* r, const char* p) { return p >= r->doc && p <= r->end; }

void on_tag(const html_tag* t, void* context) {
    scan_run* r = static_cast<scan_run*>(context);
    check(t->start >= r->doc && t->start < t->end && t->end <= r->end, "extent inside the document");
    check(r->last_start == nullptr || t->start > r->last_start, "tags in document order");
    r->last_start = t->start;
    check(*t->start == '<', "starts at a '<'");
    check(t->end[-1] == '>' || t->end[-1] == '<', "ends after '>' or at a '<'");
    check(t->closing == 0 || t->closing == 1, "closing is 0 or 1");

    // The name is the document's, lower-cased: a run of name bytes.
    const char* written = t->start + 1 + t->closing;
    std::size_t n = std::strlen(t->name);
    check(n > 0 && written + n <= r->end, "name inside the tag");
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(written[i]);
        check(c >= 0x21 && c <= 0x7E && c != '<' && c != '=' && c != '>' && c != '/', "name bytes");
        check(static_cast<unsigned char>(t->name[i]) == lower(c), "name lower-cased");
    }

    if (written + n < r->end) {
        unsigned char after = static_cast<unsigned char>(written[n]);
        check(!(after >= 0x21 && after <= 0x7E && after != '<' && after != '=' && after != '>' &&
                after != '/'),
              "name is the whole run of name bytes");
    }
    check(t->attr_count >= 0 && (t->attr_count == 0) == (t->attrs == nullptr), "attrs set with count");
    check(!t->closing || t->attr_count == 0, "no attributes on end tags");
    std::string print = std::to_string(t->start - r->doc) + " " + std::to_string(t->end - r->doc) +
                        " " + t->name;
    std::string bare = print;
    for (std::int32_t i = 0; i < t->attr_count; i++) {
        const html_attr& a = t->attrs[i];
        check(a.name == t->name + a.name_off && a.value == t->name + a.value_off, "pool offsets");
        check(a.raw > written && a.raw_len > 0 && a.raw + a.raw_len <= t->end, "raw inside the tag");
        check(within(r, a.raw + a.raw_len), "raw inside the document");
        std::size_t v = std::strlen(a.value);
        check(*a.name != '\0' && v <= static_cast<std::size_t>(a.raw_len), "value no longer than its source");
        // A quoted value's source ends with its quote; otherwise a raw that
        // begins with a quote is a name (quotes are name bytes) standing for
        // itself.
        if ((*a.raw == '"' || *a.raw == '\'') && a.raw[a.raw_len - 1] == *a.raw && a.raw_len >= 2 &&
            std::strlen(a.name) != static_cast<std::size_t>(a.raw_len)) {
            // A quoted value ends at the first quote of its kind.
            check(std::memchr(a.raw + 1, *a.raw, static_cast<std::size_t>(a.raw_len - 2)) == nullptr,
                  "quoted value ends at its first closing quote");
        }
        if ((*a.raw == '"' || *a.raw == '\'') && a.raw[a.raw_len - 1] != *a.raw) {
            check(v == static_cast<std::size_t>(a.raw_len), "attribute without value: its name");
            for (std::size_t k = 0; k < v; k++)
                check(static_cast<unsigned char>(a.value[k]) == lower(static_cast<unsigned char>(a.raw[k])),
                      "attribute without value: its name, lower-cased");
        }
        print += " " + std::string(a.name) + "=" + a.value;
    }

    if (t->content_start || t->content_end) {
        check(t->closing && t->content_end == t->start, "content ends at the end tag");
        check(t->content_start > r->doc && t->content_start <= t->content_end, "content start");
        char before = t->content_start[-1];
        check(before == '>' || before == '<' || t->content_start == t->start,
              "content starts after a tag end, or is empty at this tag");
        print += " c=" + std::to_string(t->content_start - r->doc);
        bare += " c=" + std::to_string(t->content_start - r->doc);
    }
    r->tags.push_back(print);
    r->bare.push_back(bare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    std::unique_ptr<char[]> doc(new char[size ? size : 1]);
    if (size) std::memcpy(doc.get(), data, size);
    const std::int32_t len = static_cast<std::int32_t>(size);

    scan_run whole{doc.get(), doc.get() + size, nullptr, {}, {}};
    html_parser_test_allocs_left = 1 << 30;
    check(html_scan(doc.get(), len, on_tag, &whole) == 1, "a full scan returns 1");
    const int needed = (1 << 30) - html_parser_test_allocs_left;
    html_parser_test_allocs_left = -1;

    scan_run tags_only{doc.get(), doc.get() + size, nullptr, {}, {}};
    check(html_scan_tags(doc.get(), len, on_tag, &tags_only) == 1, "a full html_scan_tags returns 1");
    check(tags_only.bare == whole.bare, "html_scan_tags reports the tags of html_scan");
    check(tags_only.tags == tags_only.bare, "html_scan_tags reports no attributes");

    if (needed > 0) {
        std::uint32_t h = 2166136261u;
        for (std::size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
        scan_run cut{doc.get(), doc.get() + size, nullptr, {}, {}};
        html_parser_test_allocs_left = static_cast<int>(h % static_cast<std::uint32_t>(needed));
        int result = html_scan(doc.get(), len, on_tag, &cut);
        html_parser_test_allocs_left = -1;
        check(result == 0, "a scan that ran out of memory returns 0");
        check(cut.tags.size() <= whole.tags.size(), "no more tags than the full scan");
        for (std::size_t i = 0; i < cut.tags.size(); i++)
            check(cut.tags[i] == whole.tags[i], "the same tags as the full scan");
    }
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
