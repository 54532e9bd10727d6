// The desktop: opening a link with the system's handler, and the windows
// whose foreground the link hands back. On Linux the window calls speak X11
// (platform/x11.cpp), which only the link uses.
#pragma once

#include <cstdint>
#include <string>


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

#ifdef _WIN32
// The per-user handler of a URL scheme: HKCU\Software\Classes\<scheme>
// with its description as the default value, an empty "URL Protocol" value,
// and shell\open\command's default value `command` (REG_SZ). No
// administrator is needed, and the user's handler comes before the
// machine's. 1 when every key and value was written.
[[nodiscard]] int os_register_url_scheme(const char* scheme, const char* description,
                                         const char* command);
// Removes HKCU\Software\Classes\<scheme> with everything below it. 1 when
// it is gone (also when it was not there).
[[nodiscard]] int os_unregister_url_scheme(const char* scheme);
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
