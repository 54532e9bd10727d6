#!/usr/bin/python3
"""The reference app (app/) in headless Debian chromium beside the real tool
and relay: the person's side of a session.

The test stands in for the file picker only: before the app's own script
runs, it gives the page a showOpenFilePicker whose file handle reads and
writes the real document through this test's HTTP server (GET and PUT
/disk/<name>). Everything else is the app as shipped, served from 127.0.0.1.

With SCRIVLANE_APP_SCREENSHOT set, the first case saves a screenshot there
(the README's picture is made so).

Run by CTest through harness.py: natively, or with --launcher as the Windows
executables under Wine.
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "..", "..", "app")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case, change_report  # noqa: E402
from chromium import Chromium  # noqa: E402
from serve import Server  # noqa: E402
from test_session import DOC, NAME, Log, version, now_ms  # noqa: E402

FAKE_PICKER = r"""
(() => {
  const name = %s;
  const url = '/disk/' + encodeURIComponent(name);
  const handle = {
    kind: 'file',
    name,
    async getFile() {
      const r = await fetch(url, { cache: 'no-store' });
      if (!r.ok) throw new DOMException('cannot read ' + name, 'NotReadableError');
      return new File([await r.arrayBuffer()], name, { type: 'text/html' });
    },
    async queryPermission() { return 'granted'; },
    async requestPermission() { return 'granted'; },
    async createWritable() {
      // Like the browser's own writer: nothing reaches the file before close.
      const parts = [];
      return {
        async write(data) {
          if (data && data.type !== undefined) {
            if (data.type !== 'write' || data.position !== undefined)
              throw new DOMException('only plain writes here', 'NotSupportedError');
            data = data.data;
          }
          parts.push(data instanceof Blob ? data : new Blob([data]));
        },
        async close() {
          const r = await fetch(url, { method: 'PUT', body: await new Blob(parts).arrayBuffer() });
          if (!r.ok) throw new DOMException('cannot write ' + name, 'InvalidStateError');
        },
        async abort() { parts.length = 0; },
      };
    },
  };
  window.showOpenFilePicker = async () => [handle];
})();
"""

CTRL = 2


def refusal(base, was, now):
    """What a replace against version `base` (bytes `was`) prints when the
    file holds `now`."""
    return (("refused: %s changed since version %s (now %s)\n"
             % (NAME, base, version(now))).encode()
            + change_report(was, now) + b"re-read or re-find, then retry\n")


class App:
    """One document, the app in a fresh browser, and the agent's commands."""

    def __init__(self, s, data=DOC, name=NAME):
        self.s = s
        self.name = name
        self.wait = 90 if s.mode == "wine" else 30
        self.server = Server(APP, ["index.html", "app.js", "app.css"])
        self.env = {"SCRIVLANE_ALLOWED_ORIGIN": self.server.origin}
        self.log = Log(s)
        self.doc = s.arg(name)
        s.write(name, data)
        self.server.add_disk_file(name, s.path(name))
        self.browser = None
        self.page = None

    def close(self):
        if self.browser:
            self.browser.close()
        self.server.close()

    # -- the agent
    def agent(self, args, out, code):
        return self.s.expect(args, out, code, env=self.env)

    def read(self, doc=None):
        data = self.s.read(doc or self.name)
        self.agent(["read", self.s.arg(doc or self.name)], None, 0)
        return version(data)

    def replace(self, base, old, new, code=0, doc=None):
        doc = doc or self.name
        before = self.s.read(doc)
        # In DOC the one occurrence in the body text is the last one (Tuesday
        # is also in the title and a comment).
        at = before.rindex(old.encode())
        after = before[:at] + new.encode() + before[at + len(old.encode()):]
        out = "ok version %s (app notified: OK 1)\n" % version(after) if code == 0 else None
        r = self.agent(["replace", self.s.arg(doc), "--base", base, "--old", old, "--new", new],
                       out, code)
        if code == 0 and self.s.read(doc) != after:
            self.s.fail("the file holds %r after the replace" % self.s.read(doc))
        return version(after), r

    # -- the person
    def open(self, relay_runs=True):
        self.browser = Chromium()
        self.page = self.browser.open(self.server.url(""),
                                      init_script=FAKE_PICKER % json.dumps(self.name))
        self.page.click("#open")
        self.page.wait("document.getElementById('file-name').textContent === %s"
                       % json.dumps(self.name),
                       self.wait, what="the document opening")
        if relay_runs:
            self.connected()

    def waiting(self):
        self.page.wait("document.getElementById('connection').dataset.state === 'waiting'",
                       self.wait, what="the app seeing no relay")

    def connected(self):
        self.page.wait("document.getElementById('connection').dataset.state === 'connected'",
                       self.wait, what="the app's relay connection")

    def editor(self):
        return self.page.eval("document.getElementById('editor').value")

    def wait_editor(self, text):
        self.page.wait("document.getElementById('editor').value === %s" % json.dumps(text),
                       self.wait, what="the editor showing %r" % text[-80:])

    def mark(self):
        return self.page.eval("(m => m && m.textContent)(document.querySelector('#backdrop mark'))")

    def banner(self):
        return self.page.eval("!document.getElementById('banner').hidden")

    def type_before(self, anchor, text):
        """Puts the caret in front of `anchor` in the editor and types."""
        index = self.editor().index(anchor)
        self.page.eval("(() => { const e = document.getElementById('editor'); e.focus();"
                       " e.setSelectionRange(%d, %d); })()" % (index, index))
        self.page.insert_text(text)

    def save(self):
        """Ctrl+S; returns the bytes the app wrote, once the file holds them."""
        writes = len(self.server.writes)
        self.page.key("s", "KeyS", 83, modifiers=CTRL)
        deadline = time.monotonic() + self.wait
        while len(self.server.writes) == writes:
            if time.monotonic() > deadline:
                self.s.fail("Ctrl+S wrote nothing; page said %r" % self.page.console())
            time.sleep(0.05)
        written = self.server.writes[-1][1]
        if self.s.read(self.name) != written:
            self.s.fail("the file does not hold what the app wrote")
        self.log.wait("from app: human-saved %d" % len(written), self.wait)
        return written


def with_app(body, data=DOC, name=NAME):
    def run(s):
        app = App(s, data, name)
        try:
            body(s, app)
        except Exception as e:
            # What the page and the relay said helps more than the traceback.
            said = app.page.console() if app.page else []
            raise harness.Failure("%s: %s\n  page console: %r\n  relay log: %r"
                                  % (type(e).__name__, e, said, app.log.lines()))
        finally:
            app.close()
    return run


def agent_save_shows_in_the_app(s, app):
    v1 = app.read()
    app.open()
    if app.editor() != DOC.decode():
        s.fail("the editor shows %r" % app.editor())
    before = now_ms()
    v2, _ = app.replace(v1, "Tuesday", "Wednesday")
    after = now_ms()
    app.wait_editor(s.read(NAME).decode())
    if app.mark() != "Wednesday":
        s.fail("the marked change is %r" % app.mark())
    if app.banner():
        s.fail("a banner came up without unsaved edits")
    entries = app.page.eval("[...document.querySelectorAll('#agent-log li')].map(li =>"
                            " [li.querySelector('code').textContent,"
                            "  Date.parse(li.querySelector('time').dateTime)])")
    if len(entries) != 1 or entries[0][0] != v2 or \
            not before - 2000 <= entries[0][1] <= after + 2000:
        s.fail("the agent's log shows %r" % entries)
    if app.page.eval("document.getElementById('preview').srcdoc") != app.editor():
        s.fail("the preview does not show the document")
    shot = os.environ.get("SCRIVLANE_APP_SCREENSHOT")
    if shot:
        app.page.screenshot(shot)


def person_saves_exactly_the_editor(s, app):
    v1 = app.read()
    app.open()
    app.type_before("boots", "two pairs of ")
    app.page.wait("document.getElementById('preview').srcdoc.includes('two pairs of boots')",
                  app.wait, what="the preview following the typing")
    written = app.save()
    person = DOC.replace(b"boots", b"two pairs of boots")
    if written != person or written != app.editor().encode():
        s.fail("the app wrote %r" % written)
    saved_line = app.page.eval("document.getElementById('save-state').textContent")
    if not saved_line.startswith("saved %d bytes" % len(person)):
        s.fail("the app says %r" % saved_line)
    r = app.agent(["replace", app.doc, "--base", v1, "--old", "boots", "--new", "wellingtons"],
                  None, 1)
    m = re.fullmatch(rb"alert: human saved %d bytes at \d\d:\d\d:\d\d\n(.*)" % len(person),
                     r.out, re.S)
    if not m or m.group(1) != refusal(v1, DOC, person):
        s.fail("the refused replace printed %r" % r.out)
    # After re-reading, the agent's replace reaches the saved app, marked.
    v2 = app.read()
    app.replace(v2, "boots", "wellingtons")
    app.wait_editor(s.read(NAME).decode())
    if app.mark() != "wellingtons" or app.banner():
        s.fail("mark %r, banner %r" % (app.mark(), app.banner()))


def unsaved_edits_survive_an_agent_save(s, app):
    v1 = app.read()
    app.open()
    app.type_before("boots", "two pairs of ")
    mine = app.editor()
    v2, _ = app.replace(v1, "Tuesday", "Wednesday")
    agents = s.read(NAME)
    app.page.wait("!document.getElementById('banner').hidden", app.wait, what="the banner")
    if app.editor() != mine:
        s.fail("the person's unsaved text was touched: %r" % app.editor())
    if "(unsaved)" not in app.page.eval("document.title"):
        s.fail("the title does not show unsaved edits")
    # Keep: the next save overwrites the agent's version, which the agent sees.
    app.page.click("#banner-keep")
    app.page.wait("document.getElementById('banner').hidden", app.wait)
    if app.editor() != mine:
        s.fail("keeping the edits changed them")
    written = app.save()
    if written != mine.encode():
        s.fail("the app wrote %r" % written)
    r = app.agent(["replace", app.doc, "--base", v2, "--old", "north", "--new", "south"], None, 1)
    m = re.fullmatch(rb"alert: human saved \d+ bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != refusal(v2, agents, written):
        s.fail("the refused replace printed %r" % r.out)
    # Reload: the person gives up a new edit and takes the agent's version.
    v3 = app.read()
    app.type_before("Bring", "Please ")
    app.replace(v3, "north", "south")
    app.page.wait("!document.getElementById('banner').hidden", app.wait, what="the banner")
    app.page.click("#banner-reload")
    app.wait_editor(s.read(NAME).decode())
    if app.mark() != "south" or app.banner():
        s.fail("after reload: mark %r, banner %r" % (app.mark(), app.banner()))
    if "(unsaved)" in app.page.eval("document.title"):
        s.fail("the title still shows unsaved edits")


def app_reconnects_to_a_new_relay(s, app):
    # Opened before any relay runs, the app keeps trying.
    app.open(relay_runs=False)
    app.waiting()
    app.read()
    app.connected()
    app.agent(["stop-session"], "relay stopped\n", 0)
    app.waiting()
    v = app.read()   # starts a new relay
    app.connected()
    app.log.wait("app connected ", app.wait, count=2)   # one in each relay's part of the log
    app.replace(v, "Tuesday", "Wednesday")
    app.wait_editor(s.read(NAME).decode())


# 131 bytes: the tool sends the first 120, which end inside the "é".
LONG_NAME = "a" * 119 + "é" + "b" * 5 + ".html"


def only_the_open_file_is_taken_in(s, app):
    s.write("other.html", DOC)
    v_other = app.read("other.html")
    v = app.read()
    app.open()
    app.replace(v_other, "Tuesday", "Wednesday", doc="other.html")
    app.page.wait("document.querySelectorAll('#agent-log li').length === 1", app.wait,
                  what="the other file's save in the log")
    entry = app.page.eval("document.querySelector('#agent-log li').className")
    if entry != "other":
        s.fail("another file's save was taken for the open one's")
    time.sleep(0.5)
    if app.editor() != DOC.decode() or app.banner() or app.mark() is not None:
        s.fail("another file's save changed the app")
    # The open file's name arrives cut after 120 bytes and still matches.
    app.replace(v, "boots", "wellingtons")
    app.wait_editor(s.read(LONG_NAME).decode())
    if app.mark() != "wellingtons":
        s.fail("the marked change is %r" % app.mark())


def nothing_is_fetched_from_other_origins(s, app):
    # Another origin that records what reaches it stands for the world
    # outside; the document asks it for everything a page can load.
    other = Server(HERE, [])
    try:
        o = other.origin
        s.write(NAME, ("<!doctype html><html><head><title>x</title>"
                       "<link rel=stylesheet href=\"%s/site.css\">"
                       "<script src=\"%s/a.js\"></script></head>"
                       "<body><p style=\"color: green\">Inline styles stay.</p>"
                       "<img src=\"%s/a.png\"><iframe src=\"%s/frame.html\"></iframe>"
                       "<script>parent.document.title = 'ran';</script></body></html>\n"
                       % (o, o, o, o)).encode())
        app.read()
        app.open()
        app.page.wait("document.getElementById('preview').srcdoc.includes('site.css')", app.wait)
        time.sleep(2)
        if other.requests:
            s.fail("the preview fetched from another origin: %r" % other.requests)
        if app.page.eval("document.title") != "Scrivlane – " + NAME:
            s.fail("the document's script ran: title %r" % app.page.eval("document.title"))
    finally:
        other.close()


CRLF_DOC = b"\xef\xbb\xbf" + DOC.replace(b"\n", b"\r\n")


def line_breaks_and_bom_survive_a_save(s, app):
    app.read()
    app.open()
    if app.editor() != DOC.decode():
        s.fail("the editor shows %r" % app.editor())
    app.type_before("boots", "two pairs of ")
    written = app.save()
    if written != CRLF_DOC.replace(b"boots", b"two pairs of boots"):
        s.fail("the app wrote %r" % written)


CASES = [
    Case("open; the agent's replace shows up, marked", run=with_app(agent_save_shows_in_the_app)),
    Case("the person's save: the file holds the editor's bytes; the agent is refused",
         run=with_app(person_saves_exactly_the_editor)),
    Case("unsaved edits when the agent saves: banner, keep, reload",
         run=with_app(unsaved_edits_survive_an_agent_save)),
    Case("no relay yet, then the relay stops and starts again: the app reconnects",
         run=with_app(app_reconnects_to_a_new_relay)),
    Case("only the open file's saves are taken in, by its name cut as the tool sends it",
         run=with_app(only_the_open_file_is_taken_in, DOC, LONG_NAME)),
    Case("the preview runs no script and fetches nothing from other origins",
         run=with_app(nothing_is_fetched_from_other_origins)),
    Case("CR LF line breaks and a byte order mark survive a save",
         run=with_app(line_breaks_and_bom_survive_a_save, CRLF_DOC)),
]

if __name__ == "__main__":
    harness.main(CASES)
