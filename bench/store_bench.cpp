// The fingerprint's throughput and whole-file reading, on documents of 1, 10
// and 100 MB. Peak memory of the read command itself: bench/read_vs_cat.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/store.h"

// Pseudo-random bytes from a fixed seed, so every run measures the same document; the first byte
// is 0xD3. The top 8 bits are taken because the low bits of such a generator repeat after short
// periods.
static std::vector<char> filler(std::size_t n) {
    std::vector<char> v(n);
    std::uint32_t x = 12345;
    for (char& c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return v;
}

// The document is made before the loop, so only the version pass is timed.
static void bm_fingerprint(benchmark::State& state) {
    std::vector<char> bytes = filler(static_cast<std::size_t>(state.range(0)));
    char v[version_text_size];
    for (auto _ : state) {
        doc_version(bytes.data(), bytes.size(), v);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_fingerprint)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

static void bm_read_whole_file(benchmark::State& state) {
    std::vector<char> bytes = filler(static_cast<std::size_t>(state.range(0)));
    std::string path = "/tmp/scrivlane-bench-" + std::to_string(state.range(0)) + ".html";
    // Without the file there is nothing to read, so the benchmark is reported as an error instead
    // of timing failed reads.
    if (!write_whole_file(path.c_str(), bytes.data(), bytes.size())) {
        state.SkipWithError("cannot write the document");
        return;
    }
    for (auto _ : state) {
        // The buffer is destroyed at the end of each pass, so its release is timed along with the
        // read.
        doc_buffer d = read_whole_file(path.c_str());
        benchmark::DoNotOptimize(d.bytes.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    (void)os_delete_file(path.c_str());
}
BENCHMARK(bm_read_whole_file)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
