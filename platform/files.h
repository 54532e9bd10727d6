// Files and folders: whole-file primitives, atomic replacement, file states,
// folder listing and the lock between processes.
//
// The platform layer: one header per concern (files, process, network,
// desktop, digest, clock, thread, pages), each implemented once per platform in a file the
// build chooses (posix_*.cpp or win32_*.cpp). No other module includes an OS
// header. Conventions: paths and texts are UTF-8; operations that can fail
// return 1 on success and 0 on failure (or a documented sentinel), and keep
// the OS's reason in os_last_error(); nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/error.h"

// The path separator of data_dir's paths: '\\' on Windows, '/' on POSIX.
char os_path_separator();

// The folder below which the per-user data folder "Scrivlane" lies, or the
// empty text when there is none. Windows: LOCALAPPDATA. POSIX: LOCALAPPDATA
// when set and not empty, else XDG_STATE_HOME when it is an absolute path,
// else $HOME/.local/state; the XDG folder and each missing folder above it
// are created with mode 0700, as the XDG base directory rules ask.
std::string os_data_root();

// Creates one folder level, private to the user (POSIX: mode 0700; Windows:
// default security, which a user's profile already keeps private). 1 when it
// was created, 0 otherwise (also when it already existed); callers that only
// need the folder to exist ignore it.
int os_make_dir(const char* path);

// 1 when the path names a folder (through links); else 0.
int os_is_dir(const char* path);


// ---- Files -----------------------------------------------------------------

// fopen with a UTF-8 path (Windows: _wfopen). Default sharing.
std::FILE* os_fopen(const char* path, const char* mode);

// Creates the file for writing in binary mode, only when nothing lies under
// its name, a link included, so that a name planted by someone else is never
// written through (POSIX: O_CREAT | O_EXCL | O_NOFOLLOW; Windows: CREATE_NEW).
// POSIX: the file gets the permission bits of `like` when that names a file,
// else mode 0600, set on the open descriptor before any byte is written.
// Windows: the file gets the access list (DACL) of `like` when that names a
// file with one, set on the handle before any byte is written; else its
// folder's. Null on failure, also when the name is taken.
std::FILE* os_fopen_new(const char* path, const char* like);

// The size of the regular file in bytes; -1 when it is missing or is no
// regular file.
std::int64_t os_file_size(const char* path);

// 1 when the file exists and its owner may not write it, or this process may
// not (POSIX: no owner write bit, whoever runs the tool, or faccessat W_OK
// with AT_EACCESS fails; Windows: FILE_ATTRIBUTE_READONLY); else 0.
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
// MOVEFILE_WRITE_THROUGH, once; when it fails because another program holds
// the target open (sharing violation, access denied, lock violation) and
// `busy` is given, *busy is set, so that the caller may try again later.
// POSIX: rename, then fsync of the target's folder; never busy. On failure
// `to` is unchanged.
[[nodiscard]] int os_replace_file(const char* from, const char* to, bool* busy = nullptr);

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
// it is (volume and index), its size, its last-write time and its change time
// (POSIX st_ctime; Windows FILE_BASIC_INFO.ChangeTime), which no program can
// set back. Two readings are the same state only when every field is equal.
struct os_file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t write_time = 0;   // platform units (ns, or 100 ns on Windows)
    std::int64_t change_time = 0;  // 0 where the file system has none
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
// POSIX: a symbolic link under the name fails it at once (O_NOFOLLOW).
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
