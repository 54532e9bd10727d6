// The phases of one find, timed inside one process over one file: reading,
// the fingerprint, building the body model, and the search itself.
//
//     find_phases FILE WORD [RUNS]
//
// Prints one line of best-of-RUNS milliseconds per phase, then the count and
// the number of excluded ranges. bench/find_bench.py runs it beside the tool.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "body/body.h"
#include "store/store.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: find_phases FILE WORD [RUNS]\n");
        return 2;
    }
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    std::int32_t count = 0, ranges = 0;
    for (int r = 0; r < runs; r++) {
        auto t = std::chrono::steady_clock::now();
        doc_buffer doc = read_whole_file(argv[1]);
        if (!doc) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 2;
        }
        double read_ms = ms_since(t);

        t = std::chrono::steady_clock::now();
        char version[version_text_size];
        doc_version(doc.bytes.get(), doc.len, version);
        double fp_ms = ms_since(t);

        t = std::chrono::steady_clock::now();
        body_model model;
        if (body_model_build(doc.bytes.get(), doc.len, &model) != body_ok) {
            std::fprintf(stderr, "no body model for %s\n", argv[1]);
            return 2;
        }
        double build_ms = ms_since(t);

        t = std::chrono::steady_clock::now();
        std::uint64_t offsets[50];
        count = body_find(doc.bytes.get(), &model, argv[2], std::strlen(argv[2]), offsets, 50);
        double find_ms = ms_since(t);
        ranges = model.range_count;

        double got[4] = {read_ms, fp_ms, build_ms, find_ms};
        for (int i = 0; i < 4; i++)
            if (got[i] < best[i]) best[i] = got[i];
    }
    std::printf("%.1f %.1f %.1f %.1f %d %d\n", best[0], best[1], best[2], best[3],
                static_cast<int>(count), static_cast<int>(ranges));
    return 0;
}
