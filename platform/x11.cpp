// The foreground window on Linux, through X11 (only the relay link uses it).
#ifndef _WIN32

#include "platform/desktop.h"
#include "platform/process.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

// X11 is loaded at run time, never linked: without DISPLAY or without
// libX11.so.6 there is simply no foreground window. The few Xlib types the
// calls need are declared here, so the build needs no X11 headers either.
namespace x11 {

struct display;  // Xlib's Display, opaque
using window = unsigned long;
using atom = unsigned long;
struct error_event;

constexpr window none = 0;
constexpr window pointer_root = 1;
constexpr atom any_property_type = 0;
constexpr atom xa_window = 33;
constexpr atom xa_wm_name = 39;
constexpr int revert_to_parent = 2;
constexpr int client_message = 33;
constexpr long substructure_notify_mask = 1L << 19;
constexpr long substructure_redirect_mask = 1L << 20;
constexpr int success = 0;

// XClientMessageEvent inside the XEvent union (24 longs).
struct client_message_event {
    int type;
    unsigned long serial;
    int send_event;
    display* dpy;
    window win;
    atom message_type;
    int format;
    long l[5];
};
union event {
    client_message_event client;
    long pad[24];
};

struct api {
    display* dpy = nullptr;
    window root = none;
    atom net_active_window = none;
    atom net_wm_name = none;
    atom utf8_string = none;
    display* (*open_display)(const char*) = nullptr;
    window (*default_root_window)(display*) = nullptr;
    atom (*intern_atom)(display*, const char*, int) = nullptr;
    int (*get_window_property)(display*, window, atom, long, long, int, atom, atom*, int*,
                               unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*free)(void*) = nullptr;
    int (*get_input_focus)(display*, window*, int*) = nullptr;
    int (*query_tree)(display*, window, window*, window*, window**, unsigned int*) = nullptr;
    int (*raise_window)(display*, window) = nullptr;
    int (*set_input_focus)(display*, window, int, unsigned long) = nullptr;
    int (*send_event)(display*, window, int, long, event*) = nullptr;
    int (*sync)(display*, int) = nullptr;
    int (*(*set_error_handler)(int (*)(display*, error_event*)))(display*, error_event*) = nullptr;
};

// Xlib's default handler ends the process on a protocol error, which a window
// closed between two calls would cause; such a call simply has no effect.
int ignore_error(display*, error_event*) { return 0; }

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// The connection, opened at the first use and kept for the process's life;
// null when there is no display.
api* connect() {
    static api x;
    static bool tried = false;
    if (tried) return x.dpy ? &x : nullptr;
    tried = true;
    if (os_getenv("DISPLAY").empty()) return nullptr;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    bool ok = bind(lib, "XOpenDisplay", x.open_display) &&
              bind(lib, "XDefaultRootWindow", x.default_root_window) &&
              bind(lib, "XInternAtom", x.intern_atom) &&
              bind(lib, "XGetWindowProperty", x.get_window_property) &&
              bind(lib, "XFree", x.free) &&
              bind(lib, "XGetInputFocus", x.get_input_focus) &&
              bind(lib, "XQueryTree", x.query_tree) &&
              bind(lib, "XRaiseWindow", x.raise_window) &&
              bind(lib, "XSetInputFocus", x.set_input_focus) &&
              bind(lib, "XSendEvent", x.send_event) && bind(lib, "XSync", x.sync) &&
              bind(lib, "XSetErrorHandler", x.set_error_handler);
    if (!ok) {
        dlclose(lib);
        return nullptr;
    }
    x.dpy = x.open_display(nullptr);
    if (!x.dpy) {
        dlclose(lib);
        return nullptr;
    }
    (void)x.set_error_handler(ignore_error);
    x.root = x.default_root_window(x.dpy);
    x.net_active_window = x.intern_atom(x.dpy, "_NET_ACTIVE_WINDOW", 0);
    x.net_wm_name = x.intern_atom(x.dpy, "_NET_WM_NAME", 0);
    x.utf8_string = x.intern_atom(x.dpy, "UTF8_STRING", 0);
    return &x;
}

// The property's bytes (format 8) or its first item (format 32, in a long),
// and its type. False when the window has no such property.
bool get_property(api* x, window w, atom property, atom type, long max_longs,
                  std::string* bytes, unsigned long* first, atom* actual) {
    atom actual_type = none;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x->get_window_property(x->dpy, w, property, 0, max_longs, 0, type, &actual_type,
                               &format, &count, &after, &data) != success)
        return false;
    bool found = actual_type != none && data != nullptr;
    if (found) {
        if (actual) *actual = actual_type;
        if (bytes && format == 8) bytes->assign(reinterpret_cast<char*>(data), count);
        if (first) *first = (format == 32 && count > 0) ? reinterpret_cast<unsigned long*>(data)[0] : 0;
    }
    if (data) x->free(data);
    return found;
}

// The top-level window (a child of the root) that holds `w`: input focus may
// sit on a sub-window, while the title is on the top level.
window top_level(api* x, window w) {
    for (int depth = 0; depth < 64; depth++) {
        window root = none, parent = none, *children = nullptr;
        unsigned int n = 0;
        if (!x->query_tree(x->dpy, w, &root, &parent, &children, &n)) return w;
        if (children) x->free(children);
        if (parent == none || parent == root) return w;
        w = parent;
    }
    return w;
}

}  // namespace x11

// UTF-8 to UTF-16; each byte that begins no valid sequence gives U+FFFD.
static std::u16string utf16_from_utf8(const std::string& s) {
    std::u16string out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t tail = c < 0x80 ? 0 : (c >= 0xC2 && c < 0xE0) ? 1
                         : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xF0 && c < 0xF5) ? 3 : 4;
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (tail == 0) {
            cp = c;
        } else if (tail < 4 && i + tail < n) {
            std::uint32_t v = c & (0x3Fu >> tail);
            bool ok = true;
            for (std::size_t k = 1; k <= tail && ok; k++) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = (v << 6) | (cc & 0x3Fu);
            }
            const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
            if (ok && v >= least[tail] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                len = tail + 1;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

os_window os_foreground_window() {
    x11::api* x = x11::connect();
    if (!x) return 0;
    // A window manager that keeps _NET_ACTIVE_WINDOW knows best (None there
    // means no window is active); without one, the input focus decides.
    unsigned long active = 0;
    if (x11::get_property(x, x->root, x->net_active_window, x11::xa_window, 1, nullptr, &active,
                          nullptr))
        return static_cast<os_window>(active);
    x11::window focus = x11::none;
    int revert = 0;
    x->get_input_focus(x->dpy, &focus, &revert);
    if (focus == x11::none || focus == x11::pointer_root || focus == x->root) return 0;
    return static_cast<os_window>(x11::top_level(x, focus));
}

std::u16string os_window_title(os_window w) {
    x11::api* x = x11::connect();
    if (!x || w == 0) return std::u16string();
    // 256 longs are 1024 bytes: more than the 255 units kept.
    std::string bytes;
    x11::atom type = x11::none;
    std::u16string title;
    if (x11::get_property(x, w, x->net_wm_name, x->utf8_string, 256, &bytes, nullptr, nullptr)) {
        title = utf16_from_utf8(bytes);
    } else if (x11::get_property(x, w, x11::xa_wm_name, x11::any_property_type, 256, &bytes,
                                 nullptr, &type)) {
        if (type == x->utf8_string) {
            title = utf16_from_utf8(bytes);
        } else {
            // STRING is Latin-1; COMPOUND_TEXT agrees with it in its ASCII part.
            for (char c : bytes) title += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    }
    if (title.size() > 255) title.resize(255);
    return title;
}

void os_give_foreground(os_window remembered, os_window app) {
    (void)app;  // X11 input is not tied to threads: there is nothing to attach.
    x11::api* x = x11::connect();
    if (!x || remembered == 0) return;
    x11::window w = static_cast<x11::window>(remembered);
    unsigned long active = 0;
    if (x11::get_property(x, x->root, x->net_active_window, x11::xa_window, 1, nullptr, &active,
                          nullptr)) {
        // A window manager owns the focus: ask it, as a pager would (source 2).
        x11::event e;
        memset(&e, 0, sizeof e);
        e.client.type = x11::client_message;
        e.client.send_event = 1;
        e.client.dpy = x->dpy;
        e.client.win = w;
        e.client.message_type = x->net_active_window;
        e.client.format = 32;
        e.client.l[0] = 2;
        e.client.l[2] = static_cast<long>(active);
        (void)x->send_event(x->dpy, x->root, 0,
                            x11::substructure_redirect_mask | x11::substructure_notify_mask, &e);
    }
    (void)x->raise_window(x->dpy, w);
    (void)x->set_input_focus(x->dpy, w, x11::revert_to_parent, 0);
    (void)x->sync(x->dpy, 0);
}

#endif  // !_WIN32
