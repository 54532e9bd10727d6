// Windows: files and folders.
#ifdef _WIN32

#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include "platform/clock.h"
#include "platform/process.h"

#include "platform/internal.h"

char os_path_separator() { return '\\'; }

std::string os_data_root() { return os_getenv("LOCALAPPDATA"); }

int os_make_dir(const char* path) {
    std::wstring w = wide_from_utf8(path);
    return CreateDirectoryW(w.c_str(), nullptr) != 0;
}

int os_is_dir(const char* path) {
    std::wstring w = wide_from_utf8(path);
    DWORD a = GetFileAttributesW(w.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The C library keeps the system's code of its last failed call here.
static int record_crt_error() {
    os_record_error(static_cast<int>(_doserrno));
    return 0;
}

std::FILE* os_fopen(const char* path, const char* mode) {
    std::wstring wpath = wide_from_utf8(path);
    std::wstring wmode = wide_from_utf8(mode);
    std::FILE* f = _wfopen(wpath.c_str(), wmode.c_str());
    if (!f) record_crt_error();
    return f;
}

// How often an open that met a sharing violation is tried again. The
// renames that cause it take far less.
constexpr DWORD read_busy_retry_ms = 5;

std::FILE* os_fopen_read(const char* path, std::uint32_t busy_wait_ms) {
    std::wstring w = wide_from_utf8(path);
    DWORD start = GetTickCount();
    HANDLE h = INVALID_HANDLE_VALUE;
    for (;;) {
        // The sharing of _wfopen's default: another program may read and
        // write, but not rename over the file while it is open.
        h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        // A rename over the file (another replacement) holds it open for a
        // moment, with delete access that a reader does not share.
        DWORD err = GetLastError();
        if (err != ERROR_SHARING_VIOLATION || GetTickCount() - start >= busy_wait_ms) {
            os_record_error(static_cast<int>(err));
            return nullptr;
        }
        Sleep(read_busy_retry_ms);
    }
    // A device (CON, NUL, a COM port) or a pipe opens too.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        os_record_error(os_error_not_regular);
        CloseHandle(h);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);  // closes the handle too
    return f;
}

// Gives the new file `h` the access list of the file `like`, so that a
// replacement keeps who may read and write the document; without this the
// file would take its folder's inherited list. Entries the document itself
// inherited are marked so and come again from the folder; a protected list
// stays protected. 1 when done, or when `like` has no list to keep (no such
// file, a file system without security).
static int copy_access_list(HANDLE h, const char* like) {
    std::wstring w = wide_from_utf8(like);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return 1;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    int ok = 1;
    if (dacl && GetSecurityDescriptorControl(sd, &control, &revision)) {
        SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
        what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
        DWORD err = SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
        if (err != ERROR_SUCCESS) {
            os_record_error(static_cast<int>(err));
            ok = 0;
        }
    }
    LocalFree(sd);
    return ok;
}

std::FILE* os_fopen_new(const char* path, const char* like) {
    std::wstring w = wide_from_utf8(path);
    // CREATE_NEW fails on any existing name, a symbolic link included, and
    // never opens what a link points to. The sharing of _wfopen's default.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        os_record_last_error();
        return nullptr;
    }
    // Before any byte, so the content is never more exposed than `like`.
    if (like && !copy_access_list(h, like)) {
        CloseHandle(h);
        DeleteFileW(w.c_str());
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        DeleteFileW(w.c_str());
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        _close(fd);  // closes the handle too
        DeleteFileW(w.c_str());
    }
    return f;
}

std::int64_t os_file_size(const char* path) {
    std::wstring w = wide_from_utf8(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return -1;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
}

// The path's file opened for no access and every sharing, links followed:
// looking must never get in the way of the program that writes the file.
static HANDLE open_to_look(const char* path, DWORD access) {
    std::wstring w = wide_from_utf8(path);
    return CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::uint32_t os_file_links(const char* path) {
    HANDLE h = open_to_look(path, 0);
    if (h == INVALID_HANDLE_VALUE) return static_cast<std::uint32_t>(os_record_last_error());
    BY_HANDLE_FILE_INFORMATION info;
    std::uint32_t links = GetFileInformationByHandle(h, &info)
                              ? info.nNumberOfLinks
                              : static_cast<std::uint32_t>(os_record_last_error());
    CloseHandle(h);
    return links;
}

int os_touch_file(const char* path) {
    HANDLE h = open_to_look(path, FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return os_record_last_error();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int ok = SetFileTime(h, nullptr, nullptr, &now) ? 1 : os_record_last_error();
    CloseHandle(h);
    return ok;
}

// Whether `sid` is the SID a token information block of this class names.
static bool token_names(HANDLE token, TOKEN_INFORMATION_CLASS what, PSID sid) {
    unsigned char buf[512];
    DWORD len = 0;
    if (!GetTokenInformation(token, what, buf, sizeof buf, &len)) return false;
    PSID mine = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf)->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buf)->Owner;
    return EqualSid(mine, sid) != 0;
}

int os_file_is_private(const char* path) {
    std::wstring w = wide_from_utf8(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return os_record_last_error();
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return 0;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return 0;
    HANDLE token = nullptr;
    bool mine = false;
    if (owner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        mine = token_names(token, TokenUser, owner) || token_names(token, TokenOwner, owner);
        CloseHandle(token);
    }
    LocalFree(sd);
    return mine ? 1 : 0;
}

int os_is_read_only(const char* path) {
    std::wstring w = wide_from_utf8(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

std::int64_t os_file_size(std::FILE* f) {
    if (!f) return -1;
    return static_cast<std::int64_t>(_filelengthi64(_fileno(f)));
}

std::size_t os_fwrite(const void* bytes, std::size_t len, std::FILE* f) {
    std::size_t n = std::fwrite(bytes, 1, len, f);
    if (n < len) record_crt_error();
    return n;
}

int os_sync_file(std::FILE* f) {
    if (std::fflush(f) != 0) return record_crt_error();
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return 0;
    return FlushFileBuffers(h) != 0 ? 1 : os_record_last_error();
}

int os_file_cut(std::FILE* f, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    if (std::fflush(f) != 0) return record_crt_error();
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return os_record_last_error();
    // The stream learns the position from the handle again.
    if (_fseeki64(f, static_cast<__int64>(size), SEEK_SET) != 0) return record_crt_error();
    return 1;
}

int os_replace_file(const char* from, const char* to, bool* busy) {
    std::wstring wfrom = wide_from_utf8(from);
    std::wstring wto = wide_from_utf8(to);
    if (busy) *busy = false;
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 1;
    // An editor, a virus scanner or an indexer holding the target. Whether
    // to wait is the caller's: the holder may be saving the file.
    DWORD err = GetLastError();
    os_record_error(static_cast<int>(err));
    if (busy)
        *busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
                err == ERROR_LOCK_VIOLATION;
    return 0;
}

int os_rename_file(const char* from, const char* to) {
    std::wstring wfrom = wide_from_utf8(from);
    std::wstring wto = wide_from_utf8(to);
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0
               ? 1
               : os_record_last_error();
}

std::string os_real_path(const char* path) {
    std::wstring w = wide_from_utf8(path);
    // Every existing file is asked, not only a reparse point: a link may lie
    // anywhere on the way, and Wine shows a Unix link as a plain file.
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to the final
    // file; no access is asked for, only its name.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return path;
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final_path.data(), MAX_PATH, FILE_NAME_NORMALIZED);
    if (n >= MAX_PATH) {
        // n is the size needed, terminator included.
        final_path.assign(n, L'\0');
        n = GetFinalPathNameByHandleW(h, final_path.data(), n, FILE_NAME_NORMALIZED);
        if (n >= final_path.size()) n = 0;
    }
    CloseHandle(h);
    if (n == 0) return path;
    final_path.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\..." back to the plain forms; a
    // path too long for those keeps its prefix, which the file functions take.
    if (n < MAX_PATH) {
        if (final_path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
            final_path.replace(0, 8, L"\\\\");
        else if (final_path.compare(0, 4, L"\\\\?\\") == 0)
            final_path.erase(0, 4);
    }
    return utf8_from_wide(final_path.c_str());
}

// FILETIME: 100 ns units since 1601-01-01 UTC.
std::int64_t os_write_time_unix_ms(std::int64_t write_time) {
    return write_time / 10000 - 11644473600000LL;
}

std::string os_full_path(const char* path) {
    if (GetFileAttributesW(wide_from_utf8(path).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return os_real_path(path);
}

int os_delete_file(const char* path) {
    std::wstring w = wide_from_utf8(path);
    return DeleteFileW(w.c_str()) != 0 ? 1 : os_record_last_error();
}

static int identity_of_handle(HANDLE h, os_file_id* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->write_time = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    // Any program can set the last-write time back (SetFileTime); the change
    // time moves with every change, also of the metadata. A file system that
    // has none gives 0 in every reading, which compares equal.
    FILE_BASIC_INFO basic;
    id->change_time = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                          ? basic.ChangeTime.QuadPart
                          : 0;
    return 1;
}

int os_file_identity_open(std::FILE* f, os_file_id* id) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return 0;
    return identity_of_handle(h, id);
}

int os_file_identity(const char* path, os_file_id* id) {
    HANDLE h = open_to_look(path, 0);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int ok = identity_of_handle(h, id);
    CloseHandle(h);
    return ok;
}

std::vector<os_dir_entry> os_list_entries(const char* folder, const char* suffix) {
    std::vector<os_dir_entry> entries;
    std::string pattern = folder;
    pattern += "\\*";
    pattern += suffix;
    std::wstring wpattern = wide_from_utf8(pattern.c_str());
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wpattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return entries;
    do {
        os_dir_entry e;
        e.name = utf8_from_wide(fd.cFileName);
        e.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.write_time = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
            fd.ftLastWriteTime.dwLowDateTime);
        e.is_folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return entries;
}

// The listing gives each entry's size and time anyway.
std::vector<std::string> os_list_dir(const char* folder, const char* suffix) {
    std::vector<std::string> names;
    for (os_dir_entry& e : os_list_entries(folder, suffix)) names.push_back(std::move(e.name));
    return names;
}

void os_lock::release() {
    if (h == -1) return;
    // Delete-on-close removes the file, except one opened for reading only,
    // which has no such flag.
    CloseHandle(reinterpret_cast<HANDLE>(h));
    h = -1;
}

// Longer than a holder's close takes; far shorter than any lock wait.
constexpr DWORD lock_denied_grace_ms = 200;

os_lock os_lock_acquire(const char* lock_path, int wait_ms) {
    os_lock lock;
    std::wstring w = wide_from_utf8(lock_path);
    DWORD start = GetTickCount();
    DWORD denied_since = 0;
    bool denied = false;
    for (;;) {
        // No sharing: a second opener fails until the holder closes, and the
        // system deletes the file then, also when the holder dies.
        HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            lock.h = reinterpret_cast<std::intptr_t>(h);
            lock.path = lock_path;
            return lock;
        }
        DWORD err = GetLastError();
        if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) {
            os_record_error(static_cast<int>(err));
            return lock;
        }
        // Access denied also answers while the last holder's file is still
        // being deleted: it then has no attributes to give either. A file that
        // does (one made read-only, or another user's) is opened for reading
        // only, sharing nothing, which locks it as well, and then stays; one
        // that refuses even that refuses for good, and so does a folder that
        // keeps refusing a new file past a short grace.
        if (err == ERROR_ACCESS_DENIED) {
            DWORD attrs = GetFileAttributesW(w.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES) {
                if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
                    os_record_error(static_cast<int>(err));
                    return lock;
                }
                h = CreateFileW(w.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h != INVALID_HANDLE_VALUE) {
                    lock.h = reinterpret_cast<std::intptr_t>(h);
                    lock.path = lock_path;
                    lock.keep_file = true;
                    return lock;
                }
                DWORD read_err = GetLastError();
                if (read_err != ERROR_SHARING_VIOLATION) {
                    os_record_error(static_cast<int>(err));
                    return lock;
                }
                err = read_err;
            } else {
                if (!denied) denied_since = GetTickCount();
                denied = true;
                if (GetTickCount() - denied_since >= lock_denied_grace_ms) {
                    os_record_error(static_cast<int>(err));
                    return lock;
                }
            }
        }
        if (err != ERROR_ACCESS_DENIED) denied = false;
        if (GetTickCount() - start >= static_cast<DWORD>(wait_ms)) {
            os_record_error(static_cast<int>(err));
            return lock;
        }
        Sleep(2);
    }
}

#endif  // _WIN32
