// POSIX (Linux first) implementation of platform/platform.h.
//
// Layout: start-up and console; environment and folders; files; time;
// processes and the desktop (X11 is loaded at run time, never linked);
// sockets; digest and encoding (Nettle).
#ifndef _WIN32

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <nettle/base64.h>
#include <nettle/sha1.h>

extern char** environ;

// ---- Start-up and console ------------------------------------------------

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
        if (errno != EINTR) return -1;
    }
}

char os_path_separator() { return '/'; }

// ---- Environment and folders ---------------------------------------------

std::string os_getenv(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

int os_setenv(const char* name, const char* value) {
    if (!value) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

int os_make_dir(const char* path) { return mkdir(path, 0700) == 0; }

unsigned long os_process_id() { return static_cast<unsigned long>(getpid()); }

// Creates the folder and each missing one above it, private to the user.
static void make_private_dirs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return;  // the usual case: one call
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        (void)mkdir(path.substr(0, slash).c_str(), 0700);
    }
    (void)mkdir(path.c_str(), 0700);
}

std::string os_data_root() {
    std::string v = os_getenv("LOCALAPPDATA");
    if (!v.empty()) return v;
    v = os_getenv("XDG_STATE_HOME");
    if (v.empty()) {
        std::string home = os_getenv("HOME");
        if (home.empty()) return std::string();
        v = home + "/.local/state";
    }
    make_private_dirs(v);
    return v;
}

// ---- Files -----------------------------------------------------------------

std::FILE* os_fopen(const char* path, const char* mode) {
    // "e": the descriptor must not leak into a relay or link handler started
    // while it is open.
    std::string m = mode;
    m += 'e';
    return std::fopen(path, m.c_str());
}

std::FILE* os_fopen_new(const char* path, const char* like) {
    struct stat st;
    mode_t mode = 0600;
    if (like && stat(like, &st) == 0) mode = st.st_mode & 07777;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // On the descriptor, so the bits land on the file just made, whatever
    // the umask; before any byte, so the content is never more exposed than
    // `like` itself.
    std::FILE* f = nullptr;
    if (fchmod(fd, mode) == 0) f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        (void)unlink(path);
    }
    return f;
}

std::int64_t os_file_size(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int os_is_read_only(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return (st.st_mode & S_IWUSR) == 0;
}

std::int64_t os_file_size(std::FILE* f) {
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int os_sync_file(std::FILE* f) {
    if (std::fflush(f) != 0) return 0;
    return fsync(fileno(f)) == 0;
}

static std::string parent_folder(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

int os_replace_file(const char* from, const char* to) {
    if (rename(from, to) != 0) return 0;
    // The rename itself reaches the disk only with its folder.
    std::string dir = parent_folder(to);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    return 1;
}

int os_rename_file(const char* from, const char* to) { return rename(from, to) == 0; }

std::string os_real_path(const char* path) {
    char buf[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!realpath(path, buf)) return path;
    return buf;
}

int os_delete_file(const char* path) { return unlink(path) == 0; }

static void identity_from_stat(const struct stat& st, os_file_id* id) {
    id->volume = static_cast<std::uint64_t>(st.st_dev);
    id->index = static_cast<std::uint64_t>(st.st_ino);
    id->size = static_cast<std::uint64_t>(st.st_size);
    id->write_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                     st.st_mtim.tv_nsec;
    id->change_time = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                      st.st_ctim.tv_nsec;
}

int os_file_identity_open(std::FILE* f, os_file_id* id) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return 0;
    identity_from_stat(st, id);
    return 1;
}

int os_file_identity(const char* path, os_file_id* id) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    identity_from_stat(st, id);
    return 1;
}

std::vector<std::string> os_list_dir(const char* folder, const char* suffix) {
    std::vector<std::string> names;
    DIR* d = opendir(folder);
    if (!d) return names;
    std::size_t sl = strlen(suffix);
    while (struct dirent* e = readdir(d)) {
        std::size_t nl = strlen(e->d_name);
        if (nl >= sl && memcmp(e->d_name + nl - sl, suffix, sl) == 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

void os_lock::release() {
    if (h == -1) return;
    // Unlink while still holding the lock: a waiter then finds its file gone
    // from the path and starts over on a new one.
    (void)unlink(path.c_str());
    close(static_cast<int>(h));
    h = -1;
}

os_lock os_lock_acquire(const char* lock_path, int wait_ms) {
    os_lock lock;
    std::uint32_t start = os_tick_ms();
    for (;;) {
        int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return lock;
        bool got = false;
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) { got = true; break; }
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (os_tick_ms() - start >= static_cast<std::uint32_t>(wait_ms)) break;
            os_sleep_ms(2);
        }
        if (!got) {
            close(fd);
            return lock;
        }
        // The holder before us may have removed the file it locked; only a
        // lock on the file that the path names now counts.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(lock_path, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock.h = fd;
            lock.path = lock_path;
            return lock;
        }
        close(fd);
        if (os_tick_ms() - start >= static_cast<std::uint32_t>(wait_ms)) return lock;
    }
}

// ---- Time ------------------------------------------------------------------

std::int64_t os_unix_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

os_local_time os_local_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    return os_local_time{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

std::uint32_t os_tick_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void os_sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Processes and the desktop -------------------------------------------

std::string os_self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

// Starts argv[0] detached: a new session, the standard streams on the null
// device, every other descriptor closed, in `work_dir`. Not waited for.
static int spawn_detached(const char* exe, char* const* argv, const char* work_dir) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return 0;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return 0;
    }
    int ok = 1;
    ok &= posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0;
    ok &= posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
    if (work_dir && *work_dir) ok &= posix_spawn_file_actions_addchdir_np(&fa, work_dir) == 0;
    // A default signal mask and dispositions: the child must not inherit an
    // ignored SIGPIPE or SIGINT from a caller's shell.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok &= posix_spawnattr_setsigmask(&attr, &none) == 0;
    ok &= posix_spawnattr_setsigdefault(&attr, &all) == 0;
    ok &= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = 0;
    if (ok) ok = posix_spawn(&pid, exe, &fa, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return ok;
}

int os_start_self(const char* word) {
    std::string exe = os_self_exe();
    if (exe.empty()) return 0;
    std::string dir = parent_folder(exe.c_str());
    std::string arg0 = exe, arg1 = word;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    return spawn_detached(exe.c_str(), argv, dir.c_str());
}

std::string os_find_on_path(const char* program) {
    std::string path = os_getenv("PATH");
    if (path.empty()) {
        std::size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n == 0) return std::string();
        path.resize(n);
        (void)confstr(_CS_PATH, path.data(), n);
        path.resize(n - 1);  // the terminator
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate(path, start, end - start);
        start = end + 1;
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
    std::string arg0 = exe, arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    (void)spawn_detached(exe.c_str(), argv, nullptr);
}

// X11 is loaded at run time, never linked: without DISPLAY or without
// libX11.so.6 there is simply no foreground window. The few Xlib types the
// calls need are declared here, so the build needs no X11 headers either.
namespace x11 {

struct display;  // Xlib's Display, opaque
using window = unsigned long;
using atom = unsigned long;
struct error_event;

constexpr window none = 0;
constexpr window pointer_root = 1;
constexpr atom any_property_type = 0;
constexpr atom xa_window = 33;
constexpr atom xa_wm_name = 39;
constexpr int revert_to_parent = 2;
constexpr int client_message = 33;
constexpr long substructure_notify_mask = 1L << 19;
constexpr long substructure_redirect_mask = 1L << 20;
constexpr int success = 0;

// XClientMessageEvent inside the XEvent union (24 longs).
struct client_message_event {
    int type;
    unsigned long serial;
    int send_event;
    display* dpy;
    window win;
    atom message_type;
    int format;
    long l[5];
};
union event {
    client_message_event client;
    long pad[24];
};

struct api {
    display* dpy = nullptr;
    window root = none;
    atom net_active_window = none;
    atom net_wm_name = none;
    atom utf8_string = none;
    display* (*open_display)(const char*) = nullptr;
    window (*default_root_window)(display*) = nullptr;
    atom (*intern_atom)(display*, const char*, int) = nullptr;
    int (*get_window_property)(display*, window, atom, long, long, int, atom, atom*, int*,
                               unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;
    int (*get_input_focus)(display*, window*, int*) = nullptr;
    int (*query_tree)(display*, window, window*, window*, window**, unsigned int*) = nullptr;
    int (*raise_window)(display*, window) = nullptr;
    int (*set_input_focus)(display*, window, int, unsigned long) = nullptr;
    int (*send_event)(display*, window, int, long, event*) = nullptr;
    int (*sync)(display*, int) = nullptr;
    int (*(*set_error_handler)(int (*)(display*, error_event*)))(display*, error_event*) = nullptr;
};

// Xlib's default handler ends the process on a protocol error, which a window
// closed between two calls would cause; such a call simply has no effect.
int ignore_error(display*, error_event*) { return 0; }

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// The connection, opened at the first use and kept for the process's life;
// null when there is no display.
api* connect() {
    static api x;
    static bool tried = false;
    if (tried) return x.dpy ? &x : nullptr;
    tried = true;
    if (os_getenv("DISPLAY").empty()) return nullptr;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    bool ok = bind(lib, "XOpenDisplay", x.open_display) &&
              bind(lib, "XDefaultRootWindow", x.default_root_window) &&
              bind(lib, "XInternAtom", x.intern_atom) &&
              bind(lib, "XGetWindowProperty", x.get_window_property) &&
              bind(lib, "XFree", x.free) &&
              bind(lib, "XGetInputFocus", x.get_input_focus) &&
              bind(lib, "XQueryTree", x.query_tree) &&
              bind(lib, "XRaiseWindow", x.raise_window) &&
              bind(lib, "XSetInputFocus", x.set_input_focus) &&
              bind(lib, "XSendEvent", x.send_event) && bind(lib, "XSync", x.sync) &&
              bind(lib, "XSetErrorHandler", x.set_error_handler);
    if (!ok) {
        dlclose(lib);
        return nullptr;
    }
    x.dpy = x.open_display(nullptr);
    if (!x.dpy) {
        dlclose(lib);
        return nullptr;
    }
    (void)x.set_error_handler(ignore_error);
    x.root = x.default_root_window(x.dpy);
    x.net_active_window = x.intern_atom(x.dpy, "_NET_ACTIVE_WINDOW", 0);
    x.net_wm_name = x.intern_atom(x.dpy, "_NET_WM_NAME", 0);
    x.utf8_string = x.intern_atom(x.dpy, "UTF8_STRING", 0);
    return &x;
}

// The property's bytes (format 8) or its first item (format 32, in a long),
// and its type. False when the window has no such property.
bool get_property(api* x, window w, atom property, atom type, long max_longs,
                  std::string* bytes, unsigned long* first, atom* actual) {
    atom actual_type = none;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x->get_window_property(x->dpy, w, property, 0, max_longs, 0, type, &actual_type,
                               &format, &count, &after, &data) != success)
        return false;
    bool found = actual_type != none && data != nullptr;
    if (found) {
        if (actual) *actual = actual_type;
        if (bytes && format == 8) bytes->assign(reinterpret_cast<char*>(data), count);
        if (first) *first = (format == 32 && count > 0) ? reinterpret_cast<unsigned long*>(data)[0] : 0;
    }
    if (data) x->free(data);
    return found;
}

// The top-level window (a child of the root) that holds `w`: input focus may
// sit on a sub-window, while the title is on the top level.
window top_level(api* x, window w) {
    for (int depth = 0; depth < 64; depth++) {
        window root = none, parent = none, *children = nullptr;
        unsigned int n = 0;
        if (!x->query_tree(x->dpy, w, &root, &parent, &children, &n)) return w;
        if (children) x->free(children);
        if (parent == none || parent == root) return w;
        w = parent;
    }
    return w;
}

}  // namespace x11

// UTF-8 to UTF-16; each byte that begins no valid sequence gives U+FFFD.
static std::u16string utf16_from_utf8(const std::string& s) {
    std::u16string out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t tail = c < 0x80 ? 0 : (c >= 0xC2 && c < 0xE0) ? 1
                         : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xF0 && c < 0xF5) ? 3 : 4;
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (tail == 0) {
            cp = c;
        } else if (tail < 4 && i + tail < n) {
            std::uint32_t v = c & (0x3Fu >> tail);
            bool ok = true;
            for (std::size_t k = 1; k <= tail && ok; k++) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = (v << 6) | (cc & 0x3Fu);
            }
            const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
            if (ok && v >= least[tail] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                len = tail + 1;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

os_window os_foreground_window() {
    x11::api* x = x11::connect();
    if (!x) return 0;
    // A window manager that keeps _NET_ACTIVE_WINDOW knows best (None there
    // means no window is active); without one, the input focus decides.
    unsigned long active = 0;
    if (x11::get_property(x, x->root, x->net_active_window, x11::xa_window, 1, nullptr, &active,
                          nullptr))
        return static_cast<os_window>(active);
    x11::window focus = x11::none;
    int revert = 0;
    x->get_input_focus(x->dpy, &focus, &revert);
    if (focus == x11::none || focus == x11::pointer_root || focus == x->root) return 0;
    return static_cast<os_window>(x11::top_level(x, focus));
}

std::u16string os_window_title(os_window w) {
    x11::api* x = x11::connect();
    if (!x || w == 0) return std::u16string();
    // 256 longs are 1024 bytes: more than the 255 units kept.
    std::string bytes;
    x11::atom type = x11::none;
    std::u16string title;
    if (x11::get_property(x, w, x->net_wm_name, x->utf8_string, 256, &bytes, nullptr, nullptr)) {
        title = utf16_from_utf8(bytes);
    } else if (x11::get_property(x, w, x11::xa_wm_name, x11::any_property_type, 256, &bytes,
                                 nullptr, &type)) {
        if (type == x->utf8_string) {
            title = utf16_from_utf8(bytes);
        } else {
            // STRING is Latin-1; COMPOUND_TEXT agrees with it in its ASCII part.
            for (char c : bytes) title += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    }
    if (title.size() > 255) title.resize(255);
    return title;
}

void os_give_foreground(os_window remembered, os_window app) {
    (void)app;  // X11 input is not tied to threads: there is nothing to attach.
    x11::api* x = x11::connect();
    if (!x || remembered == 0) return;
    x11::window w = static_cast<x11::window>(remembered);
    unsigned long active = 0;
    if (x11::get_property(x, x->root, x->net_active_window, x11::xa_window, 1, nullptr, &active,
                          nullptr)) {
        // A window manager owns the focus: ask it, as a pager would (source 2).
        x11::event e;
        memset(&e, 0, sizeof e);
        e.client.type = x11::client_message;
        e.client.send_event = 1;
        e.client.dpy = x->dpy;
        e.client.win = w;
        e.client.message_type = x->net_active_window;
        e.client.format = 32;
        e.client.l[0] = 2;
        e.client.l[2] = static_cast<long>(active);
        (void)x->send_event(x->dpy, x->root, 0,
                            x11::substructure_redirect_mask | x11::substructure_notify_mask, &e);
    }
    (void)x->raise_window(x->dpy, w);
    (void)x->set_input_focus(x->dpy, w, x11::revert_to_parent, 0);
    (void)x->sync(x->dpy, 0);
}

// ---- Sockets ---------------------------------------------------------------

int os_net_start() {
    // A peer that goes away must not kill the relay or the tool.
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

void os_net_stop() {}

static int fd_of(os_socket s) { return static_cast<int>(s); }

os_socket os_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? os_invalid_socket : static_cast<os_socket>(fd);
}

void os_close_socket(os_socket s) {
    if (s != os_invalid_socket) close(fd_of(s));
}

void os_set_nodelay(os_socket s) {
    int one = 1;
    (void)setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void os_set_recv_timeout(os_socket s, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    (void)setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms) {
    if (s == os_invalid_socket) return 0;
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    sockaddr_in a = loopback(port);
    int ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // An interrupted connect goes on in the background, like one in progress;
    // calling connect again would only report EALREADY.
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        std::uint32_t start = os_tick_ms();
        for (;;) {
            std::uint32_t spent = os_tick_ms() - start;
            if (timeout_ms <= 0 || spent >= static_cast<std::uint32_t>(timeout_ms)) break;
            pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, timeout_ms - static_cast<int>(spent));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            int err = 0;
            socklen_t len = sizeof err;
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            break;
        }
    }
    if (fcntl(fd, F_SETFL, flags) != 0) ok = 0;
    return ok;
}

int os_listen_loopback(os_socket s, std::uint16_t port, int backlog) {
    if (s == os_invalid_socket) return 0;
    // SO_REUSEADDR lets a new relay bind while its predecessor's connections
    // sit in TIME_WAIT; on Linux it never lets two live listeners share the
    // port (that would be SO_REUSEPORT, which is never set).
    int one = 1;
    (void)setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(fd_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    return listen(fd_of(s), backlog) == 0;
}

os_socket os_accept(os_socket listener) {
    int fd;
    do {
        fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? os_invalid_socket : static_cast<os_socket>(fd);
}

int os_send(os_socket s, const void* data, int len) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;
#endif
    ssize_t n;
    do {
        n = send(fd_of(s), data, static_cast<std::size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int os_send_within(os_socket s, const void* data, int len, int timeout_ms) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    const int flags = MSG_DONTWAIT;
#endif
    const char* p = static_cast<const char*>(data);
    std::uint32_t start = os_tick_ms();
    while (len > 0) {
        ssize_t n = send(fd_of(s), p, static_cast<std::size_t>(len), flags);
        if (n > 0) {
            p += n;
            len -= static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        std::uint32_t spent = os_tick_ms() - start;
        if (timeout_ms <= 0 || spent >= static_cast<std::uint32_t>(timeout_ms)) return 0;
        pollfd w = {fd_of(s), POLLOUT, 0};
        if (poll(&w, 1, timeout_ms - static_cast<int>(spent)) < 0 && errno != EINTR) return -1;
    }
    return 1;
}

int os_recv(os_socket s, void* buf, int len) {
    ssize_t n;
    do {
        n = recv(fd_of(s), buf, static_cast<std::size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms) {
    // poll, not select: descriptors may be numbered above FD_SETSIZE.
    pollfd fds[64];
    if (count < 0 || count > 64) return -1;
    for (int i = 0; i < count; i++) {
        fds[i].fd = fd_of(socks[i]);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    int r;
    do {
        r = poll(fds, static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        // Hang-up and errors count as readable: the receive then reports them.
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        n += ready[i];
    }
    return n;
}

// ---- Digest and encoding ---------------------------------------------------

int os_sha1(const void* data, std::size_t len, unsigned char out[20]) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, len, static_cast<const std::uint8_t*>(data));
    sha1_digest(&ctx, SHA1_DIGEST_SIZE, out);
    return 1;
}

int os_base64(const unsigned char* data, std::size_t len, char* out, std::size_t size) {
    if (len > 0x7fffffff) return 0;
    std::size_t encoded = BASE64_ENCODE_RAW_LENGTH(len);
    if (size < encoded + 1) return 0;
    base64_encode_raw(out, len, data);
    out[encoded] = '\0';
    return 1;
}

#endif  // !_WIN32
