// Windows: the process (command line and UTF-16 conversion, environment,
// identity, starting this executable detached). UTF-16 appears only at the
// wide-character calls, always through utf8_from_wide and wide_from_utf8.
#ifdef _WIN32

#include "platform/process.h"
#include "platform/error.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cwchar>

#include "platform/internal.h"

// The first call measures and the second fills. A length of -1 makes both count the terminator, so
// "é" measures 3 bytes and ends as a 2-byte string. A failed conversion gives an empty string,
// which callers cannot tell from empty text.
std::string utf8_from_wide(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) <= 0)
        return std::string();
    out.resize(static_cast<std::size_t>(size - 1));  // the terminator
    return out;
}

// The same two passes the other way. With flags 0, malformed UTF-8 does not fail the call: Windows
// substitutes U+FFFD and goes on.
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

// In text mode the C runtime would write each line feed as CR LF, and on input fold CR LF and take
// Ctrl+Z as the end, altering the bytes.
void os_stdout_binary() { _setmode(_fileno(stdout), _O_BINARY); }
void os_stdin_binary() { _setmode(_fileno(stdin), _O_BINARY); }

int os_read_stdin(void* buf, int size) {
    // A pipe whose writer has gone reads as the end of input, not an error.
    int n = _read(_fileno(stdin), buf, static_cast<unsigned>(size));
    return n < 0 && errno == EPIPE ? 0 : n;
}

std::string os_getenv(const char* name) {
    std::wstring wname = wide_from_utf8(name);
    wchar_t small[260];
    DWORD n = GetEnvironmentVariableW(wname.c_str(), small, 260);
    if (n == 0) return std::string();
    // On success n leaves out the terminator, so a 259-unit value still fits; a 260-unit one
    // returns 261 and needs the second buffer.
    if (n < 260) return utf8_from_wide(small);
    // Longer than the usual buffer: n is the size needed, terminator included.
    std::wstring big(n, L'\0');
    DWORD m = GetEnvironmentVariableW(wname.c_str(), big.data(), n);
    // The variable may have grown or vanished since the first call. A 300-unit value gives n =
    // 301, then m = 300; m at or above n means it no longer fitted.
    if (m == 0 || m >= n) return std::string();
    return utf8_from_wide(big.c_str());
}

unsigned long os_process_id() { return GetCurrentProcessId(); }

std::string os_self_exe() {
    wchar_t path[260];
    DWORD n = GetModuleFileNameW(nullptr, path, 260);
    // A path that had to be cut off returns the full buffer size, 260, and is refused like a
    // failure.
    if (n == 0 || n >= 260) return std::string();
    return utf8_from_wide(path);
}

int os_start_self(const char* word) {
    wchar_t exe[260];
    DWORD n = GetModuleFileNameW(nullptr, exe, 260);
    if (n == 0 || n >= 260) return 0;
    std::wstring wword = wide_from_utf8(word);
    // CreateProcessW may write into its command line, so this must be a modifiable array. The path
    // takes at most 259 units, the quotes, space and terminator 4 more, leaving 13 for the word;
    // with a longer one swprintf returns a negative value and nothing starts.
    wchar_t command_line[276];
    if (swprintf(command_line, 276, L"\"%ls\" %ls", exe, wword.c_str()) < 0) return 0;
    wchar_t work_dir[260];
    std::wcscpy(work_dir, exe);
    // Cutting at the last backslash leaves the executable's folder as the child's current
    // directory; otherwise it would inherit the caller's and keep that folder in use.
    if (wchar_t* slash = std::wcsrchr(work_dir, L'\\')) *slash = L'\0';
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // No console, not in our process group, no inherited handles.
    if (!CreateProcessW(exe, command_line, nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, work_dir, &si,
                        &pi))
        return os_record_last_error();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}

// Call it directly after the failing call, since another API call may replace the thread's last
// error. The constant 0 lets a caller return failure in the same statement.
int os_record_last_error() {
    os_record_error(static_cast<int>(GetLastError()));
    return 0;
}

std::string os_error_text(int code) {
    if (code == os_error_not_regular) return "not a regular file";
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes the function store a pointer to memory it allocates, hence the cast
    // and the LocalFree below; IGNORE_INSERTS is needed because no arguments are supplied for
    // placeholders such as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) {
        // Without the line break Windows ends its messages with.
        while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n')) text[--n] = L'\0';
        out = utf8_from_wide(text);
    }
    if (text) LocalFree(text);
    // The names of the codes a file or socket call of this tool meets;
    // others go by their number.
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
        {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
        {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT"},
        {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
        {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION"},
        {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"},
        {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_DISK_FULL, "ERROR_DISK_FULL"},
        {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
        {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY"},
        {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
        {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
        {ERROR_DIRECTORY, "ERROR_DIRECTORY"},
        {ERROR_CANT_ACCESS_FILE, "ERROR_CANT_ACCESS_FILE"},
        {ERROR_USER_MAPPED_FILE, "ERROR_USER_MAPPED_FILE"},
        {WSAEADDRINUSE, "WSAEADDRINUSE"},
        {WSAEACCES, "WSAEACCES"},
        {WSAECONNREFUSED, "WSAECONNREFUSED"},
        {WSAECONNRESET, "WSAECONNRESET"},
        {WSAETIMEDOUT, "WSAETIMEDOUT"},
    };
    const char* name = nullptr;
    for (const auto& n : names)
        if (n.code == static_cast<DWORD>(code)) name = n.name;
    // The code is appended even without a message: 2 ends in "(ERROR_FILE_NOT_FOUND)", while an
    // unlisted code with no text gives just "(error N)".
    out += out.empty() ? "(" : " (";
    out += name ? name : "error " + std::to_string(code);
    out += ")";
    return out;
}

#endif  // _WIN32
