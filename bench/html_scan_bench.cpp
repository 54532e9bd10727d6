// The tag scanner's throughput (with the attributes kept, and without, as
// the body model scans) beside the fingerprint loop over the same bytes,
// which every command pays anyway, and beside the browser's reading
// (browser_text) that the body model runs with it: realistic markup of 1,
// 10 and 100 MB, a document that is nearly all tags, and one of 100,000
// unclosed <br> followed by 100,000 stray </p> (the case a walk of the open
// list per end tag makes quadratic); and, at N and 10N, documents that a
// weak name hash or a repeated comment search would make quadratic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "html_parser/browser_text.h"
#include "html_parser/html_parser.h"
#include "store/store.h"

namespace {

// Articles of paragraphs with inline markup, links with attributes,
// character references, comments, a script and a style per section.
std::string realistic(std::size_t size) {
    std::string d =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Benchmark &amp; document</title>"
        "<link rel=\"stylesheet\" href=\"/css/site.css\"></head>\n<body class=\"page\">\n";
    std::uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 16; };
    static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy",
                                        "dog", "lorem", "ipsum", "dolor", "sit", "amet", "text"};
    int section = 0;
    while (d.size() < size) {
        d += "<section id=\"s" + std::to_string(section++) + "\">\n<h2>Section &#8212; part</h2>\n";
        d += "<!-- section " + std::to_string(section) + " -->\n";
        d += "<style>.s" + std::to_string(section) + " p { margin: 0 }</style>\n";
        for (int p = 0; p < 8; p++) {
            d += "<p class=\"para\">";
            for (int w = 0; w < 60; w++) {
                unsigned r = next();
                if (r % 23 == 0) {
                    d += "<a href=\"https://example.com/page?id=" + std::to_string(r % 1000) +
                         "&amp;ref=bench\" title='Link'>link</a> ";
                } else if (r % 17 == 0) {
                    d += "<em>" + std::string(words[r % 14]) + "</em> ";
                } else if (r % 29 == 0) {
                    d += "&quot;quoted&quot; ";
                } else {
                    d += words[r % 14];
                    d += ' ';
                }
            }
            d += "<br>\n</p>\n";
        }
        d += "<img src=\"/img/" + std::to_string(section) + ".png\" alt=\"figure\" width=640 height=480>\n";
        d += "<script>var n = " + std::to_string(section) + "; if (n < 3) { n++; }</script>\n</section>\n";
    }
    d += "</body></html>\n";
    return d;
}

std::string tag_dense(std::size_t size) {
    std::string d;
    while (d.size() < size)
        d += "<div class=\"c\"><span id=x><a href=\"#\" data-k='v'><b><i>x</i></b></a></span></div>";
    return d;
}

std::string unclosed_and_stray() {
    std::string d = "<body>";
    for (int i = 0; i < 100000; i++) d += "<br>";
    for (int i = 0; i < 100000; i++) d += "</p>";
    return d + "</body>";
}

// n unclosed start tags of distinct names that differ only in bytes that
// are equal once 0x20 is set (@ `, [ {, \\ |, ] }, ^ ~): a name hash that
// folds case by setting that bit gives them all one slot.
std::string punctuation_names(int n) {
    static const char pairs[5][2] = {{'@', '`'}, {'[', '{'}, {'\\', '|'}, {']', '}'}, {'^', '~'}};
    std::string d = "<body>";
    for (int i = 0; i < n; i++) {
        d += '<';
        for (int b = 0; b < 17; b++) d += pairs[b % 5][(i >> b) & 1];
        d += '>';
    }
    return d;
}

// n unterminated "<!--": each search for its "-->" could run to the end.
std::string open_comments(int n) {
    std::string d = "<body>";
    for (int i = 0; i < n; i++) d += "<!--x";
    return d;
}

void count_tag(const html_tag*, void* context) { ++*static_cast<std::int64_t*>(context); }

using scan_function = int (*)(const char*, std::int32_t, tag_callback, void*);

// html_scan by default; html_scan_tags is the scan the body model runs.
void run_scan(benchmark::State& state, const std::string& doc, scan_function scan = html_scan) {
    std::int64_t tags = 0;
    for (auto _ : state) {
        tags = 0;
        int ok = scan(doc.data(), static_cast<std::int32_t>(doc.size()), count_tag, &tags);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(tags);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
    state.counters["tags"] = static_cast<double>(tags);
}

// The stretches' count, and the tags of the scan for a cost per tag.
void run_browser_text(benchmark::State& state, const std::string& doc) {
    std::int64_t stretches = 0;
    for (auto _ : state) {
        browser_text t;
        browser_text_init(&t, doc.data(), static_cast<std::int32_t>(doc.size()));
        std::int32_t s, e;
        stretches = 0;
        while (browser_text_next(&t, &s, &e)) stretches++;
        benchmark::DoNotOptimize(stretches);
    }
    std::int64_t tags = 0;
    (void)html_scan(doc.data(), static_cast<std::int32_t>(doc.size()), count_tag, &tags);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
    state.counters["stretches"] = static_cast<double>(stretches);
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["ns_per_tag"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(tags),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_fingerprint(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        std::uint64_t h = fnv1a_64(doc_start_value, doc.data(), doc.size());
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}

const std::string& realistic_of(std::int64_t mb) {
    static std::string docs[3];
    std::string& d = docs[mb == 1 ? 0 : mb == 10 ? 1 : 2];
    if (d.empty()) d = realistic(static_cast<std::size_t>(mb) << 20);
    return d;
}

void bm_scan_realistic(benchmark::State& state) { run_scan(state, realistic_of(state.range(0))); }
void bm_scan_tags_realistic(benchmark::State& state) {
    run_scan(state, realistic_of(state.range(0)), html_scan_tags);
}
void bm_browser_text_realistic(benchmark::State& state) {
    run_browser_text(state, realistic_of(state.range(0)));
}
void bm_fingerprint_realistic(benchmark::State& state) {
    run_fingerprint(state, realistic_of(state.range(0)));
}

const std::string& dense() {
    static const std::string d = tag_dense(10 << 20);
    return d;
}
void bm_scan_tag_dense(benchmark::State& state) { run_scan(state, dense()); }
void bm_scan_tags_tag_dense(benchmark::State& state) { run_scan(state, dense(), html_scan_tags); }
void bm_browser_text_tag_dense(benchmark::State& state) { run_browser_text(state, dense()); }
void bm_fingerprint_tag_dense(benchmark::State& state) { run_fingerprint(state, dense()); }

const std::string& stray() {
    static const std::string d = unclosed_and_stray();
    return d;
}
void bm_scan_unclosed_br_stray_p(benchmark::State& state) { run_scan(state, stray()); }
void bm_browser_text_unclosed_br_stray_p(benchmark::State& state) { run_browser_text(state, stray()); }
void bm_fingerprint_unclosed_br_stray_p(benchmark::State& state) { run_fingerprint(state, stray()); }

// At N and 10N: a linear scan takes about 10 times as long.
void bm_scan_punctuation_names(benchmark::State& state) {
    run_scan(state, punctuation_names(static_cast<int>(state.range(0))));
}
void bm_scan_open_comments(benchmark::State& state) {
    run_scan(state, open_comments(static_cast<int>(state.range(0))));
}

}  // namespace

BENCHMARK(bm_scan_punctuation_names)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_open_comments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_realistic)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_tags_realistic)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_browser_text_realistic)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_fingerprint_realistic)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_tag_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_tags_tag_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_browser_text_tag_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_fingerprint_tag_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_scan_unclosed_br_stray_p)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_browser_text_unclosed_br_stray_p)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_fingerprint_unclosed_br_stray_p)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
