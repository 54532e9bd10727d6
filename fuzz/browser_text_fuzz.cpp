// libFuzzer target: arbitrary bytes as a document for browser_text and the
// body model, checked against gumbo's tree in the same process.
//
// The stretches browser_text hands out must be non-empty, in order, apart
// and inside the document; and every byte that the body model counts as
// body text must lie in a text node of gumbo's tree, by source position
// (tests/gumbo/gumbo_text.h). gumbo is slow on many unclosed tags, so inputs
// longer than 4 KiB are checked without it.
//
// The input is copied into a heap block of exactly its size, so that any
// read of data[len] is a heap overflow that ASan reports. Built with
// SCRIVLANE_FUZZ_REPLAY it is a plain program that replays the files or
// folders named on its command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "html_parser/browser_text.h"
#include "tests/gumbo/gumbo_text.h"

namespace {

constexpr std::size_t gumbo_cap = 4096;

void check(bool ok, const char* what, std::size_t at = 0) {
    if (ok) return;
    std::fprintf(stderr, "browser_text_fuzz: invariant broken: %s (offset %zu)\n", what, at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT32_MAX / 2) return 0;
    std::unique_ptr<char[]> doc(new char[size ? size : 1]);
    if (size) std::memcpy(doc.get(), data, size);
    const std::int32_t len = static_cast<std::int32_t>(size);

    browser_text t;
    browser_text_init(&t, doc.get(), len);
    std::int32_t s, e, last = -1;
    while (browser_text_next(&t, &s, &e)) {
        check(s < e, "a stretch is empty", static_cast<std::size_t>(s));
        check(s > last, "stretches out of order or touching", static_cast<std::size_t>(s));
        check(e <= len, "a stretch past the end", static_cast<std::size_t>(e));
        last = e;
    }

    if (size > gumbo_cap) return 0;
    int built;
    std::vector<unsigned char> body = body_text_mask(doc.get(), size, &built);
    check(built == body_ok || built == body_missing, "the model builds");
    if (built != body_ok || !gumbo_can_judge(doc.get(), size)) return 0;
    std::vector<unsigned char> gumbo = gumbo_text_mask(doc.get(), size);
    std::size_t o = first_outside(body, gumbo);
    check(o == size, "body text outside gumbo's text nodes", o);
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
