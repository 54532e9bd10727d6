// POSIX: files and folders.
#ifndef _WIN32

#include "platform/files.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/posix_internal.h"

char os_path_separator() { return '/'; }

int os_make_dir(const char* path) { return mkdir(path, 0700) == 0; }

int os_is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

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
    if (!v.empty()) {
        // Unlike Windows, where the folder always exists, nothing here makes
        // it: without it the tool would keep no snapshots and no log.
        make_private_dirs(v);
        return v;
    }
    v = os_getenv("XDG_STATE_HOME");
    // Only an absolute path counts (the XDG rules): a relative one would put
    // the data wherever the tool happens to be started.
    if (v.empty() || v[0] != '/') {
        std::string home = os_getenv("HOME");
        if (home.empty()) return std::string();
        v = home + "/.local/state";
    }
    make_private_dirs(v);
    return v;
}

std::FILE* os_fopen(const char* path, const char* mode) {
    // "e": the descriptor must not leak into a relay or link handler started
    // while it is open.
    std::string m = mode;
    m += 'e';
    std::FILE* f = std::fopen(path, m.c_str());
    if (!f) os_record_errno();
    return f;
}

// Records why a path is no regular file; returns 0, the failure.
static int record_not_regular(const struct stat& st) {
    os_record_error(S_ISDIR(st.st_mode) ? EISDIR : os_error_not_regular);
    return 0;
}

std::FILE* os_fopen_read(const char* path, std::uint32_t) {
    // Looked at first: opening a FIFO waits for a writer, and opening a
    // device may do anything at all.
    struct stat st;
    if (stat(path, &st) != 0) {
        os_record_errno();
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        record_not_regular(st);
        return nullptr;
    }
    // Without waiting even when the name became a FIFO since; the flag goes
    // again once the descriptor proves to be a regular file's.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        os_record_errno();
        return nullptr;
    }
    int flags = 0;
    if (fstat(fd, &st) != 0 || (flags = fcntl(fd, F_GETFL)) < 0) {
        os_record_errno();
    } else if (!S_ISREG(st.st_mode)) {
        record_not_regular(st);
    } else if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        os_record_errno();
    } else if (std::FILE* f = fdopen(fd, "rb")) {
        return f;
    } else {
        os_record_errno();
    }
    close(fd);
    return nullptr;
}

std::FILE* os_fopen_new(const char* path, const char* like) {
    struct stat st;
    const bool has_like = like && stat(like, &st) == 0;
    mode_t mode = has_like ? st.st_mode & 07777 : 0600;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        os_record_errno();
        return nullptr;
    }
    // Owner and group first: a change of owner clears the set-user and
    // set-group bits, which fchmod then puts back. A file of another owner
    // whom this process may not give it to is not made at all: the rename
    // would hand the document to this user.
    bool ok = true;
    struct stat made;
    if (has_like && fstat(fd, &made) == 0) {
        uid_t uid = made.st_uid == st.st_uid ? static_cast<uid_t>(-1) : st.st_uid;
        gid_t gid = made.st_gid == st.st_gid ? static_cast<gid_t>(-1) : st.st_gid;
        if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
            fchown(fd, uid, gid) != 0)
            ok = os_record_errno();
    } else if (has_like) {
        ok = os_record_errno();
    }
    // On the descriptor, so the bits land on the file just made, whatever
    // the umask; before any byte, so the content is never more exposed than
    // `like` itself.
    if (ok && fchmod(fd, mode) != 0) ok = os_record_errno();
    std::FILE* f = ok ? fdopen(fd, "wb") : nullptr;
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

std::uint32_t os_file_links(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return os_record_errno();
    return static_cast<std::uint32_t>(st.st_nlink);
}

int os_touch_file(const char* path) {
    return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 1 : os_record_errno();
}

int os_is_read_only(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    // The owner's bit holds for everyone, root included, whom the effective
    // check below lets write anything; the effective check holds for a user
    // who is not the owner, for whom the rename in a folder of their own
    // would otherwise replace the file (and make it theirs).
    if ((st.st_mode & S_IWUSR) == 0) return 1;
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || errno == ENOENT) return 0;
    os_record_errno();
    return 1;
}

int os_file_is_private(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return os_record_errno();
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::int64_t os_file_size(std::FILE* f) {
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t os_fwrite(const void* bytes, std::size_t len, std::FILE* f) {
    std::size_t n = std::fwrite(bytes, 1, len, f);
    if (n < len) os_record_errno();
    return n;
}

int os_sync_file(std::FILE* f) {
    if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) return os_record_errno();
    return 1;
}

int os_file_cut(std::FILE* f, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    const off_t at = static_cast<off_t>(size);
    if (std::fflush(f) != 0 || ftruncate(fileno(f), at) != 0 || fseeko(f, at, SEEK_SET) != 0)
        return os_record_errno();
    return 1;
}

std::string parent_folder(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

int os_replace_file(const char* from, const char* to, bool* busy) {
    if (busy) *busy = false;  // POSIX renames past whoever holds the file
    if (rename(from, to) != 0) return os_record_errno();
    // The rename itself reaches the disk only with its folder.
    std::string dir = parent_folder(to);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    return 1;
}

int os_rename_file(const char* from, const char* to) {
    return rename(from, to) == 0 ? 1 : os_record_errno();
}

std::string os_real_path(const char* path) {
    char buf[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!realpath(path, buf)) return path;
    return buf;
}

std::int64_t os_write_time_unix_ms(std::int64_t write_time) { return write_time / 1000000; }

std::string os_full_path(const char* path) {
    char buf[PATH_MAX];
    if (!realpath(path, buf)) return {};
    return buf;
}

int os_delete_file(const char* path) { return unlink(path) == 0 ? 1 : os_record_errno(); }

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

std::vector<os_dir_entry> os_list_entries(const char* folder, const char* suffix) {
    std::vector<os_dir_entry> entries;
    DIR* d = opendir(folder);
    if (!d) return entries;
    std::size_t sl = strlen(suffix);
    while (struct dirent* e = readdir(d)) {
        std::size_t nl = strlen(e->d_name);
        if (nl < sl || memcmp(e->d_name + nl - sl, suffix, sl) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        os_dir_entry entry;
        entry.name = e->d_name;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.write_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                           st.st_mtim.tv_nsec;
        entry.is_folder = S_ISDIR(st.st_mode);
        entries.push_back(std::move(entry));
    }
    closedir(d);
    return entries;
}

void os_lock::release() {
    if (h == -1) return;
    // Unlink while still holding the lock: a waiter then finds its file gone
    // from the path and starts over on a new one. Someone else's file stays.
    if (!keep_file) (void)unlink(path.c_str());
    close(static_cast<int>(h));
    h = -1;
}

os_lock os_lock_acquire(const char* lock_path, int wait_ms) {
    os_lock lock;
    std::uint32_t start = os_tick_ms();
    for (;;) {
        // Never through a link: one planted under the name would make the
        // lock create or hold a file wherever it points.
        bool read_only = false;
        int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EACCES) {
            // Another user's lock file, left behind: flock needs no write
            // access. When even reading is refused, the first reason stands.
            int denied = errno;
            fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            read_only = fd >= 0;
            if (fd < 0) errno = denied;
        }
        if (fd < 0) {
            os_record_errno();
            return lock;
        }
        bool got = false;
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) { got = true; break; }
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (os_tick_ms() - start >= static_cast<std::uint32_t>(wait_ms)) break;
            os_sleep_ms(2);
        }
        if (!got) {
            os_record_error(errno == EINTR ? EWOULDBLOCK : errno);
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
            lock.keep_file = read_only;
            return lock;
        }
        close(fd);
        if (os_tick_ms() - start >= static_cast<std::uint32_t>(wait_ms)) {
            os_record_error(EWOULDBLOCK);
            return lock;
        }
    }
}

#endif  // !_WIN32
