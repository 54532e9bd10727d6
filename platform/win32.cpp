// Windows implementation of platform/platform.h.
//
// Layout: start-up, console and UTF-16 conversion; environment and folders;
// files; time; processes and the desktop; sockets (Winsock 2); digest and
// encoding (CNG and the crypto API's Base64 encoder).
//
// UTF-16 appears only at the wide-character calls, always through
// utf8_from_wide and wide_from_utf8.
#ifdef _WIN32

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cerrno>
#include <cwchar>

// ---- Start-up, console and UTF-16 conversion -----------------------------

std::string utf8_from_wide(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) <= 0)
        return std::string();
    out.resize(static_cast<std::size_t>(size - 1));  // the terminator
    return out;
}

std::wstring wide_from_utf8(const char* text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size) <= 0)
        return std::wstring();
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::vector<std::string> os_utf8_args(int argc, os_char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; i++) args.push_back(utf8_from_wide(argv[i]));
    return args;
}

void os_stdout_binary() { _setmode(_fileno(stdout), _O_BINARY); }
void os_stdin_binary() { _setmode(_fileno(stdin), _O_BINARY); }

int os_read_stdin(void* buf, int size) {
    // A pipe whose writer has gone reads as the end of input, not an error.
    int n = _read(_fileno(stdin), buf, static_cast<unsigned>(size));
    return n < 0 && errno == EPIPE ? 0 : n;
}

char os_path_separator() { return '\\'; }

// ---- Environment and folders ---------------------------------------------

std::string os_getenv(const char* name) {
    std::wstring wname = wide_from_utf8(name);
    wchar_t small[260];
    DWORD n = GetEnvironmentVariableW(wname.c_str(), small, 260);
    if (n == 0) return std::string();
    if (n < 260) return utf8_from_wide(small);
    // Longer than the usual buffer: n is the size needed, terminator included.
    std::wstring big(n, L'\0');
    DWORD m = GetEnvironmentVariableW(wname.c_str(), big.data(), n);
    if (m == 0 || m >= n) return std::string();
    return utf8_from_wide(big.c_str());
}

int os_setenv(const char* name, const char* value) {
    std::wstring wname = wide_from_utf8(name);
    if (!value) return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
    std::wstring wvalue = wide_from_utf8(value);
    return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

std::string os_data_root() { return os_getenv("LOCALAPPDATA"); }

int os_make_dir(const char* path) {
    std::wstring w = wide_from_utf8(path);
    return CreateDirectoryW(w.c_str(), nullptr) != 0;
}

unsigned long os_process_id() { return GetCurrentProcessId(); }

// ---- Files -----------------------------------------------------------------

std::FILE* os_fopen(const char* path, const char* mode) {
    std::wstring wpath = wide_from_utf8(path);
    std::wstring wmode = wide_from_utf8(mode);
    return _wfopen(wpath.c_str(), wmode.c_str());
}

std::FILE* os_fopen_new(const char* path, const char* like) {
    (void)like;  // a new file inherits its folder's security
    std::wstring w = wide_from_utf8(path);
    // CREATE_NEW fails on any existing name, a symbolic link included, and
    // never opens what a link points to. The sharing of _wfopen's default.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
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

int os_sync_file(std::FILE* f) {
    if (std::fflush(f) != 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return 0;
    return FlushFileBuffers(h) != 0;
}

int os_replace_file(const char* from, const char* to) {
    std::wstring wfrom = wide_from_utf8(from);
    std::wstring wto = wide_from_utf8(to);
    // An editor, a virus scanner or an indexer may hold the target for a
    // moment; give it about a second before giving up.
    for (int attempt = 0;; attempt++) {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 1;
        DWORD err = GetLastError();
        bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
                    err == ERROR_LOCK_VIOLATION;
        if (!held || attempt >= 20) return 0;
        Sleep(50);
    }
}

int os_rename_file(const char* from, const char* to) {
    std::wstring wfrom = wide_from_utf8(from);
    std::wstring wto = wide_from_utf8(to);
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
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

int os_delete_file(const char* path) {
    std::wstring w = wide_from_utf8(path);
    return DeleteFileW(w.c_str()) != 0;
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
    id->change_time = 0;
    return 1;
}

int os_file_identity_open(std::FILE* f, os_file_id* id) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return 0;
    return identity_of_handle(h, id);
}

int os_file_identity(const char* path, os_file_id* id) {
    std::wstring w = wide_from_utf8(path);
    // No access rights asked and every sharing mode granted: looking must
    // never get in the way of the program that writes the file.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int ok = identity_of_handle(h, id);
    CloseHandle(h);
    return ok;
}

std::vector<std::string> os_list_dir(const char* folder, const char* suffix) {
    std::vector<std::string> names;
    std::string pattern = folder;
    pattern += "\\*";
    pattern += suffix;
    std::wstring wpattern = wide_from_utf8(pattern.c_str());
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wpattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(utf8_from_wide(fd.cFileName));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

void os_lock::release() {
    if (h == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(h));  // delete-on-close removes the file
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
        if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return lock;
        // Access denied also answers while the last holder's file is still
        // being deleted: it then has no attributes to give either. A file that
        // does (one made read-only, say) refuses for good, and so does a
        // folder that keeps refusing a new file past a short grace.
        if (err == ERROR_ACCESS_DENIED) {
            if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return lock;
            if (!denied) denied_since = GetTickCount();
            denied = true;
            if (GetTickCount() - denied_since >= lock_denied_grace_ms) return lock;
        } else {
            denied = false;
        }
        if (GetTickCount() - start >= static_cast<DWORD>(wait_ms)) return lock;
        Sleep(2);
    }
}

// ---- Time ------------------------------------------------------------------

std::int64_t os_unix_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>((t - 116444736000000000ULL) / 10000ULL);
}

os_local_time os_local_now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return os_local_time{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                         st.wMilliseconds};
}

std::uint32_t os_tick_ms() { return GetTickCount(); }

void os_sleep_ms(int ms) { Sleep(static_cast<DWORD>(ms)); }

// ---- Processes and the desktop -------------------------------------------

std::string os_self_exe() {
    wchar_t path[260];
    DWORD n = GetModuleFileNameW(nullptr, path, 260);
    if (n == 0 || n >= 260) return std::string();
    return utf8_from_wide(path);
}

int os_start_self(const char* word) {
    wchar_t exe[260];
    DWORD n = GetModuleFileNameW(nullptr, exe, 260);
    if (n == 0 || n >= 260) return 0;
    std::wstring wword = wide_from_utf8(word);
    wchar_t command_line[276];
    if (swprintf(command_line, 276, L"\"%ls\" %ls", exe, wword.c_str()) < 0) return 0;
    wchar_t work_dir[260];
    std::wcscpy(work_dir, exe);
    if (wchar_t* slash = std::wcsrchr(work_dir, L'\\')) *slash = L'\0';
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // No console, not in our process group, no inherited handles.
    if (!CreateProcessW(exe, command_line, nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, work_dir, &si,
                        &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}

void os_open_link(const char* url) {
    std::wstring w = wide_from_utf8(url);
    (void)ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

os_window os_foreground_window() {
    return reinterpret_cast<os_window>(GetForegroundWindow());
}

std::u16string os_window_title(os_window w) {
    wchar_t title[256];
    title[0] = L'\0';
    if (w) GetWindowTextW(reinterpret_cast<HWND>(w), title, 256);
    title[255] = L'\0';
    std::u16string out;
    for (const wchar_t* p = title; *p; p++) out.push_back(static_cast<char16_t>(*p));
    return out;
}

void os_give_foreground(os_window remembered, os_window app) {
    HWND back = reinterpret_cast<HWND>(remembered);
    DWORD app_thread = GetWindowThreadProcessId(reinterpret_cast<HWND>(app), nullptr);
    DWORD own_thread = GetCurrentThreadId();
    AttachThreadInput(own_thread, app_thread, TRUE);
    BringWindowToTop(back);
    SetForegroundWindow(back);
    AttachThreadInput(own_thread, app_thread, FALSE);
}

// ---- Sockets ---------------------------------------------------------------

int os_net_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void os_net_stop() { WSACleanup(); }

static SOCKET sock_of(os_socket s) { return static_cast<SOCKET>(s); }

os_socket os_tcp_socket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? os_invalid_socket : static_cast<os_socket>(s);
}

void os_close_socket(os_socket s) {
    if (s != os_invalid_socket) closesocket(sock_of(s));
}

void os_set_nodelay(os_socket s) {
    int one = 1;
    (void)setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
}

void os_set_recv_timeout(os_socket s, int ms) {
    DWORD v = static_cast<DWORD>(ms);
    (void)setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v),
                     sizeof v);
}

static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a;
    ZeroMemory(&a, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

static bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

static timeval timeval_of(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

int os_connect_loopback(os_socket s, std::uint16_t port, int timeout_ms) {
    if (s == os_invalid_socket) return 0;
    SOCKET k = sock_of(s);
    if (!set_blocking(k, false)) return 0;
    sockaddr_in a = loopback(port);
    int ok = connect(k, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
        // A connect in progress ends in the write set on success, in the
        // exception set on failure.
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(k, &w);
        FD_SET(k, &e);
        timeval tv = timeval_of(timeout_ms > 0 ? timeout_ms : 0);
        if (select(0, nullptr, &w, &e, &tv) > 0 && FD_ISSET(k, &w) && !FD_ISSET(k, &e)) {
            int err = 0;
            int len = sizeof err;
            ok = getsockopt(k, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    if (!set_blocking(k, true)) ok = 0;
    return ok;
}

int os_listen_loopback(os_socket s, std::uint16_t port, int backlog) {
    // No other socket may bind the port, whatever options it sets.
    int one = 1;
    (void)setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(sock_of(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    return listen(sock_of(s), backlog) == 0;
}

os_socket os_accept(os_socket listener) {
    SOCKET s = accept(sock_of(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? os_invalid_socket : static_cast<os_socket>(s);
}

int os_send(os_socket s, const void* data, int len) {
    return send(sock_of(s), static_cast<const char*>(data), len, 0);
}

int os_send_within(os_socket s, const void* data, int len, int timeout_ms) {
    SOCKET k = sock_of(s);
    // Non-blocking for this call only: the receives stay as they were.
    if (!set_blocking(k, false)) return -1;
    const char* p = static_cast<const char*>(data);
    DWORD start = GetTickCount();
    int result = 1;
    while (len > 0) {
        int n = send(k, p, len, 0);
        if (n > 0) {
            p += n;
            len -= n;
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            result = -1;
            break;
        }
        DWORD spent = GetTickCount() - start;
        if (timeout_ms <= 0 || spent >= static_cast<DWORD>(timeout_ms)) {
            result = 0;
            break;
        }
        fd_set w;
        FD_ZERO(&w);
        FD_SET(k, &w);
        timeval tv = timeval_of(timeout_ms - static_cast<int>(spent));
        if (select(0, nullptr, &w, nullptr, &tv) == SOCKET_ERROR) {
            result = -1;
            break;
        }
    }
    (void)set_blocking(k, true);
    return result;
}

int os_recv(os_socket s, void* buf, int len) {
    return recv(sock_of(s), static_cast<char*>(buf), len, 0);
}

int os_wait_readable(const os_socket* socks, int count, unsigned char* ready,
                     int timeout_ms) {
    if (count < 0 || count > FD_SETSIZE) return -1;
    fd_set set;
    FD_ZERO(&set);
    for (int i = 0; i < count; i++) FD_SET(sock_of(socks[i]), &set);
    timeval tv = timeval_of(timeout_ms);
    int r = select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    int n = 0;
    for (int i = 0; i < count; i++) {
        ready[i] = FD_ISSET(sock_of(socks[i]), &set) ? 1 : 0;
        n += ready[i];
    }
    return n;
}

// ---- Digest and encoding ---------------------------------------------------

int os_sha1(const void* data, std::size_t len, unsigned char out[20]) {
    if (len > 0xffffffffu) return 0;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
        return 0;
    NTSTATUS st = BCryptHash(alg, nullptr, 0,
                             static_cast<PUCHAR>(const_cast<void*>(data)),
                             static_cast<ULONG>(len), out, 20);
    BCryptCloseAlgorithmProvider(alg, 0);
    return BCRYPT_SUCCESS(st) ? 1 : 0;
}

int os_base64(const unsigned char* data, std::size_t len, char* out, std::size_t size) {
    if (len > 0xffffffffu || size > 0xffffffffu) return 0;
    DWORD n = static_cast<DWORD>(size);
    return CryptBinaryToStringA(data, static_cast<DWORD>(len),
                                CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out, &n) != 0;
}

#endif  // _WIN32
