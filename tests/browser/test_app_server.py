#!/usr/bin/python3
"""`scrivlane app`: the app server on 127.0.0.1:47616 as a person meets it,
in headless Debian chromium, and its rules as another program meets them.

Each case gets a fresh data folder. `scrivlane app` opens its launch page
through a stand-in xdg-open on PATH, which records the path it was given;
the browser is then sent there, as the desktop would send it. Every app
server a case started (its process id is in the app log) is stopped at the
end of the case, failed or not.

Native only: the browser side is Linux's chromium.
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case  # noqa: E402
from chromium import Chromium  # noqa: E402
import firefox  # noqa: E402
from serve import Server  # noqa: E402
from test_session import DOC, NAME, Log, version  # noqa: E402

ORIGIN = "http://127.0.0.1:47616"
OPENED = b"app: http://127.0.0.1:47616/ opened in the browser\n"
# The sweep of a save racing a replace: its step in ms (the full sweep is 5).
SWEEP_STEP_MS = int(os.environ.get("SCRIVLANE_SWEEP_STEP_MS", "25"))


def http(raw, timeout=10):
    """One request's bytes to the app server: (status, headers text, body)."""
    with socket.create_connection(("127.0.0.1", 47616), timeout=timeout) as c:
        c.sendall(raw)
        data = b""
        while True:
            try:
                got = c.recv(65536)
            except ConnectionResetError:
                break
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head.decode("latin-1"), body


def request(method, path, body=b"", host="127.0.0.1:47616", origin=ORIGIN, secret=None,
            extra=""):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host]
    if origin:
        lines.append("Origin: " + origin)
    if secret:
        lines.append("Authorization: Bearer " + secret)
    if method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    if extra:
        lines.append(extra)
    return http(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def lines_of(path):
    """The lines a stand-in xdg-open recorded; none before its first."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Served:
    """The app server of one case, the stand-in xdg-open, and a browser."""

    def __init__(self, s, browser="chromium"):
        self.s = s
        self.kind = browser
        self.bin = os.path.join(s.root, "bin")
        os.makedirs(self.bin)
        self.opened_log = os.path.join(s.root, "opened.txt")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_log)
        os.chmod(opener, 0o755)
        self.env = {"PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "SCRIVLANE_NO_LINK": None}
        self.folder = s.data_path("Scrivlane", "app")
        self.applog = s.data_path("Scrivlane", "logs", "app.log")
        self.relaylog = Log(s)
        self.browser = None
        self.page = None

    def opened(self):
        return lines_of(self.opened_log)

    def launch(self, *files, args=()):
        """scrivlane app FILE... (or the args); the launch page it opened."""
        before = len(self.opened())
        self.s.expect(["app"] + list(args or files), OPENED, 0, env=self.env)
        deadline = time.monotonic() + 10
        while len(self.opened()) == before:
            if time.monotonic() > deadline:
                self.s.fail("scrivlane app opened nothing")
            time.sleep(0.02)
        return self.opened()[-1]

    def log(self):
        try:
            with open(self.applog, "rb") as f:
                return [l[24:].decode("utf-8", "replace") for l in f.read().split(b"\n")[:-1]]
        except FileNotFoundError:
            return []

    def pids(self):
        return [int(m.group(1)) for l in self.log()
                for m in [re.fullmatch(r"app server started on 127\.0\.0\.1:47616, process (\d+)", l)]
                if m]

    def code(self):
        """A launch code made by scrivlane app, without a browser."""
        # The stand-in xdg-open runs detached: wait for its record.
        page = self.launch()
        return re.fullmatch(r".*launch-([0-9a-f]{32})\.html", page).group(1)

    def secret(self):
        status, _, body = request("POST", "/api/session", self.code().encode())
        if status != 200:
            self.s.fail("the code was refused: %r" % body)
        return json.loads(body)["secret"]

    def browse(self, page_path, init_script=None):
        if not self.browser:
            self.browser = firefox.Firefox() if self.kind == "firefox" else Chromium()
        self.page = self.browser.open("file://" + page_path, init_script=init_script)
        self.page.wait("location.origin === %s && !!window.scrivlane" % json.dumps(ORIGIN), 30,
                       what="the launch page taking the browser to the app")

    def wait_open(self, name, page=None):
        (page or self.page).wait("document.getElementById('file-name').textContent === %s"
                                 % json.dumps(name), 30, what="the app opening %s" % name)

    def open_document(self, name):
        """scrivlane app <the case's file `name`>, and the app showing it."""
        self.browse(self.launch(self.s.arg(name)))
        self.wait_open(name)

    def tab(self, page_path):
        """Another tab, sent to a launch page as the desktop sends it."""
        url = "file://" + page_path
        page = self.browser.open_tab(url) if self.kind == "firefox" else self.browser.open(url)
        page.wait("location.origin === %s && !!window.scrivlane" % json.dumps(ORIGIN), 30,
                  what="the launch page taking the browser to the app")
        return page

    def showing(self):
        """The paths that the server knows its live tabs to have open, as a
        page of the app asks for them (with a secret of its own, and no tab)."""
        status, _, body = request("GET", "/api/documents", secret=self.secret(), origin=None)
        if status != 200:
            self.s.fail("the documents: %d %r" % (status, body))
        return sorted(json.loads(body)["showing"])

    def wait_showing(self, paths):
        deadline = time.monotonic() + 30
        while self.showing() != sorted(paths):
            if time.monotonic() > deadline:
                self.s.fail("the server has the tabs showing %r, not %r" % (self.showing(), paths))
            time.sleep(0.2)

    def stop_server(self):
        """Ends the case's app servers and waits until they are gone."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + 10
            while gone(pid) is False:
                if time.monotonic() > deadline:
                    self.s.fail("app server %d did not end" % pid)
                time.sleep(0.05)

    def close(self):
        if self.browser:
            self.browser.close()
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.s.stop_relay()


def gone(pid):
    """True when the process has ended (a zombie has), else False."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def served(body, browser="chromium"):
    def run(s):
        if browser == "firefox" and not firefox.available():
            s.fail("firefox-esr, node or tests/browser/firefox/node_modules is missing "
                   "(npm ci in tests/browser/firefox)")
        srv = Served(s, browser)
        try:
            body(s, srv)
        except Exception as e:
            said = srv.page.console() if srv.page else []
            raise harness.Failure("%s: %s\n  page console: %r\n  app log: %r"
                                  % (type(e).__name__, e, said, srv.log()))
        finally:
            srv.close()
    return run


# ---- As a person meets it --------------------------------------------------------

def app_opens_the_file_and_saves_beside_the_agent(s, srv):
    s.write(NAME, DOC)
    v1 = version(DOC)
    s.expect(["read", s.arg(NAME)], None, 0)
    page = srv.launch(s.arg(NAME))
    mode = stat.S_IMODE(os.stat(page).st_mode)
    if mode != 0o600 or stat.S_IMODE(os.stat(srv.folder).st_mode) != 0o700:
        s.fail("launch page mode %o, folder mode %o" % (mode, os.stat(srv.folder).st_mode))
    srv.browse(page)
    srv.wait_open(NAME)
    if os.path.exists(page):
        s.fail("the launch page outlived its use")
    srv.page.wait("document.getElementById('connection').dataset.state === 'connected'", 30,
                  what="the relay connection from the app's own origin")
    # The person edits; the agent's replace lands; the app takes it in; the
    # person's save keeps both.
    srv.page.eval("(() => { const v = scrivlane.view; const at = scrivlane.text().lastIndexOf('boots');"
                  " v.dispatch({ changes: { from: scrivlane.posOf(at), insert: 'two pairs of ' } }); })()")
    after = DOC.replace(b"Tuesday</", b"Wednesday</")
    r = s.run(["replace", s.arg(NAME), "--base", v1, "--old", "Tuesday", "--new", "Wednesday"])
    if r.code != 0 or not r.out.endswith(b"(app notified: OK 1)\n"):
        s.fail("the replace printed %r" % r.out)
    srv.page.wait("scrivlane.text().includes('Wednesday')", 30, what="the agent's change in the editor")
    srv.page.key("s", "KeyS", 83, modifiers=2)
    both = DOC.replace(b"boots", b"two pairs of boots")
    both = both[:both.rindex(b"Tuesday")] + b"Wednesday" + both[both.rindex(b"Tuesday") + 7:]
    deadline = time.monotonic() + 30
    while s.read(NAME) != both:
        if time.monotonic() > deadline:
            s.fail("the file holds %r" % s.read(NAME))
        time.sleep(0.05)
    srv.relaylog.wait("from app: human-saved %d" % len(both), 30)
    del after


def save_against_a_change_it_has_not_seen_merges_first(s, srv):
    """Another program writes the file (no relay notice): the save is refused
    by the server, the app merges and saves again; nothing is lost."""
    s.write(NAME, DOC)
    srv.open_document(NAME)
    srv.page.eval("(() => { const v = scrivlane.view; const at = scrivlane.text().lastIndexOf('boots');"
                  " v.dispatch({ changes: { from: scrivlane.posOf(at), insert: 'red ' } }); })()")
    theirs = DOC.replace(b"Tuesday</", b"Friday</")
    if theirs == DOC:
        at = DOC.rindex(b"Tuesday")
        theirs = DOC[:at] + b"Friday" + DOC[at + 7:]
    s.write(NAME, theirs)
    srv.page.key("s", "KeyS", 83, modifiers=2)
    want = theirs.replace(b"boots", b"red boots")
    deadline = time.monotonic() + 30
    while s.read(NAME) != want:
        if time.monotonic() > deadline:
            s.fail("the file holds %r" % s.read(NAME))
        time.sleep(0.05)
    if not any("save refused, changed on disk:" in l for l in srv.log()):
        s.fail("the server never refused the stale save: %r" % srv.log())


def sweep(s, srv, size):
    """A save racing a replace, the replace started 0-1000 ms after the save
    was asked for: every agent change and every person's edit is kept."""
    filler = b"<p>" + b"x" * 60 + b"</p>\n"
    head = b"<!doctype html><html><head><title>t</title></head><body>\n"
    body = filler * max(1, (size - 200) // len(filler))
    data = head + b"<p>agent0</p>\n<p>person0</p>\n" + body + b"</body></html>\n"
    s.write(NAME, data)
    s.expect(["read", s.arg(NAME)], None, 0)   # the relay runs
    srv.open_document(NAME)
    srv.page.wait("document.getElementById('connection').dataset.state === 'connected'", 30)
    lost = []
    for i, delay in enumerate(range(0, 1001, SWEEP_STEP_MS)):
        cur = s.read(NAME)
        v = version(cur)
        s.expect(["read", s.arg(NAME)], None, 0)
        # The person's edit, then the save; the agent's replace `delay` ms later.
        srv.page.eval("(() => { const t = scrivlane.text(); const at = t.indexOf('person%d');"
                      " scrivlane.view.dispatch({ changes: { from: scrivlane.posOf(at),"
                      " to: scrivlane.posOf(at + %d), insert: 'person%d' } }); })()"
                      % (i, len("person%d" % i), i + 1))
        srv.page.eval("setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown',"
                      " { key: 's', ctrlKey: true })), 0)")
        time.sleep(delay / 1000)
        r = s.run(["replace", s.arg(NAME), "--base", v, "--old", "agent%d" % i,
                   "--new", "agent%d" % (i + 1)])
        if r.code == 1:
            # Refused because the person's save landed first: the agent
            # re-reads and retries, as its tool tells it to.
            cur = s.read(NAME)
            r = s.run(["replace", s.arg(NAME), "--base", version(cur), "--old", "agent%d" % i,
                       "--new", "agent%d" % (i + 1)])
        if r.code != 0:
            s.fail("delay %d: the replace printed %r" % (delay, r.out))
        # Settled: the editor and the file hold both.
        srv.page.wait("scrivlane.text().includes('agent%d') && scrivlane.idle()" % (i + 1), 30)
        srv.page.key("s", "KeyS", 83, modifiers=2)
        deadline = time.monotonic() + 30
        while True:
            now = s.read(NAME)
            ok = b"agent%d<" % (i + 1) in now and b"person%d<" % (i + 1) in now
            if ok and not srv.page.eval("scrivlane.dirty()"):
                break
            if time.monotonic() > deadline:
                lost.append((delay, b"agent%d<" % (i + 1) in now, b"person%d<" % (i + 1) in now))
                break
            time.sleep(0.02)
    if lost:
        s.fail("lost at (delay, agent kept, person kept): %r" % lost)
    refused = sum(1 for l in srv.log() if l.startswith("save refused, changed on disk:"))
    print("  %d bytes: %d rounds, %d saves refused as stale and merged"
          % (size, len(range(0, 1001, SWEEP_STEP_MS)), refused))


# ---- As another program meets it ------------------------------------------------------

def rules(s, srv):
    s.write(NAME, DOC)
    secret = srv.secret()
    key = os.path.join(srv.folder, "server-key")
    if stat.S_IMODE(os.stat(key).st_mode) != 0o600:
        s.fail("the server's key has mode %o" % os.stat(key).st_mode)
    path = s.path(NAME)
    st, _, body = request("POST", "/api/open", path.encode(), secret=secret)
    if st != 200:
        s.fail("open: %d %r" % (st, body))
    doc = json.loads(body)
    url = "/api/document/%d" % doc["id"]
    table = [
        # (what, request args, status)
        ("forged Host", dict(method="GET", path="/", host="evil.example:47616"), 421),
        ("forged Host on the API", dict(method="GET", path=url, host="localhost:47616", secret=secret), 421),
        ("no secret", dict(method="GET", path=url, origin=None), 401),
        ("wrong secret", dict(method="GET", path=url, origin=None, secret="0" * 32), 401),
        ("another origin", dict(method="GET", path=url, origin="http://evil.example", secret=secret), 403),
        ("a POST without Origin", dict(method="POST", path="/api/open", origin=None, secret=secret,
                                       body=path.encode()), 403),
        ("a cross-site fetch", dict(method="GET", path=url, origin=None, secret=secret,
                                    extra="Sec-Fetch-Site: cross-site"), 403),
        ("a preflight", dict(method="OPTIONS", path=url, extra="Access-Control-Request-Method: PUT"), 405),
        ("open by GET", dict(method="GET", path="/api/open", secret=secret), 405),
        ("a folder", dict(method="POST", path="/api/open", secret=secret, body=s.docs.encode()), 422),
        ("a relative path", dict(method="POST", path="/api/open", secret=secret, body=NAME.encode()), 422),
        ("no such file", dict(method="POST", path="/api/open", secret=secret,
                              body=(path + ".gone").encode()), 404),
        ("an unopened number", dict(method="GET", path="/api/document/999", secret=secret), 404),
        ("Transfer-Encoding", dict(method="GET", path="/", extra="Transfer-Encoding: chunked"), 501),
        ("a body too large", dict(method="GET", path="/", extra="Content-Length: 2147483648"), 413),
        # Announced and not sent: the refusal comes before any of it.
        ("a large body from no page", dict(method="GET", path="/api/documents", origin=None,
                                           extra="Content-Length: 100000"), 413),
        ("a large save without the secret", dict(method="GET", path=url, origin=ORIGIN,
                                                 extra="Content-Length: 100000"), 413),
        ("a save without base", dict(method="PUT", path=url, secret=secret, body=b"x"), 400),
        ("an unknown code", dict(method="POST", path="/api/session", body=b"f" * 32), 403),
    ]
    bad = []
    for what, args, want in table:
        got, head, body = request(**args)
        if got != want or "access-control" in head.lower():
            bad.append("%s: %d %r" % (what, got, body))
    got, _, _ = http(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:47616\r\nX: " + b"a" * 17000 + b"\r\n\r\n")
    if got != 431:
        bad.append("a 17 KB head: %d" % got)
    if bad:
        s.fail("\n  ".join(bad))
    if s.read(NAME) != DOC:
        s.fail("a refused request changed the document")
    if sum(1 for l in srv.log() if l.startswith("refused: ")) < len(table) + 1:
        s.fail("not every refusal was logged: %r" % srv.log())

    # A save is a compare-and-swap: a stale base writes nothing and gets the
    # file's bytes and version; the right base writes and keeps the mode.
    os.chmod(path, 0o640)
    st, head, body = request("PUT", url, b"<body>mine</body>", secret=secret,
                             extra="Scrivlane-Base: 0123456789abcdef")
    if st != 409 or body != DOC or ("Scrivlane-Version: " + version(DOC)) not in head:
        s.fail("a stale save: %d %r" % (st, body[:80]))
    st, _, body = request("PUT", url, b"<body>mine</body>", secret=secret,
                          extra="Scrivlane-Base: " + version(DOC))
    if st != 200 or s.read(NAME) != b"<body>mine</body>" or \
            json.loads(body)["version"] != version(b"<body>mine</body>"):
        s.fail("a save: %d %r" % (st, body))
    if stat.S_IMODE(os.stat(path).st_mode) != 0o640:
        s.fail("the save changed the mode to %o" % os.stat(path).st_mode)

    # A link is saved through to its target and stays a link.
    s.write("target.html", b"<body>t</body>")
    os.symlink(s.path("target.html"), s.path("link.html"))
    st, _, body = request("POST", "/api/open", s.path("link.html").encode(), secret=secret)
    link = json.loads(body)
    st, _, _ = request("PUT", "/api/document/%d" % link["id"], b"<body>u</body>", secret=secret,
                       extra="Scrivlane-Base: " + version(b"<body>t</body>"))
    if st != 200 or not os.path.islink(s.path("link.html")) or s.read("target.html") != b"<body>u</body>":
        s.fail("saving through a link: %d, link %s" % (st, os.path.islink(s.path("link.html"))))

    # A code is good once; shown again, it ends the session its first use gave.
    code = srv.code()
    st, _, body = request("POST", "/api/session", code.encode())
    second = json.loads(body)["secret"]
    st2, _, _ = request("POST", "/api/session", code.encode())
    st3, _, _ = request("GET", "/api/documents", secret=second, origin=None)
    if st2 != 403 or st3 != 401:
        s.fail("a reused code: %d, then its secret: %d" % (st2, st3))
    # A code older than a minute is refused.
    old = "a" * 32
    with open(os.path.join(srv.folder, "code-" + old), "w") as f:
        f.write("scrivlane-launch\n%d\n" % (int(time.time() * 1000) - 61000))
    st, _, _ = request("POST", "/api/session", old.encode())
    if st != 403:
        s.fail("an old code: %d" % st)
    # One server for every launch.
    if len(srv.pids()) != 1:
        s.fail("more than one server started: %r" % srv.pids())


def a_foreign_server_gets_no_browser(s, srv):
    """Another user holds the port first: scrivlane app opens nothing."""
    with socket.socket() as ls:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", 47616))
        ls.listen(8)
        import threading

        def answer():
            while True:
                try:
                    c, _ = ls.accept()
                except OSError:
                    return
                c.recv(4096)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + b"0" * 40)
                c.close()
        t = threading.Thread(target=answer, daemon=True)
        t.start()
        r = s.run(["app"], env=srv.env)
        if r.code != 2 or b"not your app server" not in r.out or srv.opened():
            s.fail("with a foreign server: %r, opened %r" % (r.out, srv.opened()))


FOREIGN = (b"error: 127.0.0.1:47616 is held by a program that is not your app server; "
           b"nothing was opened\n")

# Run as the other user: each path read (a folder: listed), and what came of it.
PROBE = r"""
import json, os, sys
out = {}
for p in sys.argv[1:]:
    try:
        os.listdir(p) if p.endswith("/") else open(p, "rb").read()
        out[p] = "read"
    except PermissionError:
        out[p] = "denied"
    except OSError as e:
        out[p] = type(e).__name__
print(json.dumps(out))
"""

# Run as the other user: requests to the app server on the port with what
# that user can make up, and the status of each.
GUESSES = r"""
import json, os, socket, sys
def status(raw):
    with socket.create_connection(("127.0.0.1", 47616), timeout=10) as c:
        c.sendall(raw)
        data = b""
        while True:
            got = c.recv(65536)
            if not got:
                break
            data += got
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
def req(method, path, body=b"", secret=None):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:47616\r\nOrigin: http://127.0.0.1:47616\r\n" % (method, path)
    if secret:
        head += "Authorization: Bearer %s\r\n" % secret
    head += "Content-Length: %d\r\n\r\n" % len(body)
    return status(head.encode() + body)
guess = os.urandom(16).hex()
# A code of this user's own making, left in this user's own private folder.
own = os.urandom(16).hex()
folder = os.path.join(os.environ["HOME"], ".local", "state", "Scrivlane", "app")
os.makedirs(folder, mode=0o700, exist_ok=True)
with open(os.path.join(folder, "code-" + own), "w") as f:
    f.write("scrivlane-launch\n%d\n" % int(__import__("time").time() * 1000))
print(json.dumps({
    "a guessed launch code": req("POST", "/api/session", guess.encode()),
    "a code from this user's own folder": req("POST", "/api/session", own.encode()),
    "the documents with a guessed secret": req("GET", "/api/documents", secret=guess),
    "an open with a guessed secret": req("POST", "/api/open", sys.argv[1].encode(), secret=guess),
    "a document with a guessed secret": req("GET", "/api/document/1", secret=guess),
    "a save with a guessed secret": req("PUT", "/api/document/1", b"<p>theirs</p>", secret=guess),
    "a tab with a guessed secret": req("GET", "/api/alive", secret=guess),
}))
"""


class OtherUser:
    """A throwaway user of this machine (the user database is not in the
    network namespace: the name is unique and always deleted), with a copy
    of the tool, a stand-in xdg-open of its own, and nothing else."""

    def __init__(self, s, exe):
        self.s = s
        self.name = "scrv%s" % os.urandom(4).hex()
        self.home = os.path.join("/tmp", "scrivlane-" + self.name)
        r = subprocess.run(["useradd", "--create-home", "--home-dir", self.home, "--shell", "/bin/sh",
                            self.name], capture_output=True)
        if r.returncode != 0:
            raise harness.Failure("useradd: %r" % r.stderr)
        self.uid = pwd.getpwnam(self.name).pw_uid
        self.exe = os.path.join(self.home, "scrivlane")
        shutil.copy(exe, self.exe)
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        self.opened_log = os.path.join(self.home, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_log)
        for p in (self.exe, bin_dir, os.path.join(bin_dir, "xdg-open")):
            os.chown(p, self.uid, self.uid)
            os.chmod(p, 0o755)
        self.path = bin_dir + ":/usr/bin:/bin"

    def run(self, argv, timeout=30):
        r = subprocess.run(["runuser", "-u", self.name, "--", "/usr/bin/env", "-i",
                            "HOME=" + self.home, "PATH=" + self.path] + argv,
                           cwd=self.home, capture_output=True, timeout=timeout)
        return r

    def opened(self):
        return lines_of(self.opened_log)

    def server_pids(self):
        log = os.path.join(self.home, ".local", "state", "Scrivlane", "logs", "app.log")
        try:
            with open(log) as f:
                return [int(m.group(1)) for m in re.finditer(r"process (\d+)", f.read())]
        except FileNotFoundError:
            return []

    def processes(self):
        """The user's processes, by the real user id of each."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    uid = next(l for l in f if l.startswith("Uid:")).split()[1]
            except (OSError, StopIteration):
                continue
            if int(uid) == self.uid and not gone(int(entry)):
                pids.append(int(entry))
        return pids

    def remove(self):
        """Ends every process of the user (none but this case's can have its
        new id), then the user, its group and its home."""
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        r = subprocess.run(["userdel", "--remove", self.name], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)
        try:
            pwd.getpwnam(self.name)
        except KeyError:
            return
        raise harness.Failure("user %s is still there: %r" % (self.name, r.stderr))


def another_local_user(s, srv):
    """A real second user: its scrivlane app finds our server and opens
    nothing, it can read none of our private files, its guesses get 4xx; and
    with its server on the port, our scrivlane app opens nothing."""
    missing = [t for t in ("useradd", "userdel", "runuser") if not shutil.which(t)]
    if os.geteuid() != 0 or missing:
        print("  skipped: a second local user needs root and useradd, userdel and runuser "
              "(running as uid %d%s)" % (os.geteuid(), "; missing " + ", ".join(missing) if missing else ""))
        return
    s.write(NAME, DOC)
    s.expect(["read", s.arg(NAME)], None, 0)
    page = srv.launch(s.arg(NAME))          # a launch page and its code, left unused
    code = re.fullmatch(r".*launch-([0-9a-f]{32})\.html", page).group(1)
    srv.secret()                            # the newest document opened: the recent list
    # The folders above the data folder let anyone pass, so that only the
    # data folder's own modes keep the other user out.
    for d in (os.path.dirname(s.root), s.root, s.appdata):
        os.chmod(d, 0o711)
    private = [page, os.path.join(srv.folder, "code-" + code),
               os.path.join(srv.folder, "documents.list"), os.path.join(srv.folder, "recent.list"),
               os.path.join(srv.folder, "server-key"), srv.applog, srv.folder + "/",
               os.path.dirname(srv.applog) + "/", s.data_path("Scrivlane") + "/"]
    for p in private:
        if not os.path.exists(p):
            s.fail("nothing to try at %s" % p)
    other = OtherUser(s, s.tool.exe)
    try:
        # (a) Its scrivlane app finds our server, which cannot prove to know
        # its key: an error, and no browser.
        r = other.run([other.exe, "app"])
        if r.returncode != 2 or r.stdout != FOREIGN or other.opened():
            s.fail("the other user's scrivlane app on ours: %d %r, opened %r"
                   % (r.returncode, r.stdout, other.opened()))
        r = other.run(["/usr/bin/python3", "-c", PROBE] + private)
        got = json.loads(r.stdout or b"{}")
        if any(got.get(p) != "denied" for p in private):
            s.fail("the other user got at our files: %r %r" % (got, r.stderr))
        # Its requests with what it can make up.
        r = other.run(["/usr/bin/python3", "-c", GUESSES, s.path(NAME)])
        got = json.loads(r.stdout or b"{}")
        want = {"a guessed launch code": 403, "a code from this user's own folder": 403,
                "the documents with a guessed secret": 401, "an open with a guessed secret": 401,
                "a document with a guessed secret": 401, "a save with a guessed secret": 401,
                "a tab with a guessed secret": 401}
        if got != want:
            s.fail("the other user's requests: %r, not %r (%r)" % (got, want, r.stderr))
        if s.read(NAME) != DOC:
            s.fail("the document changed")
        # (b) Its server holds the port: ours opens no browser.
        srv.stop_server()
        r = other.run([other.exe, "app"])
        if r.returncode != 0 or r.stdout != OPENED or not other.server_pids():
            s.fail("the other user's own scrivlane app: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        before = srv.opened()
        r = s.run(["app", "--link", "web+scrivlane:connect"], env=srv.env)
        if r.code != 2 or r.out != FOREIGN or srv.opened() != before:
            s.fail("our scrivlane app on the other user's server: %d %r, opened %r"
                   % (r.code, r.out, srv.opened()))
        if len(srv.pids()) != 1:
            s.fail("our scrivlane app started a server beside theirs: %r" % srv.pids())
    finally:
        other.remove()


def pages_of_other_origins_get_nothing(s, srv):
    """A page from another origin: fetch, form POST and <img> reach nothing."""
    s.write(NAME, DOC)
    srv.open_document(NAME)
    with open(os.path.join(s.root, "evil.html"), "w") as f:
        f.write("""<!doctype html><body>
<form id=f method=post action="http://127.0.0.1:47616/api/open" enctype="text/plain">
<input name="%s" value=""></form>
<img id=i src="http://127.0.0.1:47616/api/document/1">
<script>
window.result = fetch('http://127.0.0.1:47616/api/documents').then(r => 'read ' + r.status, e => 'blocked');
</script></body>""" % s.path(NAME))
    evil = Server(s.root, ["evil.html"])
    try:
        page = srv.browser.open(evil.url("evil.html"))
        if page.eval("window.result") != "blocked":
            s.fail("another origin's fetch: %r" % page.eval("window.result"))
        page.eval("document.getElementById('f').submit()")
        time.sleep(1)
    finally:
        evil.close()
    refused = [l for l in srv.log() if l.startswith("refused: ")]
    if not any("POST /api/open" in l and l.startswith("refused: 403") for l in refused) or \
            not any("GET /api/document/1" in l for l in refused):
        s.fail("the other origin's requests were not refused: %r" % refused)
    if s.read(NAME) != DOC:
        s.fail("the document changed")


def a_hostile_document_in_the_preview_gets_nothing(s, srv):
    """The document itself asks the API for things from the preview, which
    shares the app's origin: its requests never carry the secret."""
    hostile = (b"<!doctype html><html><head><title>h</title></head><body><p>hostile</p>"
               b"<img src=\"/api/documents\"><img src=\"http://127.0.0.1:47616/api/document/1\">"
               b"<link rel=stylesheet href=\"http://127.0.0.1:47616/api/documents\">"
               b"</body></html>\n")
    s.write(NAME, hostile)
    srv.open_document(NAME)
    # The preview renders in a page of its own; give it time to ask.
    time.sleep(3)
    api = [l for l in srv.log() if "GET /api/document" in l and "/api/document/1 " in l
           or "GET /api/documents" in l]
    # Whatever the preview asks of the API is refused for want of the secret
    # (an answered request would not be logged at all; the preview's own
    # policy may keep it from asking).
    if any(not l.startswith("refused: 40") for l in api):
        s.fail("the preview's requests: %r" % api)
    if s.read(NAME) != hostile:
        s.fail("the document changed")


def without_a_server_the_edits_stay(s, srv):
    s.write(NAME, DOC)
    srv.open_document(NAME)
    srv.page.eval("(() => { const v = scrivlane.view;"
                  " v.dispatch({ changes: { from: 0, insert: '<!-- mine -->' } }); })()")
    for pid in srv.pids():
        os.kill(pid, signal.SIGTERM)
    srv.page.wait("scrivlane.serverAway()", 30, what="the app seeing its server gone")
    if not srv.page.eval("scrivlane.dirty() && scrivlane.text().startsWith('<!-- mine -->')"):
        s.fail("the edits went with the server")
    if not srv.page.eval("!!document.getElementById('save-copy')"):
        s.fail("no copy is offered")
    if s.read(NAME) != DOC:
        s.fail("the document changed")


def server_ends_when_the_last_tab_closes(s, srv):
    s.write(NAME, DOC)
    srv.open_document(NAME)
    pid = srv.pids()[0]
    srv.browser.close()
    srv.browser = None
    deadline = time.monotonic() + 40
    while os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z":
        if time.monotonic() > deadline:
            s.fail("the server outlived its last tab")
        time.sleep(0.2)
    if "app server ended: no tab connected" not in "\n".join(srv.log()):
        s.fail("the log does not say why it ended: %r" % srv.log())


def the_link_opens_the_agents_newest_document(s, srv):
    """The agent reads two documents; the link, which names none, opens the
    newest, and the open dialog lists both. stop-session forgets them."""
    s.write("older.html", b"<body>older</body>")
    s.write(NAME, DOC)
    s.expect(["read", s.arg("older.html")], None, 0)
    s.expect(["read", s.arg(NAME)], None, 0)
    listed = s.data_path("Scrivlane", "app", "documents.list")
    with open(listed) as f:
        if f.read() != s.path("older.html") + "\n" + s.path(NAME) + "\n":
            s.fail("the session's list holds %r" % open(listed).read())
    if stat.S_IMODE(os.stat(listed).st_mode) != 0o600:
        s.fail("the session's list has mode %o" % os.stat(listed).st_mode)
    srv.browse(srv.launch(args=["--link", "web+scrivlane:connect"]))
    srv.wait_open(NAME)
    srv.page.click("#open")
    srv.page.wait("document.querySelectorAll('#open-dialog li').length === 2", 10,
                  what="the session's documents in the open dialog")
    s.expect(["stop-session"], None, 0)
    if os.path.exists(listed):
        s.fail("stop-session left the session's list")


def the_link_leaves_an_open_document_alone(s, srv):
    """The person has a document open: a link opens a tab that offers the
    agent's documents and opens none, and the person's tab stays as it was.
    Once no tab has a document open, the link opens the newest again."""
    s.write("older.html", b"<body>older</body>")
    s.write(NAME, DOC)
    s.expect(["read", s.arg("older.html")], None, 0)
    srv.browse(srv.launch(s.arg("older.html")))
    first = srv.page
    srv.wait_open("older.html")
    first.eval("scrivlane.view.dispatch({ changes: { from: 0, insert: '<!-- mine -->' } })")
    srv.wait_showing([s.path("older.html")])
    # The agent moves on to another document and hands the person the link.
    s.expect(["read", s.arg(NAME)], None, 0)
    second = srv.tab(srv.launch(args=["--link", "web+scrivlane:connect"]))
    second.wait("!!document.getElementById('open-dialog') && "
                "!document.getElementById('open-intro').hidden", 30,
                what="the new tab offering the documents")
    if not second.eval("document.getElementById('open-intro').textContent.startsWith("
                       "'You have older.html open in another tab')"):
        s.fail("the link's tab says %r" % second.eval("document.getElementById('open-intro').textContent"))
    if second.eval("document.getElementById('file-name').textContent") != "no document open":
        s.fail("the link's tab opened a document over the person's")
    if not first.eval("document.getElementById('file-name').textContent === 'older.html' &&"
                      " scrivlane.dirty() && scrivlane.text().startsWith('<!-- mine -->')"):
        s.fail("the person's tab changed")
    listed = second.eval("[...document.querySelectorAll('#open-session li')].map(l => l.textContent)")
    if listed != [s.path(NAME), s.path("older.html") + " (open in another tab)"]:
        s.fail("the link's tab offers %r" % listed)
    # The person takes the newest there; the server knows both tabs' documents.
    second.eval("document.querySelector('#open-session li button').click()")
    srv.wait_open(NAME, second)
    srv.wait_showing([s.path("older.html"), s.path(NAME)])
    # A reload opens it again, and the server still knows it open there.
    second.eval("location.reload()")
    second.wait("document.readyState === 'complete' && !!window.scrivlane", 30)
    srv.wait_open(NAME, second)
    srv.wait_showing([s.path("older.html"), s.path(NAME)])
    first.eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true }))")
    first.wait("!scrivlane.dirty()", 30, what="the person's save")
    first.close()
    second.close()
    srv.wait_showing([])
    third = srv.tab(srv.launch(args=["--link", "web+scrivlane:connect"]))
    srv.wait_open(NAME, third)
    if third.eval("!!document.getElementById('open-dialog')"):
        s.fail("with no document open elsewhere, the link still asked")
    if s.read("older.html") != b"<!-- mine --><body>older</body>":
        s.fail("older.html holds %r" % s.read("older.html"))


def recent_documents_outlive_the_server(s, srv):
    """The documents the person opened are offered again by the next server,
    newest first, from a list only this user can read."""
    s.write("a.html", b"<body>a</body>")
    s.write("b.html", b"<body>b</body>")
    srv.browse(srv.launch(s.arg("a.html")))
    srv.wait_open("a.html")
    srv.page.click("#open")
    srv.page.wait("!!document.getElementById('open-path')", 10)
    srv.page.eval("document.getElementById('open-path').value = %s;"
                  " document.getElementById('open-path-go').click()" % json.dumps(s.path("b.html")))
    srv.wait_open("b.html")
    listed = os.path.join(srv.folder, "recent.list")
    with open(listed) as f:
        if f.read() != s.path("b.html") + "\n" + s.path("a.html") + "\n":
            s.fail("the recent list holds %r" % open(listed).read())
    if stat.S_IMODE(os.stat(listed).st_mode) != 0o600 or \
            stat.S_IMODE(os.stat(srv.folder).st_mode) != 0o700:
        s.fail("the recent list has mode %o in a folder of mode %o"
               % (os.stat(listed).st_mode, os.stat(srv.folder).st_mode))
    srv.stop_server()
    srv.browse(srv.launch())
    srv.page.click("#open")
    srv.page.wait("!!document.getElementById('open-dialog')", 10)
    shown = srv.page.eval("[...document.querySelectorAll('#open-dialog h2, #open-dialog li')]"
                          ".map(e => e.textContent)")
    if shown != ["Recent", s.path("b.html"), s.path("a.html")]:
        s.fail("the next server's dialog shows %r" % shown)
    srv.page.eval("document.querySelectorAll('#open-recent li button')[1].click()")
    srv.wait_open("a.html")
    with open(listed) as f:
        if f.read() != s.path("a.html") + "\n" + s.path("b.html") + "\n":
            s.fail("the recent list holds %r" % open(listed).read())


CASES = [
    Case("the link opens the agent's newest document",
         run=served(the_link_opens_the_agents_newest_document)),
    Case("the link leaves an open document alone",
         run=served(the_link_leaves_an_open_document_alone)),
    Case("firefox: the link leaves an open document alone",
         run=served(the_link_leaves_an_open_document_alone, "firefox")),
    Case("recent documents outlive the server", run=served(recent_documents_outlive_the_server)),
    Case("the app opens the file and saves beside the agent",
         run=served(app_opens_the_file_and_saves_beside_the_agent)),
    Case("a save against a change it has not seen merges first",
         run=served(save_against_a_change_it_has_not_seen_merges_first)),
    Case("a save racing a replace, 1 KB", run=served(lambda s, srv: sweep(s, srv, 1024))),
    Case("a save racing a replace, 5 MB", run=served(lambda s, srv: sweep(s, srv, 5 << 20))),
    Case("firefox: the app opens the file and saves beside the agent",
         run=served(app_opens_the_file_and_saves_beside_the_agent, "firefox")),
    Case("firefox: a save against a change it has not seen merges first",
         run=served(save_against_a_change_it_has_not_seen_merges_first, "firefox")),
    Case("firefox: a save racing a replace, 1 KB",
         run=served(lambda s, srv: sweep(s, srv, 1024), "firefox")),
    Case("firefox: a save racing a replace, 5 MB",
         run=served(lambda s, srv: sweep(s, srv, 5 << 20), "firefox")),
    Case("the rules of the server", run=served(rules)),
    Case("a foreign server on the port gets no browser", run=served(a_foreign_server_gets_no_browser)),
    Case("another local user gets nothing of ours", run=served(another_local_user)),
    Case("pages of other origins get nothing", run=served(pages_of_other_origins_get_nothing)),
    Case("a hostile document in the preview gets nothing",
         run=served(a_hostile_document_in_the_preview_gets_nothing)),
    Case("without a server the edits stay", run=served(without_a_server_the_edits_stay)),
    Case("the server ends when the last tab closes", run=served(server_ends_when_the_last_tab_closes)),
]

if __name__ == "__main__":
    harness.main(CASES)
