// Checks one document: prints "body <result>" once the body model is built
// (so that a crash after it is gumbo's), then parses it with gumbo and exits
// 1 naming the first body-text byte that lies in no gumbo text node, 0 when
// there is none, 3 when gumbo cannot judge it. Run by test_gumbo_diff.py,
// one process per document.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/gumbo/gumbo_text.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 2;
    std::string doc;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) doc.append(buf, got);
    std::fclose(f);

    int built;
    std::vector<unsigned char> body = body_text_mask(doc.data(), doc.size(), &built);
    std::printf("body %d\n", built);
    std::fflush(stdout);
    if (built != body_ok) return 0;
    if (!gumbo_can_judge(doc.data(), doc.size())) return 3;
    std::vector<unsigned char> gumbo = gumbo_text_mask(doc.data(), doc.size());
    std::size_t o = first_outside(body, gumbo);
    if (o == doc.size()) return 0;
    std::size_t from = o > 40 ? o - 40 : 0;
    std::printf("body text at offset %zu is in no gumbo text node: ...%s[%c]%s...\n", o,
                doc.substr(from, o - from).c_str(), doc[o], doc.substr(o + 1, 40).c_str());
    return 1;
}
