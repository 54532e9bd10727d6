#include "cli/console.h"

#include <cstdarg>
#include <cstdio>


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
