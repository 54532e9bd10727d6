#include "base/base.h"


std::string data_dir(const char* name) {
    std::string root = os_data_root();
    if (root.empty()) return std::string();
    // Creation failures are not reported here: they show when a file in the
    // folder cannot be opened.
    std::string dir = root;
    dir += os_path_separator();
    dir += "Scrivlane";
    (void)os_make_dir(dir.c_str());
    dir += os_path_separator();
    dir += name;
    (void)os_make_dir(dir.c_str());
    return dir;
}

const char* base_name(const char* path) {
    const char* result = path;
    for (const char* p = path; *p; p++) {
        if (*p == '\\' || *p == '/') result = p + 1;
    }
    return result;
}

int write_all_and_close(os_file* f, const char* bytes, std::uint64_t len) {
    std::size_t n = static_cast<std::size_t>(len);
    bool ok = n == 0 || std::fwrite(bytes, 1, n, f->f) == n;
    return f->reset() && ok;
}
