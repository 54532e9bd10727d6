// The work a replacement of a document cannot avoid, measured alone, for
// bench/replace_bench.py:  replace_floor FILE ROUNDS
//
// Prints two lines, the best of ROUNDS each, in milliseconds:
//   fingerprint <ms>   one version pass over the document in memory
//   floor <ms>         three version passes (the two reads' and the new
//                      version's) plus two writes of the document: one
//                      replacing it as the store does (temporary, flush to
//                      the disk, rename) and one as its snapshot
// The document's bytes are read once, before timing; the writes go beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/store.h"

static double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: replace_floor FILE ROUNDS\n");
        return 2;
    }
    doc_buffer doc = read_whole_file(argv[1]);
    if (!doc) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    int rounds = std::atoi(argv[2]);
    std::string target = std::string(argv[1]) + ".floor";
    std::string snapshot = std::string(argv[1]) + ".floor-snapshot";
    const char* bytes = doc.bytes.get();
    char v[version_text_size];
    double best_fp = 1e300, best_floor = 1e300;
    for (int r = 0; r < rounds; r++) {
        double t = now_ms();
        doc_version(bytes, doc.len, v);
        double fp = now_ms() - t;
        if (fp < best_fp) best_fp = fp;

        t = now_ms();
        for (int i = 0; i < 3; i++) doc_version(bytes, doc.len, v);
        bool ok = write_atomic(target.c_str(), bytes, doc.len) &&
                  write_whole_file(snapshot.c_str(), bytes, doc.len);
        double fl = now_ms() - t;
        if (!ok) {
            std::fprintf(stderr, "cannot write beside %s\n", argv[1]);
            return 2;
        }
        if (fl < best_floor) best_floor = fl;
    }
    (void)os_delete_file(target.c_str());
    (void)os_delete_file(snapshot.c_str());
    std::printf("fingerprint %.3f\nfloor %.3f\n", best_fp, best_floor);
    return 0;
}
