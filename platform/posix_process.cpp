// POSIX: the process (command line, environment, identity, starting this
// executable detached).
#ifndef _WIN32

#include "platform/process.h"
#include "platform/error.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_internal.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the child the
// current environment, changes by os_setenv included.
extern char** environ;

std::vector<std::string> os_utf8_args(int argc, os_char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
    return args;
}

void os_stdout_binary() {}  // POSIX streams never translate line ends.
void os_stdin_binary() {}

int os_read_stdin(void* buf, int size) {
    for (;;) {
        ssize_t n = ::read(0, buf, static_cast<size_t>(size));
        if (n >= 0) return static_cast<int>(n);
        // A signal that arrives before any data is no error; the read is simply made again.
        if (errno != EINTR) return -1;
    }
}

std::string os_getenv(const char* name) {
    const char* v = getenv(name);
    // A null must not reach the string constructor. The value is copied because a later os_setenv
    // may invalidate the pointer.
    return v ? std::string(v) : std::string();
}

unsigned long os_process_id() { return static_cast<unsigned long>(getpid()); }

std::string os_self_exe() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

int spawn_detached(const char* exe, char* const* argv, const char* work_dir) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return 0;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return 0;
    }
    // Each step clears ok on failure without leaving, so that a failed set-up skips the spawn but
    // still reaches both destroy calls at the end.
    int ok = 1;
    // The child carries out these actions in the order added: descriptors 0 to 2 are reopened
    // first, then everything from 3 up is closed.
    ok &= posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
    // Changes the folder in the child only. os_start_self passes a full path as exe, so the change
    // does not affect which file is started.
    if (work_dir && *work_dir) ok &= posix_spawn_file_actions_addchdir_np(&fa, work_dir) == 0;
    // A default signal mask and dispositions: the child must not inherit an
    // ignored SIGPIPE or SIGINT from a caller's shell.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok &= posix_spawnattr_setsigmask(&attr, &none) == 0;
    ok &= posix_spawnattr_setsigdefault(&attr, &all) == 0;
    // The mask and the default set stored above take effect only with their flags set here.
    ok &= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = 0;
    if (ok) {
        // posix_spawn returns the error number instead of setting errno, hence os_record_error and
        // not os_record_errno.
        int err = posix_spawn(&pid, exe, &fa, &attr, argv, environ);
        if (err != 0) os_record_error(err);
        ok = err == 0;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return ok;
}

int os_start_self(const char* word) {
    std::string exe = os_self_exe();
    if (exe.empty()) return 0;
    std::string dir = parent_folder(exe.c_str());
    // argv needs writable characters, so these are copies that live until the spawn has returned.
    std::string arg0 = exe, arg1 = word;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    return spawn_detached(exe.c_str(), argv, dir.c_str());
}

std::string os_error_text(int code) {
    if (code == os_error_not_regular) return "not a regular file";
    std::string out = strerror(code);
    const char* name = strerrorname_np(code);
    out += " (";
    out += name ? name : std::to_string(code);
    out += ")";
    return out;
}

#endif  // !_WIN32
