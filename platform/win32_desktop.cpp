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
