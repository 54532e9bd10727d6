// POSIX: opening a link through xdg-open. The windows of the desktop are
// platform/x11.cpp's.
#ifndef _WIN32

#include "platform/desktop.h"
#include "platform/process.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix_internal.h"

// Looks a program up in the PATH folders, first match first, and hands the full path with the link
// as a separate argument to spawn_detached. When no opener is found, the link is silently dropped.
std::string os_find_on_path(const char* program) {
    std::string path = os_getenv("PATH");
    if (path.empty()) {
        // An unset or empty PATH falls back to the system's default one; n counts the terminator
        // too.
        std::size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n == 0) return std::string();
        path.resize(n);
        (void)confstr(_CS_PATH, path.data(), n);
        path.resize(n - 1);  // the terminator
    }
    std::size_t start = 0;
    // For "/bin:/usr" the pieces start at 0 and 5; the last sets start to 10, past the size of 9,
    // which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate(path, start, end - start);
        start = end + 1;
        // An empty or relative entry would make the result depend on the current folder.
        if (candidate.empty() || candidate[0] != '/') continue;
        candidate.push_back('/');
        candidate.append(program);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

void os_open_link(const char* url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::string exe = os_find_on_path(opener);
    if (exe.empty()) return;
    // argv takes writable pointers, hence the copies.
    std::string arg0 = exe, arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    (void)spawn_detached(exe.c_str(), argv, nullptr);
}

#endif  // !_WIN32
