// The fingerprint's throughput and whole-file reading, on documents of 1, 10
// and 100 MB; what storing a snapshot costs in a bounded session folder, on
// 100 MB. Peak memory of the read command itself: bench/read_vs_cat.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/files.h"
#include "platform/process.h"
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

// ---- Snapshots in the bounded session folder ------------------------------------

// A session folder of the benchmark's own, emptied before and after.
struct bench_session {
    std::string root = "/tmp/scrivlane-bench-session-" + std::to_string(os_process_id());
    bench_session() {
        (void)os_make_dir(root.c_str());
        (void)os_setenv("LOCALAPPDATA", root.c_str());
        (void)clear_snapshots();
    }
    ~bench_session() { (void)clear_snapshots(); }
};

static std::string nth_version(std::uint64_t n) {
    char v[version_text_size];
    std::snprintf(v, sizeof v, "%016llx", static_cast<unsigned long long>(n));
    return v;
}

// A new snapshot of 100 MB in a folder that has room for it: the writing
// alone, and the listing of an almost empty folder. The snapshot is deleted
// again outside the timing.
static void bm_snapshot_with_room(benchmark::State& state) {
    bench_session session;
    std::vector<char> bytes = filler(static_cast<std::size_t>(state.range(0)));
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::string v = nth_version(++n);
        save_snapshot(v.c_str(), bytes.data(), bytes.size());
        state.PauseTiming();
        (void)os_delete_file(snapshot_path(v.c_str()).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_snapshot_with_room)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in a folder at its byte bound (two older snapshots of 100 MB):
// every new one first deletes the oldest.
static void bm_snapshot_at_the_byte_bound(benchmark::State& state) {
    bench_session session;
    std::vector<char> bytes = filler(static_cast<std::size_t>(state.range(0)));
    std::uint64_t n = 0;
    for (; n < 2; n++) save_snapshot(nth_version(n).c_str(), bytes.data(), bytes.size());
    for (auto _ : state) save_snapshot(nth_version(n++).c_str(), bytes.data(), bytes.size());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_snapshot_at_the_byte_bound)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A version seen again: its snapshot is kept and only its time is set.
static void bm_snapshot_seen_again(benchmark::State& state) {
    bench_session session;
    std::vector<char> bytes = filler(static_cast<std::size_t>(state.range(0)));
    save_snapshot("00000000000000aa", bytes.data(), bytes.size());
    for (auto _ : state) save_snapshot("00000000000000aa", bytes.data(), bytes.size());
}
BENCHMARK(bm_snapshot_seen_again)->Arg(100 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A small snapshot in a folder of `range(0)` small ones: the listing and its
// sizes and times, and at the count bound one deletion each.
static void bm_snapshot_among_many(benchmark::State& state) {
    bench_session session;
    const char small[] = "<p>small</p>";
    std::uint64_t n = 0;
    for (; n < static_cast<std::uint64_t>(state.range(0)); n++)
        save_snapshot(nth_version(n).c_str(), small, sizeof small - 1);
    for (auto _ : state) {
        std::string v = nth_version(n++);
        save_snapshot(v.c_str(), small, sizeof small - 1);
        if (static_cast<std::size_t>(state.range(0)) < snapshot_store_max_count) {
            state.PauseTiming();
            (void)os_delete_file(snapshot_path(v.c_str()).c_str());
            state.ResumeTiming();
        }
    }
}
BENCHMARK(bm_snapshot_among_many)->Arg(0)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
