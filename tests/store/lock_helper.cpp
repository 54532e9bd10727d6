// store_lock_helper <document> <writer 1..9> <count>
// Appends "writer W line I\n" for I = 0..count-1 to the document, one
// replacement each, through doc_commit; a refused replacement loads the
// document again and retries. Exit 0 when all lines went in, else 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "store/store.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const char* path = argv[1];
    int writer = std::atoi(argv[2]);
    int count = std::atoi(argv[3]);
    int refused = 0;
    for (int i = 0; i < count; i++) {
        for (int attempt = 0;; attempt++) {
            if (attempt > 1000) return 3;
            char version[version_text_size];
            doc_buffer doc = read_whole_file(path);
            if (!doc) return 3;
            doc_version(doc.bytes.get(), doc.len, version);
            char line[64];
            int n = std::snprintf(line, sizeof line, "writer %d line %d\n", writer, i);
            std::uint64_t len = doc.len + static_cast<std::uint64_t>(n);
            std::unique_ptr<char[]> next(new char[len]);
            std::memcpy(next.get(), doc.bytes.get(), doc.len);
            std::memcpy(next.get() + doc.len, line, static_cast<std::size_t>(n));
            commit_result r = doc_commit(path, version, next.get(), len);
            if (r.status == commit_status::written) break;
            if (r.status != commit_status::changed) return 3;
            refused++;
        }
    }
    std::printf("writer %d: %d refused as changed\n", writer, refused);
    return 0;
}
