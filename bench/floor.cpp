// The least work a command can do on a document, as a process of its own, so
// that bench/floors.py can divide each command's time by it:
//
//   floor fnv FILE          read the file whole, then one fingerprint pass
//   floor scan FILE WORD    the same, then count every '<' with memchr and
//                           every WORD with memmem
//   floor replace FILE      read the file whole, write it to FILE.floor-tmp,
//                           flush that to the disk, rename it over FILE and
//                           flush the folder (a durable replacement, nothing
//                           more: no lock, no second read, no snapshot)
//
// Prints what it computed, so that the work cannot be left out. The reading
// is one fread into one allocation, as plain as a C program would do it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/files.h"
#include "store/store.h"

namespace {

struct bytes {
    std::unique_ptr<char[]> p;
    std::size_t len = 0;
};

bytes read_all(const char* path) {
    bytes b;
    os_file f(os_fopen(path, "rb"));
    if (!f || std::fseek(f.f, 0, SEEK_END) != 0) return b;
    long end = std::ftell(f.f);
    if (end < 0 || std::fseek(f.f, 0, SEEK_SET) != 0) return b;
    std::size_t n = static_cast<std::size_t>(end);
    std::unique_ptr<char[]> p(new (std::nothrow) char[n + 1]);
    if (!p || std::fread(p.get(), 1, n, f.f) != n) return b;
    b.p = std::move(p);
    b.len = n;
    return b;
}

std::size_t count_byte(const char* p, std::size_t n, char c) {
    std::size_t k = 0;
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p))))) {
        k++;
        p++;
    }
    return k;
}

std::size_t count_word(const char* p, std::size_t n, const char* w) {
    std::size_t wl = std::strlen(w), k = 0;
    const char* end = p + n;
    while (static_cast<std::size_t>(end - p) >= wl) {
        const void* at = memmem(p, static_cast<std::size_t>(end - p), w, wl);
        if (!at) break;
        k++;
        p = static_cast<const char*>(at) + wl;
    }
    return k;
}

int replace(const char* path, const bytes& b) {
    std::string tmp = std::string(path) + ".floor-tmp";
    os_file f(os_fopen(tmp.c_str(), "wb"));
    if (!f) return 0;
    bool ok = b.len == 0 || std::fwrite(b.p.get(), 1, b.len, f.f) == b.len;
    ok = os_sync_file(f.f) && ok;
    ok = f.reset() && ok;
    if (ok && os_replace_file(tmp.c_str(), path)) return 1;
    (void)os_delete_file(tmp.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 2 ? argv[1] : "";
    bool scan = std::strcmp(mode, "scan") == 0;
    if ((scan && argc != 4) || (!scan && argc != 3)) {
        std::fprintf(stderr, "usage: floor fnv|replace FILE | floor scan FILE WORD\n");
        return 2;
    }
    bytes b = read_all(argv[2]);
    if (!b.p) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(mode, "replace") == 0) return replace(argv[2], b) ? 0 : 2;
    std::printf("%016llx\n", static_cast<unsigned long long>(
                                 fnv1a_64(doc_start_value, b.p.get(), b.len)));
    if (scan)
        std::printf("%zu %zu\n", count_byte(b.p.get(), b.len, '<'),
                    count_word(b.p.get(), b.len, argv[3]));
    else if (std::strcmp(mode, "fnv") != 0)
        return 2;
    return 0;
}
