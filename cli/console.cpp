#include "cli/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

const char usage_text[] =
    "Scrivlane CLI v6\n"
    "  scrivlane read <file>\n"
    "  scrivlane find <file> <text>\n"
    "  scrivlane replace <file> --base <version> [--at <offset>] --old <text> --new <text>\n"
    "  scrivlane stop-session\n"
    "Text is matched as written in the file (as shown by read), only in the document's body text.\n"
    "Offsets are byte offsets in the file. --at is needed when --old occurs more than once.\n"
    "replace is refused if the file changed since <version>; the change is shown, then re-read and retry.\n";

// Set once the command's effect has happened; see out_keep_result.
static bool result_kept = false;

void out(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

void out_bytes(const void* bytes, std::size_t len) {
    if (len > 0) std::fwrite(bytes, 1, len, stdout);
}

int out_finish(int result) {
    // The stream's error indicator stays set after any failed write, so the
    // flush and one look at it cover every write of the run.
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    return written || result_kept ? result : 2;
}

void out_keep_result() { result_kept = true; }

void print_excerpt(const char* bytes, std::uint64_t len, std::uint64_t cap) {
    std::uint64_t n = len < cap ? len : cap;
    for (std::uint64_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\n') std::fputs("\\n", stdout);
        else if (c == '\r') std::fputs("\\r", stdout);
        else if (c == '\t') std::fputs("\\t", stdout);
        else std::fputc(static_cast<unsigned char>(c), stdout);
    }
    if (len > cap) std::fputs("...", stdout);
}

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
