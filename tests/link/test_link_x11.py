"""The X11 side of the relay link under a bare Xvfb: window titles, the
foreground window, and the foreground hand-back after the app link opens.

    test_link_x11.py --probe TEST_LINK [--xvfb Xvfb] [--case TEXT]

The test is its own X client (libX11 through ctypes). The link opener is a
fake xdg-open first on PATH: this same script with --opener, which plays the
browser app (a window titled "Scrivlane ..." that takes the focus) or a
program that shows nothing. No relay is involved: the probe's "open-link" mode
runs open_app_link alone.
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

X = ctypes.CDLL("libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = Window
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XCreateSimpleWindow.restype = Window
X.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                  ctypes.c_ulong, ctypes.c_ulong]
X.XInternAtom.restype = Atom
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XChangeProperty.argtypes = [ctypes.c_void_p, Window, Atom, Atom, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p, ctypes.c_int]
X.XDeleteProperty.argtypes = [ctypes.c_void_p, Window, Atom]
X.XMapWindow.argtypes = [ctypes.c_void_p, Window]
X.XDestroyWindow.argtypes = [ctypes.c_void_p, Window]
X.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
X.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
X.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
X.XPending.argtypes = [ctypes.c_void_p]
X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

XA_STRING, XA_WINDOW, XA_WM_NAME = 31, 33, 39
POINTER_ROOT, REVERT_TO_PARENT = 1, 2
CLIENT_MESSAGE = 33
SUBSTRUCTURE_REDIRECT = 1 << 20


class Display:
    def __init__(self, name=None):
        self.d = X.XOpenDisplay(name.encode() if name else None)
        if not self.d:
            raise SystemExit("cannot open display %r" % name)
        self.root = X.XDefaultRootWindow(self.d)

    def atom(self, name):
        return X.XInternAtom(self.d, name.encode(), 0)

    def window(self, net_name=None, wm_name=None, parent=None, mapped=True):
        w = X.XCreateSimpleWindow(self.d, parent or self.root, 0, 0, 100, 100, 0, 0, 0)
        if net_name is not None:
            data = net_name if isinstance(net_name, bytes) else net_name.encode("utf-8")
            X.XChangeProperty(self.d, w, self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"),
                              8, 0, data, len(data))
        if wm_name is not None:
            X.XChangeProperty(self.d, w, XA_WM_NAME, XA_STRING, 8, 0, wm_name, len(wm_name))
        if mapped:
            X.XMapWindow(self.d, w)
        X.XSync(self.d, 0)
        return w

    def focus(self, w):
        X.XSetInputFocus(self.d, w, REVERT_TO_PARENT, 0)
        X.XSync(self.d, 0)

    def focused(self):
        w, r = Window(), ctypes.c_int()
        X.XGetInputFocus(self.d, ctypes.byref(w), ctypes.byref(r))
        return w.value

    def set_active(self, w):
        v = ctypes.c_ulong(w)
        X.XChangeProperty(self.d, self.root, self.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, 0,
                          ctypes.byref(v), 1)
        X.XSync(self.d, 0)

    def clear_active(self):
        X.XDeleteProperty(self.d, self.root, self.atom("_NET_ACTIVE_WINDOW"))
        X.XSync(self.d, 0)

    def destroy(self, w):
        X.XDestroyWindow(self.d, w)
        X.XSync(self.d, 0)


# ---- the fake opener (runs as xdg-open) -----------------------------------------

def opener(argv):
    """xdg-open LINK: records the link, then acts as told by LINK_TEST_APP."""
    with open(os.environ["LINK_TEST_RECORD"], "a") as f:
        f.write(" ".join(argv) + "\n")
    how = os.environ.get("LINK_TEST_APP", "none")
    if how == "none":
        return
    dpy = Display()
    title = "Scrivlane \u2014 page.html" if how in ("app", "app-active") else "Other program"
    w = dpy.window(net_name=title)
    if how == "app-active":
        dpy.set_active(w)  # as a window manager would
    else:
        dpy.focus(w)
    with open(os.environ["LINK_TEST_RECORD"] + ".window", "w") as f:
        f.write("%d\n" % w)
    time.sleep(5)  # the window lives on while the tool looks


# ---- cases ------------------------------------------------------------------------

class Failure(Exception):
    pass


def expect(what, expected, got):
    if expected != got:
        raise Failure("%s\n    expected: %r\n    got:      %r" % (what, expected, got))


class Env:
    def __init__(self, probe, display, root):
        self.probe = probe
        self.display = display
        self.root = root
        self.record = os.path.join(root, "links.txt")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        fake = os.path.join(bin_dir, "xdg-open")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 '%s' --opener \"$@\"\n"
                    % os.path.abspath(__file__))
        os.chmod(fake, 0o755)
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "")

    def run(self, args, app="none", display=True):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        if display is True:
            env["DISPLAY"] = self.display
        elif display:
            env["DISPLAY"] = display
        env.update({"PATH": self.path, "LINK_TEST_RECORD": self.record, "LINK_TEST_APP": app})
        start = time.time()
        p = subprocess.run([self.probe] + args, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        if p.returncode != 0:
            raise Failure("probe %r exit %d: %r" % (args, p.returncode, p.stderr))
        return p.stdout.decode(), time.time() - start

    def links(self):
        wait_for(self.record)
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def app_window(self):
        # Written by the opener once its window has the focus; the tool may
        # have returned long before.
        wait_for(self.record + ".window")
        with open(self.record + ".window") as f:
            return int(f.read())


def wait_for(path, seconds=10):
    end = time.time() + seconds
    while not os.path.exists(path) and time.time() < end:
        time.sleep(0.02)


def units(text):
    return " ".join("%04x" % u for u in
                    memoryview(text.encode("utf-16-le")).cast("H")) + (" " if text else "")


def case_titles(e, dpy):
    long_title = "Scrivlane " + "x" * 300
    table = [
        # (name, _NET_WM_NAME, WM_NAME, is app, title as the tool reads it)
        ("exactly the prefix", "Scrivlane", None, 1, "Scrivlane"),
        ("prefix and more", "Scrivlane \u2014 doc.html", None, 1, "Scrivlane \u2014 doc.html"),
        ("lower case", "scrivlane", None, 0, "scrivlane"),
        ("eight characters", "Scrivlan", None, 0, "Scrivlan"),
        ("empty", "", None, 0, ""),
        ("no name at all", None, None, 0, ""),
        ("WM_NAME only, Latin-1", None, b"Scrivlane caf\xe9", 1, "Scrivlane caf\u00e9"),
        ("_NET_WM_NAME wins over WM_NAME", "Other", b"Scrivlane", 0, "Other"),
        ("outside the BMP", "Scrivlane \U0001F600", None, 1, "Scrivlane \U0001F600"),
        ("malformed UTF-8", b"Scriv\xfflane", None, 0, "Scriv\ufffdlane"),
        ("cut at 255 units", long_title, None, 1, long_title[:255]),
    ]
    for name, net, wm, app, title in table:
        w = dpy.window(net_name=net, wm_name=wm, mapped=False)
        got_app, _ = e.run(["is-app", str(w)])
        got_title, _ = e.run(["title", str(w)])
        dpy.destroy(w)
        expect("is_app_window, %s" % name, "%d\n" % app, got_app)
        expect("title, %s" % name, units(title) + "\n", got_title)
    got, _ = e.run(["is-app", "0"])
    expect("is_app_window of no window", "0\n", got)


def case_foreground(e, dpy):
    top = dpy.window(net_name="Terminal")
    child = dpy.window(parent=top)
    other = dpy.window(net_name="Other")
    try:
        dpy.focus(top)
        expect("focused top level", "%d\n" % top, e.run(["foreground"])[0])
        dpy.focus(child)
        expect("focus in a sub-window gives its top level", "%d\n" % top,
               e.run(["foreground"])[0])
        dpy.set_active(other)
        expect("_NET_ACTIVE_WINDOW, when kept, decides", "%d\n" % other,
               e.run(["foreground"])[0])
        dpy.clear_active()
        dpy.focus(POINTER_ROOT)
        expect("pointer-root focus is no window", "0\n", e.run(["foreground"])[0])
        dpy.focus(top)
        expect("no DISPLAY: no window", "0\n", e.run(["foreground"], display=False)[0])
        expect("unreachable display: no window", "0\n",
               e.run(["foreground"], display=":4095")[0])
    finally:
        for w in (child, top, other):
            dpy.destroy(w)


def hand_back(app, start_focus, expect_back):
    def run(e, dpy):
        term = dpy.window(net_name="Terminal")
        main_app = dpy.window(net_name="Scrivlane (already open)")
        try:
            dpy.focus({"terminal": term, "app": main_app, "none": POINTER_ROOT}[start_focus])
            e.run(["open-link"], app=app)
            expect("links opened", ["web+scrivlane:connect"], e.links())
            if expect_back:
                expect("focus handed back to the terminal", term, dpy.focused())
            elif app in ("app", "other"):
                app_window = e.app_window()
                expect("focus left with the window that took it", app_window, dpy.focused())
            else:
                expect("focus untouched", term, dpy.focused())
        finally:
            dpy.destroy(term)
            dpy.destroy(main_app)
    return run


def case_hand_back_through_window_manager(e, dpy):
    # With _NET_ACTIVE_WINDOW kept on the root, the tool asks the window
    # manager; this client plays it (it alone may redirect the root).
    term = dpy.window(net_name="Terminal")
    dpy.focus(term)
    dpy.set_active(term)
    X.XSelectInput(dpy.d, dpy.root, SUBSTRUCTURE_REDIRECT)
    X.XSync(dpy.d, 0)
    try:
        e.run(["open-link"], app="app-active")
        X.XSync(dpy.d, 0)
        messages = []
        ev = ctypes.create_string_buffer(192)
        while X.XPending(dpy.d):
            X.XNextEvent(dpy.d, ev)
            kind = ctypes.c_int.from_buffer(ev, 0).value
            if kind == CLIENT_MESSAGE:
                win = ctypes.c_ulong.from_buffer(ev, 32).value
                mtype = ctypes.c_ulong.from_buffer(ev, 40).value
                source = ctypes.c_long.from_buffer(ev, 56).value
                messages.append((win, mtype, source))
        expect("activation requests to the window manager",
               [(term, dpy.atom("_NET_ACTIVE_WINDOW"), 2)], messages)
        expect("input focus", term, dpy.focused())
    finally:
        X.XSelectInput(dpy.d, dpy.root, 0)
        dpy.clear_active()
        dpy.destroy(term)


CASES = [
    ("window titles and the Scrivlane prefix", case_titles),
    ("the foreground window", case_foreground),
    ("app window takes the focus: handed back", hand_back("app", "terminal", True)),
    ("a non-app window takes the focus: left alone", hand_back("other", "terminal", False)),
    ("no app window comes: focus untouched", hand_back("none", "terminal", False)),
    ("no foreground before the link: left alone", hand_back("app", "none", False)),
    ("foreground already an app window: left alone", hand_back("app", "app", False)),
    ("hand-back through a window manager", case_hand_back_through_window_manager),
]


def start_xvfb(xvfb):
    r, w = os.pipe()
    p = subprocess.Popen([xvfb, "-displayfd", str(w), "-screen", "0", "640x480x24",
                          "-nolisten", "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while not number.endswith(b"\n"):
            got = f.read(1)
            if not got:
                raise SystemExit("Xvfb did not start")
            number += got
    return p, ":" + number.decode().strip()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--opener":
        opener(sys.argv[2:])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--xvfb", default="Xvfb")
    ap.add_argument("--case", default="")
    opts = ap.parse_args()
    server, display = start_xvfb(opts.xvfb)
    os.environ["DISPLAY"] = display
    passed = failed = 0
    scratch = tempfile.mkdtemp(prefix="scrivlane-x11-")
    try:
        dpy = Display(display)
        for name, run in CASES:
            if opts.case not in name:
                continue
            root = tempfile.mkdtemp(dir=scratch)
            try:
                run(Env(os.path.abspath(opts.probe), display, root), dpy)
                passed += 1
                print("ok   %s" % name)
            except Failure as e:
                failed += 1
                print("FAIL %s\n  %s" % (name, e))
            except Exception:
                failed += 1
                print("FAIL %s\n  %s" % (name, traceback.format_exc()))
            sys.stdout.flush()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or passed == 0 else 0)


if __name__ == "__main__":
    main()
