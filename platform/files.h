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

// Opens an existing regular file for reading in binary mode, with the
// sharing of os_fopen. Anything else (a folder, a FIFO, a device) is refused
// at once, and opening never waits: POSIX looks at the path before it opens
// it and opens with O_NONBLOCK, in case the name changed in between; Windows
// asks GetFileType. A folder gives the OS's code for one (EISDIR; Windows:
// access denied), anything else os_error_not_regular. Windows: an open that
// meets a sharing violation (another program renaming the file at that
// moment) is tried again every few milliseconds for up to `busy_wait_ms`.
// Null on failure.
std::FILE* os_fopen_read(const char* path, std::uint32_t busy_wait_ms);

// Creates the file for writing in binary mode, only when nothing lies under
// its name, a link included, so that a name planted by someone else is never
// written through (POSIX: O_CREAT | O_EXCL | O_NOFOLLOW; Windows: CREATE_NEW).
// POSIX: the file gets the permission bits of `like` when that names a file,
// else mode 0600, set on the open descriptor before any byte is written; and
// the owner and group of `like` where they are not the new file's (fchown,
// which only root may do for another owner): when they cannot be kept, the
// file is deleted again and the result is null, with the OS's reason.
// Windows: the file gets the access list (DACL) of `like` when that names a
// file with one, set on the handle before any byte is written; else its
// folder's. Null on failure, also when the name is taken.
std::FILE* os_fopen_new(const char* path, const char* like);

// The size of the regular file in bytes; -1 when it is missing or is no
// regular file.
std::int64_t os_file_size(const char* path);

// How many names (hard links) the file that a path names has, links
// followed; 0 when that cannot be had.
std::uint32_t os_file_links(const char* path);

// Sets the file's last-write time to now, its bytes untouched. 1 on success.
[[nodiscard]] int os_touch_file(const char* path);

// 1 when the file exists and its owner may not write it, or this process may
// not (POSIX: no owner write bit, whoever runs the tool, or faccessat W_OK
// with AT_EACCESS fails; Windows: FILE_ATTRIBUTE_READONLY); else 0.
int os_is_read_only(const char* path);

// 1 when the path itself (no link followed) names a regular file of this
// user's that no one else may read or write, so that what it holds may be
// trusted as this user's own writing. POSIX: owned by the effective user,
// no permission bit for group or others. Windows: no reparse point, and its
// owner is this process's user or the token's default owner (an elevated
// run gives its new files to Administrators). Else 0.
int os_file_is_private(const char* path);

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

// fwrite of `len` bytes; how many were taken. A short write keeps the OS's
// reason (a full disk, say).
std::size_t os_fwrite(const void* bytes, std::size_t len, std::FILE* f);

// The size in bytes of the open file, as far as written out (flush first);
// -1 when it cannot be had.
std::int64_t os_file_size(std::FILE* f);

// Flushes the stream's buffer and then the file's data to the disk.
[[nodiscard]] int os_sync_file(std::FILE* f);

// Cuts the file written through the stream to `size` bytes (its buffer
// flushed first) and puts the stream's position there, so that what is
// written next follows them. 1 on success.
[[nodiscard]] int os_file_cut(std::FILE* f, std::uint64_t size);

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

// The whole path of an existing file, from the root, every link on the way
// followed (POSIX realpath; Windows os_real_path, which gives the whole path
// of any existing file). Empty when the file does not exist or cannot be
// resolved.
std::string os_full_path(const char* path);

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

// An entry of os_list_entries: its name, size in bytes, last-write time (in
// the units of os_file_id) and whether it is a folder. A symbolic link is
// described as itself, not as what it names.
struct os_dir_entry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t write_time = 0;
    bool is_folder = false;
};
// os_list_dir with each entry's size and time, taken from the listing where
// the OS gives them there (Windows) or one lstat each (POSIX); an entry that
// vanishes meanwhile is left out.
std::vector<os_dir_entry> os_list_entries(const char* folder, const char* suffix);
// A last-write time of os_file_id or os_dir_entry in milliseconds since
// 1970-01-01 UTC, the units of os_unix_ms.
std::int64_t os_write_time_unix_ms(std::int64_t write_time);

// An exclusive lock between processes, named by a lock file's path. The file
// is created for the lock and removed when the lock is released; a holder that
// dies releases it too. Blocks until it is had, or fails after `wait_ms`.
// POSIX: a symbolic link under the name fails it at once (O_NOFOLLOW).
// A lock file that this user may not write (another user's, left behind) is
// opened for reading only, which is all the lock needs (POSIX flock; Windows:
// an open that shares nothing), and is never removed: it is not this
// process's to remove, and another may hold it. A lock that cannot be had
// leaves the OS's reason in os_last_error() (POSIX: EWOULDBLOCK when the
// wait ran out; Windows: a sharing violation).
struct os_lock {
    std::intptr_t h = -1;   // fd or HANDLE; -1 when not held
    std::string path;
    bool keep_file = false; // held on a file opened for reading only: it stays
    os_lock() = default;
    os_lock(const os_lock&) = delete;
    os_lock& operator=(const os_lock&) = delete;
    os_lock(os_lock&& o) noexcept : h(o.h), path(std::move(o.path)), keep_file(o.keep_file) {
        o.h = -1;
    }
    os_lock& operator=(os_lock&& o) noexcept {
        if (this != &o) {
            release();
            h = o.h;
            path = std::move(o.path);
            keep_file = o.keep_file;
            o.h = -1;
        }
        return *this;
    }
    ~os_lock() { release(); }
    void release();  // per platform; nothing when not held
    bool held() const { return h != -1; }
};
[[nodiscard]] os_lock os_lock_acquire(const char* lock_path, int wait_ms);
