"""Headless Debian chromium driven over the DevTools protocol, for the
browser tests.

The protocol runs over a pair of pipes (--remote-debugging-pipe: the browser
reads commands from its fd 3 and writes replies and events to its fd 4, each
message one JSON text ended by a NUL byte), so no debugging port is opened.
Every browser gets a fresh profile, runs without background networking,
component updates or sync, and gets --no-sandbox only when run as root.

    b = Chromium()
    page = b.open(url, init_script=None)   # init_script runs before the page's own
    page.eval("1 + 1")                     # -> 2 (promises are awaited)
    page.wait("document.title", timeout=10)
    page.screenshot(path)
    frame = page.frame("sub.html")         # an out-of-process frame's own target
    b.close()

With headed=True the browser runs with its own windows on a private Xvfb
display instead (what headless lacks: its permission prompts), and
b.keys("Tab", "Return") types into whatever window has the focus there, as
a person at the keyboard would (xdotool).
"""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


class ProtocolError(Exception):
    pass


def find_chromium():
    return shutil.which("chromium") or "/usr/bin/chromium"


def move_high(fd):
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


def start_xvfb(width, height):
    """A private Xvfb display (it picks a free number): (process, ":N")."""
    r, w = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                 "%dx%dx24" % (width, height + 120), "-nolisten", "tcp"],
                                pass_fds=(w,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        os.close(r)
        os.close(w)
        raise ProtocolError("the headed browser needs Xvfb (apt-get install xvfb xdotool)")
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        proc.wait()
        raise ProtocolError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


class Chromium:
    def __init__(self, path=None, width=1280, height=800, extra_args=(), headed=False):
        self.profile = tempfile.mkdtemp(prefix="scrivlane-chromium-")
        self.xvfb = None
        env = dict(os.environ)
        if headed:
            self.xvfb, self.display = start_xvfb(width, height)
            env["DISPLAY"] = self.display
        args = [path or find_chromium()] + ([] if headed else ["--headless"]) + ["--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic",
                "--disable-extensions", "--mute-audio", "--hide-scrollbars",
                "--window-size=%d,%d" % (width, height),
                "--remote-debugging-pipe", "--user-data-dir=" + self.profile] + list(extra_args)
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # The browser wants the pipes as fds 3 and 4; a shell puts them there,
        # from numbers above both so that no move overwrites the other.
        to_browser_r = move_high(to_browser_r)
        from_browser_w = move_high(from_browser_w)
        self.err = open(os.path.join(self.profile, "stderr.txt"), "wb")
        shell = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (
            to_browser_r, from_browser_w, to_browser_r, from_browser_w)
        self.proc = subprocess.Popen(["/bin/bash", "-c", shell] + args + ["about:blank"],
                                     pass_fds=(to_browser_r, from_browser_w),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err, env=env)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._cond = threading.Condition()
        self._eof = False
        self._closed = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()
        try:
            self.call("Browser.getVersion", timeout=60)  # the browser is up
        except ProtocolError:
            self.close()
            raise

    def _reader(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cond:
                    self._eof = True
                    self._cond.notify_all()
                return
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._cond:
                for raw in messages:
                    msg = json.loads(raw)
                    if "id" in msg:
                        self._replies[msg["id"]] = msg
                    else:
                        self._events.append(msg)
                self._cond.notify_all()

    def call(self, method, params=None, session=None, timeout=30):
        with self._lock:
            self._next_id += 1
            mid = self._next_id
            msg = {"id": mid, "method": method, "params": params or {}}
            if session:
                msg["sessionId"] = session
            os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._cond:
            while mid not in self._replies:
                left = deadline - time.monotonic()
                if self._eof:
                    raise ProtocolError("browser ended during %s; its stderr ends: %s"
                                        % (method, self.stderr_tail()))
                if left <= 0:
                    raise ProtocolError("no reply to %s within %ss" % (method, timeout))
                self._cond.wait(left)
            reply = self._replies.pop(mid)
        if "error" in reply:
            raise ProtocolError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def stderr_tail(self):
        self.err.flush()
        with open(self.err.name, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def events(self, method, session=None):
        with self._cond:
            return [e.get("params", {}) for e in self._events
                    if e.get("method") == method and (session is None or e.get("sessionId") == session)]

    def open(self, url, init_script=None):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.target = target
        page.call("Page.enable")
        page.call("Runtime.enable")
        # Key and mouse input reach the page as if its window had the focus.
        page.call("Emulation.setFocusEmulationEnabled", {"enabled": True})
        if init_script:
            page.call("Page.addScriptToEvaluateOnNewDocument", {"source": init_script})
        page.call("Page.navigate", {"url": url})
        page.wait("document.readyState === 'complete' && location.href !== 'about:blank'",
                  timeout=30)
        return page

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.proc.poll() is None:
            try:
                self.call("Browser.close", timeout=10)
            except ProtocolError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self._to_browser)
        self._thread.join(timeout=10)
        os.close(self._from_browser)
        self.err.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()

    def keys(self, *keys):
        """Key presses on the display, to its focused window (headed only)."""
        subprocess.run(["xdotool", "key", "--delay", "100"] + list(keys), check=True,
                       env=dict(os.environ, DISPLAY=self.display), timeout=30)


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.target = None

    def call(self, method, params=None, timeout=30):
        return self.browser.call(method, params, self.session, timeout)

    def eval(self, expression, timeout=30):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True}, timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise ProtocolError("%s: %s" % (expression, d.get("exception", {}).get("description", d)))
        return r["result"].get("value")

    def wait(self, expression, timeout=30, what=None):
        """The first truthy value of the expression, polled."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("%s: still %r after %ss" % (what or expression, value, timeout))
            time.sleep(0.05)

    def console(self):
        """The page's console messages and uncaught exceptions so far."""
        out = []
        for p in self.browser.events("Runtime.consoleAPICalled", self.session):
            out.append(" ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", [])))
        for p in self.browser.events("Runtime.exceptionThrown", self.session):
            d = p.get("exceptionDetails", {})
            out.append("exception: %s" % d.get("exception", {}).get("description", d.get("text")))
        return out

    def frame(self, url_part, timeout=30):
        """The page's out-of-process frame whose URL contains `url_part`, as
        a Page of its own target (a frame in the page's process has none)."""
        self.call("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False,
                                           "flatten": True})
        deadline = time.monotonic() + timeout
        while True:
            for e in reversed(self.browser.events("Target.attachedToTarget", self.session)):
                info = e["targetInfo"]
                if info["type"] == "iframe" and url_part in info["url"]:
                    detached = {d.get("sessionId") for d in
                                self.browser.events("Target.detachedFromTarget", self.session)}
                    if e["sessionId"] not in detached:
                        return Page(self.browser, e["sessionId"])
            if time.monotonic() > deadline:
                raise ProtocolError("no frame of its own at %r; targets: %r" % (
                    url_part, [e["targetInfo"] for e in
                               self.browser.events("Target.attachedToTarget", self.session)]))
            time.sleep(0.05)

    def insert_text(self, text):
        """Types text at the focused element's caret, as an input method would."""
        self.call("Input.insertText", {"text": text})

    def key(self, key, code, vk, modifiers=0, text=None):
        """One key press; modifiers: 1 Alt, 2 Ctrl, 4 Meta, 8 Shift. With
        `text` (Enter: "\r") the key also types it, as activating a button
        needs."""
        base = {"key": key, "code": code, "windowsVirtualKeyCode": vk,
                "nativeVirtualKeyCode": vk, "modifiers": modifiers}
        if text is None:
            self.call("Input.dispatchKeyEvent", dict(base, type="rawKeyDown"))
        else:
            self.call("Input.dispatchKeyEvent", dict(base, type="keyDown", text=text))
        self.call("Input.dispatchKeyEvent", dict(base, type="keyUp"))

    def click(self, selector, timeout=30):
        """A real mouse click in the middle of the element. The mouse first
        moves there until the element is hovered: the browser routes mouse
        events by where it last saw each frame, and just after a layout change
        that may still be an iframe's old place."""
        where = ("(() => { const e = document.querySelector(%s);"
                 " const r = e.getBoundingClientRect();"
                 " return [r.x + r.width / 2, r.y + r.height / 2, e.matches(':hover')]; })()"
                 % json.dumps(selector))
        deadline = time.monotonic() + timeout
        while True:
            x, y, hovered = self.eval(where)
            if hovered:
                break
            if time.monotonic() > deadline:
                raise AssertionError("%s never came under the mouse" % selector)
            self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
            time.sleep(0.05)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})

    def close(self):
        """Closes the tab, as the person does, without its beforeunload prompt."""
        self.browser.call("Target.closeTarget", {"targetId": self.target})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
