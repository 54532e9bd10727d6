// The operating system, behind one thin layer.
//
// Everything the tool and the relay need of the OS is declared here and
// implemented once per platform: platform/posix.cpp or platform/win32.cpp,
// chosen by the build. No other file includes an OS header.
//
// Conventions: paths and texts are UTF-8; operations that can fail return 1 on
// success and 0 on failure (or a documented sentinel); nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
using os_char = wchar_t;  // what wmain receives
#else
using os_char = char;     // what main receives: bytes, taken as UTF-8
#endif

// ---- Start-up and console ------------------------------------------------

// The command line as UTF-8 texts, entry 0 the program. POSIX passes the bytes
// through unchanged; Windows converts with utf8_from_wide.
std::vector<std::string> os_utf8_args(int argc, os_char** argv);

// From here on "\n" reaches standard output as one byte, never CR LF.
void os_stdout_binary();

// Standard input in binary mode (Windows translates CR LF otherwise), and
// one read of what is there: up to `size` bytes as soon as any arrive, 0 at
// the end of input, -1 on an error.
void os_stdin_binary();
[[nodiscard]] int os_read_stdin(void* buf, int size);

// The path separator of data_dir's paths: '\\' on Windows, '/' on POSIX.
char os_path_separator();

#ifdef _WIN32
// Never fail towards the caller: a failed conversion gives an empty text, and
// malformed input comes out with U+FFFD in place of what cannot be converted.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const char* text);
#endif

// ---- Environment and folders ---------------------------------------------

// The variable's value; empty when it is not set or set to the empty text.
std::string os_getenv(const char* name);
// Sets the variable for this process and the processes it starts; a null
// value removes it. 1 on success. (Tests use it to shape the environment.)
int os_setenv(const char* name, const char* value);

// The folder below which the per-user data folder "Scrivlane" lies, or the
// empty text when there is none. Windows: LOCALAPPDATA. POSIX: LOCALAPPDATA
// when set and not empty, else XDG_STATE_HOME, else $HOME/.local/state; the
// XDG folder and each missing folder above it are created with mode 0700, as
// the XDG base directory rules ask.
std::string os_data_root();

// Creates one folder level, private to the user (POSIX: mode 0700; Windows:
// default security, which a user's profile already keeps private). 1 when it
// was created, 0 otherwise (also when it already existed); callers that only
// need the folder to exist ignore it.
int os_make_dir(const char* path);

// This process's id (one per live process, so it tells apart the temporary
// names of processes that work at the same time).
unsigned long os_process_id();

// ---- Files -----------------------------------------------------------------

// fopen with a UTF-8 path (Windows: _wfopen). Default sharing.
std::FILE* os_fopen(const char* path, const char* mode);

// Creates the file for writing in binary mode, only when nothing lies under
// its name, a link included, so that a name planted by someone else is never
// written through (POSIX: O_CREAT | O_EXCL | O_NOFOLLOW; Windows: CREATE_NEW).
// POSIX: the file gets the permission bits of `like` when that names a file,
// else mode 0600, set on the open descriptor before any byte is written.
// Windows: `like` is not used. Null on failure, also when the name is taken.
std::FILE* os_fopen_new(const char* path, const char* like);

// The size of the regular file in bytes; -1 when it is missing or is no
// regular file.
std::int64_t os_file_size(const char* path);

// 1 when the file exists and its owner may not write it (POSIX: no owner write
// bit, whoever runs the tool; Windows: FILE_ATTRIBUTE_READONLY); else 0.
int os_is_read_only(const char* path);

// Owns a FILE*; closes it, if still open, when it goes out of scope.
struct os_file {
    std::FILE* f = nullptr;
    os_file() = default;
    explicit os_file(std::FILE* file) : f(file) {}
    os_file(const os_file&) = delete;
    os_file& operator=(const os_file&) = delete;
    os_file(os_file&& o) noexcept : f(o.f) { o.f = nullptr; }
    os_file& operator=(os_file&& o) noexcept {
        if (this != &o) { reset(); f = o.f; o.f = nullptr; }
        return *this;
    }
    ~os_file() { reset(); }
    // Closes now; 1 when the close succeeded (or nothing was open).
    int reset() {
        int ok = 1;
        if (f) ok = std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
    explicit operator bool() const { return f != nullptr; }
};

// The size in bytes of the open file, as far as written out (flush first);
// -1 when it cannot be had.
std::int64_t os_file_size(std::FILE* f);

// Flushes the stream's buffer and then the file's data to the disk.
[[nodiscard]] int os_sync_file(std::FILE* f);

// Moves `from` onto `to`, replacing it, and returns only once the move is on
// the disk. Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH, retried for about a second while another program
// holds the target (sharing violation, access denied). POSIX: rename, then
// fsync of the target's folder. On failure `to` is unchanged.
[[nodiscard]] int os_replace_file(const char* from, const char* to);

// Moves `from` onto `to`, replacing it, without waiting for the disk: readers
// of `to` see the old file or the new one whole, but a crash may lose the
// move. Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING, no retries.
[[nodiscard]] int os_rename_file(const char* from, const char* to);

// The file that a path finally names, symbolic links followed, so that a
// document reached through a link is replaced at its real target. The path
// itself when it names no link or cannot be resolved. Windows: the path of
// any existing file is resolved with GetFinalPathNameByHandleW (without its
// "\\?\" prefix where the plain form is short enough).
std::string os_real_path(const char* path);

[[nodiscard]] int os_delete_file(const char* path);

// What tells one state of a file from another without reading it: which file
// it is (volume and index), its size and its last-write time (POSIX also its
// status-change time, which no program can set back). Two readings are the
// same state only when every field is equal.
struct os_file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t write_time = 0;   // platform units (ns, or 100 ns on Windows)
    std::int64_t change_time = 0;  // 0 on Windows
    bool operator==(const os_file_id&) const = default;
};
// Of an open file, and of the file that a path names (links followed).
// 1 on success; 0 when it cannot be had (for a path: also when it is missing).
[[nodiscard]] int os_file_identity_open(std::FILE* f, os_file_id* id);
[[nodiscard]] int os_file_identity(const char* path, os_file_id* id);

// Names (not paths) of the folder's entries whose name ends in `suffix`, in
// the order the OS lists them; folders included. Empty when none or on error.
// Windows lists with FindFirstFileW and the pattern "<folder>\*<suffix>".
std::vector<std::string> os_list_dir(const char* folder, const char* suffix);

// An exclusive lock between processes, named by a lock file's path. The file
// is created for the lock and removed when the lock is released; a holder that
// dies releases it too. Blocks until it is had, or fails after `wait_ms`.
struct os_lock {
    std::intptr_t h = -1;   // fd or HANDLE; -1 when not held
    std::string path;
    os_lock() = default;
    os_lock(const os_lock&) = delete;
    os_lock& operator=(const os_lock&) = delete;
    os_lock(os_lock&& o) noexcept : h(o.h), path(std::move(o.path)) { o.h = -1; }
    os_lock& operator=(os_lock&& o) noexcept {
        if (this != &o) {
            release();
            h = o.h;
            path = std::move(o.path);
            o.h = -1;
        }
        return *this;
    }
    ~os_lock() { release(); }
    void release();  // per platform; nothing when not held
    bool held() const { return h != -1; }
};
[[nodiscard]] os_lock os_lock_acquire(const char* lock_path, int wait_ms);

// ---- Time ------------------------------------------------------------------

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t os_unix_ms();

struct os_local_time {
    int year, month, day, hour, minute, second, millisecond;
};
os_local_time os_local_now();

// A 32-bit millisecond tick counter that wraps; compare readings by unsigned
// 32-bit difference.
std::uint32_t os_tick_ms();

void os_sleep_ms(int ms);

// ---- Processes and the desktop -------------------------------------------

// The running executable's full path.
std::string os_self_exe();

// Starts the running executable with the single argument `word`, detached:
// its own session (process group), standard streams on the null device, no
// inherited descriptors or handles, the executable's folder as working folder,
// this process's environment; not waited for. 1 when the process was created.
[[nodiscard]] int os_start_self(const char* word);

// Opens a link with the system's handler for its scheme (Windows:
// ShellExecuteW "open"; Linux: xdg-open on PATH, started detached). The result
// is not known to the caller.
void os_open_link(const char* url);

#ifndef _WIN32
// The first executable `program` in a PATH folder, or the empty text. Only
// absolute folders count: an empty or relative entry would run a program from
// whatever folder the tool was started in. With PATH unset or empty the
// system's default path (confstr _CS_PATH) is searched.
std::string os_find_on_path(const char* program);
#endif

// Windows of the desktop, as opaque handles; 0 is no window.
using os_window = std::uintptr_t;
os_window os_foreground_window();
// The title's UTF-16 form, at most 255 units (Windows) or the UTF-8 name
// (X11); empty when it cannot be read.
std::u16string os_window_title(os_window w);
// Puts `remembered` back in front, taking the input of `app`'s thread along
// for the call (Windows: AttachThreadInput, BringWindowToTop,
// SetForegroundWindow). Results are not reported.
void os_give_foreground(os_window remembered, os_window app);

// ---- Sockets (IPv4 TCP on the loopback address) --------------------------

using os_socket = std::uintptr_t;
inline constexpr os_socket os_invalid_socket = ~static_cast<os_socket>(0);

// Winsock 2.2 start-up (POSIX: also makes SIGPIPE harmless). 1 on success.
[[nodiscard]] int os_net_start();
void os_net_stop();

os_socket os_tcp_socket();
void os_close_socket(os_socket s);
// TCP_NODELAY on; failure ignored.
void os_set_nodelay(os_socket s);
// Bounds each receive; a receive that times out reports an error.
void os_set_recv_timeout(os_socket s, int ms);
// Connects to 127.0.0.1:port, waiting at most timeout_ms for the connection
// to be made: a listener whose backlog is full never completes it. 1 when
// connected; the socket is then blocking again.
[[nodiscard]] int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms);
// Makes the socket the only one bound to 127.0.0.1:port (Windows:
// SO_EXCLUSIVEADDRUSE; POSIX: SO_REUSEADDR so that TIME_WAIT leftovers do not
// block a restart, while a live listener still does), binds and listens.
[[nodiscard]] int os_listen_loopback(os_socket s, std::uint16_t port, int backlog);
// os_invalid_socket on failure. The peer's address is not asked for.
os_socket os_accept(os_socket listener);
// Bytes sent, or 0 or less on error. Never raises SIGPIPE.
int os_send(os_socket s, const void* data, int len);
// Sends all `len` bytes, waiting at most timeout_ms in all for the peer to
// take them, so that a peer that stops reading cannot hold the caller. 1 when
// all were sent; 0 when the time ran out first (some may have been sent);
// -1 on an error (the peer reset or went away). Never raises SIGPIPE.
[[nodiscard]] int os_send_within(os_socket s, const void* data, int len, int timeout_ms);
// Bytes received; 0 when the peer closed; less than 0 on error or time-out.
int os_recv(os_socket s, void* buf, int len);
// Waits until one of the sockets is readable (timeout_ms < 0: no time-out)
// and sets ready[i] to 1 for each readable one, 0 for the others. Returns the
// number of readable sockets, 0 on time-out, -1 on failure.
int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms);

// Owns a socket; closes it when it goes out of scope.
struct socket_handle {
    os_socket s = os_invalid_socket;
    socket_handle() = default;
    explicit socket_handle(os_socket sock) : s(sock) {}
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
    socket_handle(socket_handle&& o) noexcept : s(o.s) { o.s = os_invalid_socket; }
    socket_handle& operator=(socket_handle&& o) noexcept {
        if (this != &o) { reset(); s = o.s; o.s = os_invalid_socket; }
        return *this;
    }
    ~socket_handle() { reset(); }
    void reset() {
        if (s != os_invalid_socket) os_close_socket(s);
        s = os_invalid_socket;
    }
    os_socket release() { os_socket r = s; s = os_invalid_socket; return r; }
    explicit operator bool() const { return s != os_invalid_socket; }
};

// ---- Digest and encoding ---------------------------------------------------

// SHA-1 of the bytes into 20 bytes (Windows: CNG "SHA1"; POSIX: Nettle).
[[nodiscard]] int os_sha1(const void* data, std::size_t len, unsigned char out[20]);
// Base64 without line breaks, NUL-terminated, into `out` of `size` bytes.
[[nodiscard]] int os_base64(const unsigned char* data, std::size_t len, char* out,
                            std::size_t size);
