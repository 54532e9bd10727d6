// Windows: opening a link (ShellExecuteW) and handing the foreground back.
#ifdef _WIN32

#include "platform/desktop.h"
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/internal.h"

void os_open_link(const char* url) {
    std::wstring w = wide_from_utf8(url);
    (void)ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The registry calls return their error instead of setting GetLastError.
static int registry_fail(LONG r) {
    os_record_error(static_cast<int>(r));
    return 0;
}

static int set_default_value(const std::wstring& key, const wchar_t* name, const char* value) {
    HKEY h;
    LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                             nullptr, &h, nullptr);
    if (r != ERROR_SUCCESS) return registry_fail(r);
    std::wstring w = wide_from_utf8(value);
    r = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? 1 : registry_fail(r);
}

int os_register_url_scheme(const char* scheme, const char* description, const char* command) {
    std::wstring key = L"Software\\Classes\\" + wide_from_utf8(scheme);
    return set_default_value(key, nullptr, description) &&
           set_default_value(key, L"URL Protocol", "") &&
           set_default_value(key + L"\\shell\\open\\command", nullptr, command);
}

int os_unregister_url_scheme(const char* scheme) {
    std::wstring key = L"Software\\Classes\\" + wide_from_utf8(scheme);
    LONG r = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) {
        // RegDeleteTreeW leaves the key itself.
        r = RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
        if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return 1;
    }
    return registry_fail(r);
}

os_window os_foreground_window() {
    return reinterpret_cast<os_window>(GetForegroundWindow());
}

std::u16string os_window_title(os_window w) {
    wchar_t title[256];
    title[0] = L'\0';
    // A null window leaves the title empty through the terminator set above. A title of more than
    // 255 characters is cut to fit the array.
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
    // Windows limits which threads may set the foreground window. Sharing input state with the
    // app's thread lets this thread act with that thread's standing; the attachment must be undone
    // after the switch, or the two input queues stay tied together.
    AttachThreadInput(own_thread, app_thread, TRUE);
    BringWindowToTop(back);
    SetForegroundWindow(back);
    AttachThreadInput(own_thread, app_thread, FALSE);
}

#endif  // _WIN32
