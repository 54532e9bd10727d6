#!/usr/bin/python3
"""The app's loss table against the app as `scrivlane app` serves it, in
headless Debian chromium and in Debian's firefox-esr: 0 agent changes and 0
person's edits lost in every row.

The rows are test_app.py's own (the cases "lost? ..."), run on a ServedApp:
the same methods as test_app.py's App, with the document opened through
`scrivlane app FILE` and its launch page (test_app_server.py's Served), and
saved through the server's compare-and-swap. The browser's file access
does not exist here, so where a row holds a save at a point of it, the
point is one of the app's requests to its server instead (SERVER_GATES),
and the rows about the browser's writer are made in their server's
meaning: a replace under way when the save arrives, a read overtaken by a
change, a save the server refuses.

With SCRIVLANE_APP_SCREENSHOTS naming a folder, the chromium cases
"open; ..." and "... keeps theirs" save app.png and app-conflict.png there
(the README's pictures are made so).

Native only, as test_app_server.py.
"""
import fcntl
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case  # noqa: E402
import firefox  # noqa: E402
from test_app_server import Served  # noqa: E402
from test_session import DOC, NAME, Log, version  # noqa: E402
from test_app import (  # noqa: E402
    App, GATES, MINE, AGENTS, AGENTS_ONLY, BOTH, OUTSIDE, MINE_AND_SOUTH, message, refusal,
    both_on_disk, agent_save_shows_in_the_app, save_right_after_an_agent_save,
    save_after_seeing_the_merge, opened_before_the_first_relay, changed_by_another_program,
    reload_then_undo, race, undo_keeps_the_agents_change, overlap, line_breaks_rewritten_meanwhile)

SERVER_GATES = "if (!window.__disk) {" + GATES + r"""
(() => {
  // The app's requests for a document, through the barriers: 'read' before
  // a GET leaves the page, 'snapshot' once the server's answer is in (the
  // file was read); 'send' before a save's PUT leaves, 'answer' once the
  // server answered it (the file is written, or the save refused). When the
  // app has its answer, __disk.writes counts the saves written and
  // __disk.written holds the last one's text; __disk.refused counts the
  // saves refused as stale (409).
  const gate = __disk.gate;
  const fetch = window.fetch;
  Object.assign(__disk, { writes: 0, refused: 0, written: null });
  window.fetch = async function (input, opts = {}) {
    if (!/^\/api\/document\/\d+$/.test(String(input))) return fetch.call(this, input, opts);
    const put = opts.method === 'PUT';
    await gate(put ? 'send' : 'read');
    const r = await fetch.call(this, input, opts);
    const body = await r.arrayBuffer();
    await gate(put ? 'answer' : 'snapshot');
    if (put && r.status === 200) {
      __disk.writes++;
      __disk.written = new TextDecoder('utf-8', { ignoreBOM: true }).decode(opts.body);
    }
    if (put && r.status === 409) __disk.refused++;
    return new Response(body, { status: r.status, statusText: r.statusText, headers: r.headers });
  };
})();
}"""


class ServedApp(App):
    """test_app.py's App for the app that `scrivlane app` serves: the
    agent's commands as there, the person in `srv`'s browser."""

    def __init__(self, s, srv, data=DOC, name=NAME):
        self.s = s
        self.srv = srv
        self.name = name
        self.headed = False
        self.granted = True
        self.wait = 30
        self.env = {}          # the relay's own allowed origin is the app server's
        self.log = Log(s)
        self.doc = s.arg(name)
        s.write(name, data)
        self.browser = None
        self.page = None
        self._preview = None

    def close(self):
        self.srv.close()

    def start_browser(self, extra_args=()):
        raise NotImplementedError("the served app starts through its launch page: open()")

    def open(self, relay_runs=True):
        self.srv.browse(self.srv.launch(self.doc), SERVER_GATES)
        self.browser, self.page = self.srv.browser, self.srv.page
        self.opened()
        if relay_runs:
            self.connected()

    def writes(self):
        return self.page.eval("__disk.writes")

    def gave_up(self):
        return self.page.eval("__disk.refused")

    def wait_write(self, writes):
        deadline = time.monotonic() + self.wait
        while self.writes() == writes:
            if time.monotonic() > deadline:
                self.s.fail("Ctrl+S wrote nothing; page said %r, message %r"
                            % (self.page.console(),
                               self.page.eval("document.getElementById('message').textContent")))
            time.sleep(0.05)
        written = self.page.eval("__disk.written").encode()
        if self.s.read(self.name) != written:
            self.s.fail("the file does not hold what the app wrote")
        self.log.wait("from app: human-saved %d" % len(written), self.wait)
        return written

    def screenshot(self, name):
        folder = os.environ.get("SCRIVLANE_APP_SCREENSHOTS")
        if folder and self.srv.kind == "chromium":
            self.page.screenshot(os.path.join(folder, name))

    def leftovers(self):
        """The server's temporary and lock files left beside the document."""
        return [n for n in os.listdir(os.path.dirname(self.s.path(self.name)))
                if n.endswith((".scrivlane-tmp", ".scrivlane-lock"))]


def with_served_app(body, browser="chromium", data=DOC):
    def run(s):
        if browser == "firefox" and not firefox.available():
            s.fail("firefox-esr, node or tests/browser/firefox/node_modules is missing "
                   "(npm ci in tests/browser/firefox)")
        srv = Served(s, browser)
        app = ServedApp(s, srv, data)
        try:
            body(s, app)
        except Exception as e:
            said = app.page.console() if app.page else []
            raise harness.Failure("%s: %s\n  page console: %r\n  relay log: %r\n  app log: %r"
                                  % (type(e).__name__, e, said, app.log.lines(), srv.log()))
        finally:
            app.close()
    return run


# -- The rows about the browser's writer, in the server's meaning

def write_as_a_replace_does(path, data):
    """The new bytes through a temporary and a rename, as a replace writes."""
    tmp = path + ".scrivlane-tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def a_replace_under_way_when_the_save_arrives(s, app):
    # The window a browser's writer leaves (the save's last read to the
    # file's replacement) lies, at the server, inside the document's lock,
    # which a replace holds from its second read to its rename. The test
    # holds that lock and writes the agent's change under it, as a replace
    # would, while the save arrives: the save waits for the lock, finds the
    # change, and the app merges and saves again. The agent's next replace,
    # based on its own change, is refused, showing the person's edit only.
    app.read()
    # The agent's tool keeps a snapshot of each version it made or read; here
    # the agent's change is written by the test, so the agent reads its
    # bytes elsewhere first, and its refusal below can show the change.
    s.write("agents.html", AGENTS_ONLY)
    app.read("agents.html")
    app.open()
    app.type_before(*MINE)
    path = os.path.realpath(s.path(NAME))
    lock = os.open(path + ".scrivlane-lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        writes = app.writes()
        app.press_save()
        app.page.wait("__disk.times.some(t => t[0] === 'send')", app.wait, what="the save sent")
        time.sleep(0.5)
        if s.read(NAME) != DOC or app.writes() != writes or app.gave_up():
            s.fail("the save did not wait for the lock: file %r" % s.read(NAME))
        write_as_a_replace_does(path, AGENTS_ONLY)
        # Released as a replace releases it: the file goes first.
        os.unlink(path + ".scrivlane-lock")
    finally:
        os.close(lock)
    written = app.wait_write(writes)
    if written != BOTH or app.gave_up() != 1:
        s.fail("the save wrote %r after %d refusals" % (written, app.gave_up()))
    both_on_disk(s, app)
    r = app.agent(["replace", app.doc, "--base", version(AGENTS_ONLY), "--old", "north",
                   "--new", "south"], None, 1)
    m = re.fullmatch(rb"alert: human saved \d+ bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != refusal(version(AGENTS_ONLY), AGENTS_ONLY, BOTH):
        s.fail("the agent's next replace printed %r" % r.out)
    if app.leftovers():
        s.fail("left beside the document: %r" % app.leftovers())


def reads_overtaken_by_a_change(s, app):
    # The server reads a document whole (its writers rename), so no read
    # fails as a browser's snapshot does; a read that another program's
    # write overtakes leaves the app on the bytes it got, and a save based
    # on them is refused and merged. So is a save whose bytes are on their
    # way while another program writes. No error shows, nothing is left
    # beside the document.
    v1 = app.read()
    app.open()
    app.page.eval("__disk.hold('snapshot')")
    app.replace(v1, *AGENTS)      # the notice's read holds once the server answered it
    app.page.wait("__disk.reached('snapshot')", app.wait, what="the notice's read")
    s.write(NAME, OUTSIDE)         # another program, right then
    app.page.eval("__disk.release('snapshot')")
    app.wait_editor(AGENTS_ONLY.decode())
    app.wait_idle()
    if app.page.eval(message()):
        s.fail("the app says %r" % app.page.eval(message()))
    app.type_before(*MINE)
    told = app.writes()
    app.page.eval("__disk.hold('send')")
    app.press_save()
    app.page.wait("__disk.reached('send')", app.wait, what="the save's request")
    s.write(NAME, OUTSIDE.replace(b"notebook", b"map"))
    app.page.eval("__disk.release('send')")
    written = app.wait_write(told)
    if written != MINE_AND_SOUTH.replace(b"Tuesday at", b"Wednesday at").replace(b"notebook", b"map"):
        s.fail("the save wrote %r" % written)
    app.wait_idle()
    if app.page.eval(message()) or app.gave_up() != 1:
        s.fail("message %r, saves refused %r" % (app.page.eval(message()), app.gave_up()))
    if app.leftovers():
        s.fail("left beside the document: %r" % app.leftovers())


def a_refused_save(s, app):
    # The file is gone (moved away by another program): the server refuses
    # the save, the app says why and keeps the edits; once the file is back,
    # the next save writes and takes the error away.
    app.read()
    app.open()
    app.type_before(*MINE)
    os.rename(s.path(NAME), s.path(NAME) + ".away")
    app.press_save()
    said = app.page.wait(message(), app.wait, what="the error")
    if "cannot read" not in said or s.path(NAME) not in said:
        s.fail("the refused save says %r" % said)
    app.wait_idle()
    if os.path.exists(s.path(NAME)) or not app.page.eval("scrivlane.dirty()") or app.leftovers():
        s.fail("after the refusal: editor dirty %r, left %r"
               % (app.page.eval("scrivlane.dirty()"), app.leftovers()))
    os.rename(s.path(NAME) + ".away", s.path(NAME))
    if app.save() != DOC.replace(b"boots", b"two pairs of boots"):
        s.fail("the file holds %r" % s.read(NAME))
    if app.page.eval(message()):
        s.fail("after a save that worked the app still says %r" % app.page.eval(message()))


ROWS = [
    ("lost? Ctrl+S right after the agent's save", save_right_after_an_agent_save),
    ("lost? the merge shown, then saved", save_after_seeing_the_merge),
    ("lost? opened before the first relay ran", opened_before_the_first_relay),
    ("lost? changed by another program, then saved", changed_by_another_program),
    ("lost? Reload, then Ctrl+Z and save", reload_then_undo),
    ("lost? a replace before the save reaches the server (0 ms)", race("send", gives_up=True)),
    ("lost? a replace while the save's answer is on its way (50 ms)", race("answer", refused=True)),
    ("lost? a replace after the save wrote (200 ms)", race(None)),
    ("lost? a replace under way when the save arrives: the save waits and merges; the agent is "
     "refused next", a_replace_under_way_when_the_save_arrives),
    ("lost? the file's side chosen, then Ctrl+Z and save", undo_keeps_the_agents_change("theirs")),
    ("lost? the left side chosen at save time, then Ctrl+Z and save",
     undo_keeps_the_agents_change("mine")),
    ("lost? Reload of a change not shown yet, then Ctrl+Z and save",
     undo_keeps_the_agents_change("reload")),
    ("lost? reads overtaken by a change: the save is refused and merges; no error, nothing left",
     reads_overtaken_by_a_change),
    ("lost? overlapping edits, the person keeps theirs", overlap("mine")),
    ("lost? overlapping edits, the person takes the file's", overlap("theirs")),
    ("lost? every line break rewritten by another program, then saved",
     line_breaks_rewritten_meanwhile),
    ("a save the server refuses says why and keeps the edits; the next save clears the error",
     a_refused_save),
]

ROWS = [("open; the agent's replace shows up, marked, logged, announced",
         agent_save_shows_in_the_app)] + ROWS

CASES = [Case(title, run=with_served_app(body)) for title, body in ROWS] + \
    [Case("firefox: " + title, run=with_served_app(body, "firefox")) for title, body in ROWS]

if __name__ == "__main__":
    harness.main(CASES)
