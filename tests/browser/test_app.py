#!/usr/bin/python3
"""The reference app (app/) in headless Debian chromium beside the real tool
and relay: the person's side of a session.

The test stands in for the file picker only: before the app's own script
runs, it gives the page a showOpenFilePicker whose file handle reads and
writes the real document through this test's HTTP server (GET and PUT
/disk/<name>), with barriers that hold a save at one of its reads or writes
while the agent's replace lands. Everything else is the app as shipped (its
bundle built by tools/app.sh --build), served from 127.0.0.1; the page's
`scrivlane` object gives the test the editor's text, marks and conflict.

The rows of the loss table (the cases "lost? ...") and the App's methods
that they use are shared with test_app_server_loss.py, which runs them
against the app as `scrivlane app` serves it (and makes the README's
pictures there).

Run by CTest through harness.py: natively, or with --launcher as the Windows
executables under Wine.
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "..", "..", "app")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case, change_report  # noqa: E402
from chromium import Chromium  # noqa: E402
from serve import Server  # noqa: E402
from test_session import DOC, NAME, Log, version, now_ms  # noqa: E402

GATES = r"""
(() => {
  // Barriers: __disk.hold(point) makes the next pass through that point
  // ('read': getFile, 'snapshot': just after getFile took its snapshot,
  // 'write': a writer's write, 'close': a writer's close) wait until
  // __disk.release(point); __disk.reached(point) says it waits.
  // __disk.fail('write') makes the next write fail. __disk.times lists
  // [point, performance.now()] of every pass.
  const holds = {};
  const fails = {};
  window.__disk = {
    times: [],
    hold(point) {
      let release;
      const released = new Promise((r) => { release = r; });
      holds[point] = { reached: false, released, release };
    },
    reached: (point) => !!(holds[point] && holds[point].reached),
    release(point) { if (holds[point]) holds[point].release(); },
    fail(point) { fails[point] = true; },
    async gate(point) {
      __disk.times.push([point, performance.now()]);
      if (fails[point]) {
        delete fails[point];
        throw new DOMException('the test made this ' + point + ' fail', 'InvalidStateError');
      }
      const h = holds[point];
      if (!h || h.reached) return;
      h.reached = true;
      await h.released;
      delete holds[point];
    },
  };
})();
"""

# The browser's own handles (a file dropped on the page) and writers, with
# the barriers; saving asks for permission, which the test gives at the
# browser's prompt (__disk.asking says that it is up).
REAL_FILES = GATES + r"""
(() => {
  const gate = __disk.gate;
  const H = FileSystemFileHandle.prototype;
  const getFile = H.getFile;
  H.getFile = async function () {
    await gate('read');
    const f = await getFile.call(this);
    await gate('snapshot');
    return f;
  };
  const requestPermission = FileSystemHandle.prototype.requestPermission;
  FileSystemHandle.prototype.requestPermission = async function (d) {
    __disk.asking = true;
    try { return await requestPermission.call(this, d); } finally { __disk.asking = false; }
  };
  const W = FileSystemWritableFileStream.prototype;
  const write = W.write;
  W.write = async function (data) { await gate('write'); return write.call(this, data); };
  const close = W.close;
  W.close = async function () { await gate('close'); return close.call(this); };
  const abort = W.abort;
  W.abort = async function (r) { __disk.aborted = (__disk.aborted || 0) + 1; return abort.call(this, r); };
})();
"""

FAKE_PICKER = GATES + r"""
(() => {
  const name = %s;
  const url = '/disk/' + encodeURIComponent(name);
  const gate = __disk.gate;
  const handle = {
    kind: 'file',
    name,
    async getFile() {
      await gate('read');
      const r = await fetch(url, { cache: 'no-store' });
      if (!r.ok) throw new DOMException('cannot read ' + name, 'NotReadableError');
      const f = new File([await r.arrayBuffer()], name, { type: 'text/html' });
      await gate('snapshot');
      return f;
    },
    async queryPermission() { return 'granted'; },
    async requestPermission() { return 'granted'; },
    async createWritable() {
      // Like the browser's own writer: nothing reaches the file before close.
      const parts = [];
      return {
        async write(data) {
          await gate('write');
          if (data && data.type !== undefined) {
            if (data.type !== 'write' || data.position !== undefined)
              throw new DOMException('only plain writes here', 'NotSupportedError');
            data = data.data;
          }
          parts.push(data instanceof Blob ? data : new Blob([data]));
        },
        async close() {
          await gate('close');
          const r = await fetch(url, { method: 'PUT', body: await new Blob(parts).arrayBuffer() });
          if (!r.ok) throw new DOMException('cannot write ' + name, 'InvalidStateError');
          __disk.times.push(['closed', performance.now()]);
        },
        async abort() { parts.length = 0; window.__disk.aborted = (window.__disk.aborted || 0) + 1; },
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


APP_FILES = ["index.html", "dist/app.bundle.js", "app.css", "preview.html", "dist/preview.bundle.js"]
TAB, ENTER = ("Tab", "Tab", 9), ("Enter", "Enter", 13)


class App:
    """One document, the app in a fresh browser, and the agent's commands.
    Headed: a browser with windows on Xvfb that opens the real file dropped
    on the page and asks for permission to save it, as it asks a person."""

    def __init__(self, s, data=DOC, name=NAME, headed=False):
        self.s = s
        self.name = name
        self.headed = headed
        self.granted = False      # headed: write permission given at the prompt
        self.wait = 90 if s.mode == "wine" else 30
        if not os.path.exists(os.path.join(APP, "dist", "app.bundle.js")):
            s.fail("app/dist/app.bundle.js is missing: run tools/app.sh --build")
        self.server = Server(APP, APP_FILES)
        self.env = {"SCRIVLANE_ALLOWED_ORIGIN": self.server.origin}
        self.log = Log(s)
        self.doc = s.arg(name)
        s.write(name, data)
        self.server.add_disk_file(name, s.path(name))
        self.browser = None
        self.page = None
        self._preview = None
        self.answered = 0         # the page's dialogs answered so far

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
    def start_browser(self, extra_args=()):
        self.browser = Chromium(extra_args=extra_args, headed=self.headed)
        self.answered = 0
        self.page = self.browser.open(self.server.url(""), init_script=REAL_FILES if self.headed
                                      else FAKE_PICKER % json.dumps(self.name))
        if self.headed:
            self.page.call("Page.enable")

    def open(self, relay_runs=True):
        if not self.browser:
            self.start_browser()
        if self.headed:
            self.drop(self.name, "header")
        else:
            self.page.click("#open")
        self.opened()
        if relay_runs:
            self.connected()

    def opened(self):
        self.page.wait("document.getElementById('file-name').textContent === %s"
                       % json.dumps(self.name), self.wait, what="the document opening")

    def waiting(self):
        self.page.wait("document.getElementById('connection').dataset.state === 'waiting'",
                       self.wait, what="the app seeing no relay")

    def connected(self):
        self.page.wait("document.getElementById('connection').dataset.state === 'connected'",
                       self.wait, what="the app's relay connection")

    def drop(self, name, selector):
        """Drags the real file `name` from the desktop onto the middle of
        the element and drops it there. As a person's drag, it goes on over
        the spot until the app's page sees it there (over the preview, once
        the app has covered it). A browser tells the page or frame that comes
        under the pointer that the drag entered it; the protocol's drag
        events go to whatever is at the point and say nothing of the kind,
        so each move here enters too."""
        x, y = self.page.eval("(r => [r.x + r.width / 2, r.y + r.height / 2])"
                              "(document.querySelector(%s).getBoundingClientRect())" % json.dumps(selector))
        data = {"items": [], "files": [self.s.path(name)], "dragOperationsMask": 1}
        self.page.eval("window.__dragSeen === undefined && addEventListener('dragover',"
                       " () => { window.__dragSeen = true; }, true); window.__dragSeen = false")
        deadline = time.monotonic() + self.wait
        while True:
            for kind in ("dragEnter", "dragOver"):
                self.page.call("Input.dispatchDragEvent", {"type": kind, "x": x, "y": y, "data": data})
            if self.page.eval("__dragSeen"):
                break
            if time.monotonic() > deadline:
                self.s.fail("the drag over %s never reached the app's page" % selector)
            time.sleep(0.05)
        self.page.call("Input.dispatchDragEvent", {"type": "drop", "x": x, "y": y, "data": data})

    def dialog(self, accept):
        """Answers the page's next confirm(), which may be up already."""
        opened = lambda: self.browser.events("Page.javascriptDialogOpening", self.page.session)
        deadline = time.monotonic() + self.wait
        while len(opened()) <= self.answered:
            if time.monotonic() > deadline:
                self.s.fail("the app asked nothing")
            time.sleep(0.05)
        message = opened()[self.answered]["message"]
        self.answered += 1
        self.page.call("Page.handleJavaScriptDialog", {"accept": accept})
        return message

    def editor(self):
        return self.page.eval("scrivlane.text()")

    def wait_editor(self, text):
        self.page.wait("scrivlane.text() === %s" % json.dumps(text),
                       self.wait, what="the editor showing %r" % text[-80:])

    def wait_idle(self):
        self.page.eval("scrivlane.idle()")

    def mark(self):
        """The text of the agent's marked insertions, joined."""
        return self.page.eval("scrivlane.marks().filter(m => m.kind === 'inserted')"
                              ".map(m => m.text).join('|') || null")

    def log_change(self):
        return self.page.eval("(li => li && li.querySelector('.change').textContent)"
                              "(document.querySelector('#agent-log li'))")

    def conflict(self):
        return self.page.eval("scrivlane.conflict()")

    def wait_conflict(self):
        return self.page.wait("scrivlane.conflict()", self.wait, what="the conflict view")

    def caret(self, index, head=None):
        """Selects from `index` to `head` of the text (as the file holds it)."""
        self.page.eval("(() => { scrivlane.view.focus(); scrivlane.view.dispatch({ selection:"
                       " { anchor: scrivlane.posOf(%d), head: scrivlane.posOf(%d) } }); })()"
                       % (index, index if head is None else head))

    def type_before(self, anchor, text):
        """Puts the caret in front of the last `anchor` in the editor and types."""
        self.caret(self.editor().rindex(anchor))
        self.page.insert_text(text)
        self.page.wait("scrivlane.text().includes(%s)" % json.dumps(text), self.wait,
                       what="the typing reaching the editor")

    def retype(self, old, new):
        """Selects the last `old` in the editor and types `new` over it."""
        at = self.editor().rindex(old)
        self.caret(at, at + len(old))
        self.page.insert_text(new)
        self.page.wait("scrivlane.text().includes(%s)" % json.dumps(new), self.wait)

    def preview(self):
        """The preview frame, through its own DevTools target: it runs in
        another process than the app's page, whose scripts cannot reach
        into it (an opaque origin)."""
        if not self._preview or self._preview[0] is not self.page:
            self._preview = (self.page, self.page.frame("/preview.html", self.wait))
        return self._preview[1]

    def wait_preview(self, text):
        """Until the preview's body text holds `text`."""
        self.preview().wait("!!(document.body && document.body.textContent.includes(%s))" % json.dumps(text),
                            self.wait, what="the preview showing %r" % text)

    def press_save(self):
        self.page.key("s", "KeyS", 83, modifiers=CTRL)
        if self.headed and not self.granted:
            self.wait_real_write_prompt()

    def saves_told(self):
        return sum(1 for l in self.log.lines() if l.startswith("from app: human-saved "))

    def wait_write(self, writes):
        if self.headed:
            return self.wait_real_write(writes)
        deadline = time.monotonic() + self.wait
        while len(self.server.writes) == writes:
            if time.monotonic() > deadline:
                self.s.fail("Ctrl+S wrote nothing; page said %r, message %r"
                            % (self.page.console(),
                               self.page.eval("document.getElementById('message').textContent")))
            time.sleep(0.05)
        written = self.server.writes[-1][1]
        if self.s.read(self.name) != written:
            self.s.fail("the file does not hold what the app wrote")
        self.log.wait("from app: human-saved %d" % len(written), self.wait)
        return written

    def wait_real_write(self, told):
        """Until the app told the relay of one more save than `told`,
        giving write permission at the browser's prompt when it asks."""
        deadline = time.monotonic() + self.wait
        while self.saves_told() == told:
            if self.page.eval("!!__disk.asking"):
                time.sleep(0.5)   # the prompt's bubble takes its time to show
                # The prompt's focus starts on Cancel; Save changes is next.
                self.browser.keys("Tab", "Return")
                self.page.wait("!__disk.asking", 10, what="the permission prompt answered")
            if time.monotonic() > deadline:
                self.s.fail("Ctrl+S wrote nothing; page said %r, message %r"
                            % (self.page.console(),
                               self.page.eval("document.getElementById('message').textContent")))
            time.sleep(0.05)
        written = self.s.read(self.name)
        saved = [l for l in self.log.lines() if l.startswith("from app: human-saved ")][-1]
        if saved != "from app: human-saved %d" % len(written):
            self.s.fail("the app said %r; the file holds %d bytes" % (saved, len(written)))
        return written

    def wait_real_write_prompt(self):
        """Gives write permission at the browser's prompt once it is up."""
        self.page.wait("__disk.asking", self.wait, what="the permission prompt")
        time.sleep(0.5)
        self.browser.keys("Tab", "Return")
        self.page.wait("!__disk.asking", 10, what="the permission prompt answered")
        self.granted = True

    def writes(self):
        """The saves written so far."""
        return self.saves_told() if self.headed else len(self.server.writes)

    def gave_up(self):
        """The writes a save gave up on, having found the file changed."""
        return self.page.eval("__disk.aborted || 0")

    def screenshot(self, name):
        """The README's pictures show the app as `scrivlane app` serves it:
        made by test_app_server_loss.py, not here."""

    def swap_files(self):
        """The browser's temporary files left beside the document."""
        return [n for n in os.listdir(os.path.dirname(self.s.path(self.name))) if n.endswith(".crswap")]

    def save(self):
        """Ctrl+S; returns the bytes the app wrote, once the file holds them."""
        writes = self.writes()
        self.press_save()
        return self.wait_write(writes)


def with_app(body, data=DOC, name=NAME, headed=False):
    def run(s):
        app = App(s, data, name, headed)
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
    entries = app.page.eval("[...document.querySelectorAll('#agent-log li')].map(li =>"
                            " [li.querySelector('code').textContent,"
                            "  Date.parse(li.querySelector('time').dateTime),"
                            "  li.querySelector('.change').textContent])")
    stamp = app.page.eval("document.querySelector('#agent-log li time').textContent")
    if not re.fullmatch(r"\d\d:\d\d:\d\d", stamp):
        s.fail("the log's time reads %r, not as the agent's tool shows it" % stamp)
    if len(entries) != 1 or entries[0][0] != v2 or entries[0][2] != "“Tuesday” → “Wednesday”" or \
            not before - 2000 <= entries[0][1] <= after + 2000:
        s.fail("the agent's log shows %r" % entries)
    if "Tuesday” → “Wednesday" not in app.page.eval("document.getElementById('announce').textContent"):
        s.fail("the change was not announced")
    # The mark shows in the preview too, and stays until dismissed.
    app.preview().wait("(m => m && m.textContent)(document.querySelector('mark[data-scrivlane-agent]'))"
                       " === 'Wednesday'", app.wait, what="the change marked in the preview")
    app.screenshot("app.png")
    app.page.click("#dismiss-marks")
    if app.mark() is not None or not app.page.eval("document.getElementById('dismiss-marks').hidden"):
        s.fail("dismissing left the mark %r" % app.mark())


def person_saves_exactly_the_editor(s, app):
    v1 = app.read()
    app.open()
    app.type_before("boots", "two pairs of ")
    app.wait_preview("two pairs of boots")
    written = app.save()
    person = DOC.replace(b"boots", b"two pairs of boots")
    if written != person or written != app.editor().encode():
        s.fail("the app wrote %r" % written)
    saved_line = app.page.eval("document.getElementById('save-state').textContent")
    if not re.fullmatch(r"saved %d bytes at \d\d:\d\d:\d\d" % len(person), saved_line):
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
    if app.mark() != "wellingtons":
        s.fail("the marked change is %r" % app.mark())
    print("last save: %.2f ms from the last read to the file's replacement"
          % app.page.eval("scrivlane.lastSaveWindowMs()"))


# -- Can a change be lost? Each row: the person's edit and the agent's change
# meet in one way; afterwards the file holds both, or the person was asked
# (the conflict view) and the file holds what the person chose.

MINE = ("boots", "two pairs of ")               # the person's edit: typed before "boots"
AGENTS = ("Tuesday", "Wednesday")                # the agent's replace


def agents(data):
    """`data` with the agent's replace made (on the body's, last, Tuesday)."""
    at = data.rindex(b"Tuesday")
    return data[:at] + b"Wednesday" + data[at + len(b"Tuesday"):]


AGENTS_ONLY = agents(DOC)
BOTH = agents(DOC.replace(b"boots", b"two pairs of boots"))


def both_on_disk(s, app):
    if s.read(NAME) != BOTH:
        s.fail("the file holds %r" % s.read(NAME))
    if app.page.eval("scrivlane.dirty()"):
        s.fail("the app still shows unsaved edits")


def save_right_after_an_agent_save(s, app):
    # Ctrl+S pressed before the app has taken in the agent's change.
    v1 = app.read()
    app.open()
    app.type_before(*MINE)
    app.replace(v1, *AGENTS)
    app.save()
    both_on_disk(s, app)


def save_after_seeing_the_merge(s, app):
    # The agent's change is merged into the unsaved edits at once and shown;
    # saving then writes both (where "Keep" used to write over it).
    v1 = app.read()
    app.open()
    app.type_before(*MINE)
    app.replace(v1, *AGENTS)
    app.wait_editor(BOTH.decode())
    if app.mark() != "Wednesday" or app.log_change() != "“Tuesday” → “Wednesday”":
        s.fail("the merged change: mark %r, log %r" % (app.mark(), app.log_change()))
    app.save()
    both_on_disk(s, app)


def opened_before_the_first_relay(s, app):
    # The app opened the file while no relay ran; the file changed meanwhile,
    # unannounced. The first connection makes the app look.
    app.open(relay_runs=False)
    app.waiting()
    s.write(NAME, AGENTS_ONLY)
    app.read()        # starts the relay
    app.connected()
    app.wait_editor(s.read(NAME).decode())
    app.type_before(*MINE)
    app.save()
    both_on_disk(s, app)


def changed_by_another_program(s, app):
    # No notice at all: the save's own read finds the change and merges it.
    app.read()
    app.open()
    app.type_before(*MINE)
    s.write(NAME, AGENTS_ONLY)
    app.save()
    both_on_disk(s, app)
    if app.mark() != "Wednesday":
        s.fail("the merged change is not marked: %r" % app.mark())


def reload_then_undo(s, app):
    v1 = app.read()
    app.open()
    app.type_before(*MINE)
    app.replace(v1, *AGENTS)
    app.wait_editor(BOTH.decode())
    app.page.click("#reload")
    app.wait_editor(s.read(NAME).decode())
    app.page.eval("scrivlane.view.focus()")
    app.page.key("z", "KeyZ", 90, modifiers=CTRL)
    app.wait_editor(BOTH.decode())
    app.save()
    both_on_disk(s, app)


# Another program's change of two places at once: one that the person's
# edits leave alone (north), one that they overlap (Tuesday, which the person
# retypes as Monday).
OUTSIDE = agents(DOC).replace(b"north", b"south")
MINE_AND_SOUTH = DOC.replace(b"boots", b"two pairs of boots").replace(b"north", b"south")
KEPT = agents(MINE_AND_SOUTH).replace(b"Wednesday", b"Monday")


def undo_keeps_the_agents_change(step):
    """Ctrl+Z after a step that moved the editor's base to the file (a
    choice in the conflict view, or Reload) takes back the person's step;
    the save after it still holds the change on disk that the person did
    not edit."""
    def body(s, app):
        app.read()
        app.open()
        app.type_before(*MINE)
        if step == "reload":
            s.write(NAME, agents(DOC).replace(b"Wednesday", b"Tuesday").replace(b"north", b"south"))
            app.page.click("#reload")
            app.wait_editor(s.read(NAME).decode())
            want = MINE_AND_SOUTH
        else:
            app.retype("Tuesday", "Monday")
            s.write(NAME, OUTSIDE)
            app.press_save()     # the save's read finds the change and asks
            app.wait_conflict()
            app.page.click("#conflict-mine" if step == "mine" else "#conflict-theirs")
            app.page.wait("!scrivlane.conflict()", app.wait)
            app.wait_idle()
            want = KEPT
        app.page.eval("scrivlane.view.focus()")
        app.page.key("z", "KeyZ", 90, modifiers=CTRL)
        app.page.wait("scrivlane.text().includes('two pairs of')", app.wait)
        app.wait_editor(want.decode())
        if app.save() != want:
            s.fail("the save wrote %r" % s.read(NAME))
        # A second undo takes back the person's own typing, still not the
        # agent's change.
        app.page.key("z", "KeyZ", 90, modifiers=CTRL)
        app.page.wait("scrivlane.text() !== %s" % json.dumps(want.decode()), app.wait)
        if "south" not in app.editor():
            s.fail("undo took back the change on disk: %r" % app.editor())
    return body


def fonts_lacking(text):
    """The characters of `text` that no installed font has (fontconfig)."""
    return [c for c in set(text) if not subprocess.run(
        ["fc-list", ":charset=%x" % ord(c), "family"], capture_output=True, text=True).stdout.strip()]


LONG_DOC = DOC.replace(b"<h1>", b"".join(b"<p>Line %d.</p>\n" % i for i in range(30)) + b"<h1>")


def save_while_choosing(s, app):
    # Saving and reloading cannot be done while the person chooses: the
    # buttons say so by being disabled, Ctrl+S says what to do first. The
    # unchanged lines folded away are marked with characters the fonts have.
    AGENTS_ONLY = agents(s.read(NAME))
    v1 = app.read()
    app.open()
    app.retype("Tuesday", "Monday")
    app.replace(v1, *AGENTS)
    app.wait_conflict()
    disabled = "[document.getElementById('save').disabled, document.getElementById('reload').disabled]"
    if app.page.eval(disabled) != [True, True]:
        s.fail("Save and Reload while choosing: disabled %r" % app.page.eval(disabled))
    writes = app.writes()
    app.page.key("s", "KeyS", 83, modifiers=CTRL)
    said = app.page.wait("(m => !m.hidden && m.textContent)(document.getElementById('message'))",
                         app.wait, what="a message")
    if "Choose what to keep first" not in said or "Use the left side" not in said:
        s.fail("Ctrl+S while choosing says %r" % said)
    time.sleep(0.5)
    if app.writes() != writes or s.read(NAME) != AGENTS_ONLY:
        s.fail("Ctrl+S while choosing wrote the file")
    marks = app.page.eval("(e => e && [getComputedStyle(e, '::before').content, getComputedStyle(e, '::after')"
                          ".content])(document.querySelector('#conflict-view .cm-collapsedLines'))")
    if not marks:
        s.fail("no folded lines in the conflict view")
    lacking = fonts_lacking("".join(m.strip('"') for m in marks))
    if lacking:
        s.fail("the folded lines are marked with %r, which no installed font has" % lacking)
    app.page.click("#conflict-theirs")
    app.page.wait("!scrivlane.conflict()", app.wait)
    if app.page.eval(disabled) != [False, False] or \
            not app.page.eval("document.getElementById('message').hidden"):
        s.fail("after the choice: disabled %r, message %r"
               % (app.page.eval(disabled), app.page.eval("document.getElementById('message').textContent")))
    if app.save() != AGENTS_ONLY:
        s.fail("the file holds %r" % s.read(NAME))


def dropped_file_opens(s, app):
    # A second file dropped on the editor, with edits unsaved: the app asks,
    # and Cancel leaves the editor as it was; OK opens the file. Its text is
    # never pasted in.
    other = DOC.replace(b"Field notes", b"Second file")
    s.write("da.html", other)
    app.read()
    app.open()
    app.type_before(*MINE)
    mine = app.editor()
    app.drop("da.html", ".cm-content")
    asked = app.dialog(False)
    if asked != "Discard your unsaved edits to %s?" % NAME:
        s.fail("the app asked %r" % asked)
    time.sleep(0.5)
    if app.editor() != mine:
        s.fail("the drop changed the editor: %r" % app.editor())
    app.drop("da.html", ".cm-content")
    app.dialog(True)
    app.page.wait("document.getElementById('file-name').textContent === 'da.html'", app.wait,
                  what="the dropped file opening")
    if app.editor() != other.decode():
        s.fail("the editor shows %r" % app.editor())
    # Dropped on the preview, too.
    app.wait_preview("Second file")
    app.drop(NAME, "#preview")
    app.page.wait("document.getElementById('file-name').textContent === %s" % json.dumps(NAME),
                  app.wait, what="the file dropped on the preview opening")
    if not app.page.eval("document.getElementById('preview-drop').hidden"):
        s.fail("the preview is still covered after the drop")
    if app.editor() != DOC.decode():
        s.fail("the editor shows %r" % app.editor())


def message():
    return "(m => m.hidden ? '' : m.textContent)(document.getElementById('message'))"


def reads_that_race_a_change(s, app):
    # The browser's File is a snapshot that cannot be read once the file
    # changed after getFile(). Such a read is made again, at a notice and
    # as a save's last read, and no error shows; a writer given up leaves
    # no temporary file.
    v1 = app.read()
    app.open()
    app.page.eval("__disk.hold('snapshot')")
    v2, _ = app.replace(v1, *AGENTS)      # the notice's read holds after its snapshot
    app.page.wait("__disk.reached('snapshot')", app.wait, what="the notice's read")
    s.write(NAME, OUTSIDE)                 # another program, right then
    app.page.eval("__disk.release('snapshot')")
    app.wait_editor(OUTSIDE.decode())
    if app.page.eval(message()):
        s.fail("the app says %r" % app.page.eval(message()))
    app.type_before(*MINE)
    told = app.writes()
    app.page.eval("__disk.hold('write')")
    app.press_save()
    app.page.wait("__disk.reached('write')", app.wait, what="the save's write")
    app.page.eval("__disk.hold('snapshot'); __disk.release('write')")
    app.page.wait("__disk.reached('snapshot')", app.wait, what="the save's last read")
    s.write(NAME, OUTSIDE.replace(b"notebook", b"map"))
    app.page.eval("__disk.release('snapshot')")
    written = app.wait_write(told)
    if written != MINE_AND_SOUTH.replace(b"Tuesday at", b"Wednesday at").replace(b"notebook", b"map"):
        s.fail("the save wrote %r" % written)
    app.wait_idle()
    if app.page.eval(message()) or not app.page.eval("__disk.aborted"):
        s.fail("message %r, writers aborted %r" % (app.page.eval(message()), app.page.eval("__disk.aborted")))
    if app.swap_files():
        s.fail("temporary files left: %r" % app.swap_files())


def a_failed_write(s, app):
    # A write that fails is aborted (no temporary file stays) and says so;
    # the next save that works takes the error away.
    app.read()
    app.open()
    app.type_before(*MINE)
    app.page.eval("__disk.fail('write')")
    app.press_save()
    said = app.page.wait(message(), app.wait, what="the error")
    if not said.startswith("Error: the test made this write fail"):
        s.fail("the failed write says %r" % said)
    app.wait_idle()
    if s.read(NAME) != DOC or app.swap_files():
        s.fail("file %r, temporary files %r" % (s.read(NAME), app.swap_files()))
    app.save()
    if app.page.eval(message()):
        s.fail("after a save that worked the app still says %r" % app.page.eval(message()))
    line = app.page.eval("document.getElementById('save-state').textContent")
    if not re.fullmatch(r"saved %d bytes at \d\d:\d\d:\d\d" % len(s.read(NAME)), line):
        s.fail("the save says %r" % line)


def nothing_runs_in_the_save_window(s, app):
    # A save that merged first: the preview of the merged text waits until
    # the write is done (it renders in its own process, but the app's page
    # would still take the text and send it between the save's last read
    # and its write).
    big = DOC.replace(b"<h1>", b"".join(b"<p>Line %d of the log, with some words in it.</p>\n" % i
                                        for i in range(40000)) + b"<h1>")
    s.write(NAME, big)
    app.read()
    app.open()
    app.type_before(*MINE)
    app.wait_preview("two pairs of boots")
    s.write(NAME, agents(big))
    app.save()
    app.wait_preview("Wednesday")
    # Both pages' times, in ms since the epoch.
    origin = app.page.eval("performance.timeOrigin")
    times = app.page.eval("__disk.times")
    closed = origin + [t for p, t in times if p == "closed"][-1]
    last_read = origin + [t for p, t in times if p == "snapshot" and t + origin < closed][-1]
    renders = app.preview().eval("scrivlanePreview.renders")
    inside = [(a - origin, b - origin) for a, b in renders if a < closed and b > last_read]
    if inside:
        s.fail("the preview rendered between the save's last read (%.1f ms) and the write's end (%.1f ms): %r"
               % (last_read - origin, closed - origin, inside))
    print("save window: %.1f ms on %d bytes, after a merge" % (closed - last_read, len(big)))


MAIN_THREAD = r"""
(() => {
  // The page's own long tasks (over 50 ms) from now on, and its parses.
  window.__long = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) __long.push(e.duration); })
    .observe({ type: 'longtask' });
  window.__parses = 0;
  const parse = DOMParser.prototype.parseFromString;
  DOMParser.prototype.parseFromString = function (...a) { __parses++; return parse.apply(this, a); };
})()
"""


def typing_meets_a_large_render(s, app):
    # A 6 MB document, typed in while its preview renders: that takes about
    # a second of parsing, style and layout. The preview is a target of its
    # own (another process), the page parses nothing, and the page's
    # longest task stays far from the time of that render.
    para = (b"<p>The survey of the river's north bank found <em>three</em> new nesting sites "
            b"and a fallen willow near the ford; the path is passable with boots.</p>\n")
    big = DOC.replace(b"<h1>", b"".join(b'<section id="s%d"><h2>Day %d</h2>\n%s</section>\n' % (i, i, para * 8)
                                        for i in range(5000)) + b"<h1>")
    s.write(NAME, big)
    app.read()
    app.open()
    app.wait_preview("Day 4999")
    preview = app.preview()
    renders = preview.eval("scrivlanePreview.renders.length")
    at = big.index(b"<h2>Day 2500<")
    app.caret(at)
    # The editor highlights the text up to the caret in slices of 100 ms:
    # let it catch up first.
    app.page.eval(MAIN_THREAD)
    deadline = time.monotonic() + app.wait
    while True:
        n = app.page.eval("__long.length")
        time.sleep(1)
        if app.page.eval("__long.length") == n:
            break
        if time.monotonic() > deadline:
            s.fail("the page never came to rest: long tasks %r" % app.page.eval("__long"))
    app.page.eval("__long.length = 0")
    for word in ("Typed ", "while ", "it renders "):
        app.page.insert_text(word)
        time.sleep(0.4)     # past the pause after which the preview starts
    app.wait_preview("Typed while it renders Day 2500")
    preview.wait("scrivlanePreview.renders.length > %d" % renders, app.wait, what="the render's end")
    took = preview.eval("scrivlanePreview.renders.slice(%d).map(r => r[1] - r[0])" % renders)
    parses, longest = app.page.eval("[__parses, Math.max(0, ...__long)]")
    if parses:
        s.fail("the app's page parsed the document %d times" % parses)
    # A functional check, with room for a busy machine and for the editor's
    # highlighter, which catches up in slices of 100 ms that give way to
    # input; the benchmark (bench/app_keystroke.py) measures what a
    # keystroke waits.
    if longest > 250:
        s.fail("the page's thread was held %.0f ms while the preview rendered" % longest)
    print("renders of %d bytes in the preview's process: %s ms; the page's longest task: %.0f ms"
          % (len(big), ", ".join("%.0f" % t for t in took), longest))


def race(point, refused=False, gives_up=False):
    """Ctrl+S while the agent's replace lands: with the save held at
    `point` of its file access, or (None) just after it wrote. `refused`:
    the person's bytes are on disk at `point`, so the agent's replace is
    refused and made again on the file as it is; `gives_up`: the save must
    find the change and give up its first write."""
    def body(s, app):
        v1 = app.read()
        app.open()
        app.type_before(*MINE)
        if point is None:
            app.save()
            _, r = app.replace(v1, *AGENTS, code=1)     # the agent is refused ...
            v2 = app.read()
            app.replace(v2, *AGENTS)                     # ... re-reads and retries
            app.wait_editor(BOTH.decode())
        else:
            writes = app.writes()
            app.page.eval("__disk.hold(%s)" % json.dumps(point))
            app.press_save()
            app.page.wait("__disk.reached(%s)" % json.dumps(point), app.wait,
                          what="the save reaching %s" % point)
            if refused:
                app.replace(v1, *AGENTS, code=1)
                app.replace(app.read(), *AGENTS)
                app.page.eval("__disk.release(%s)" % json.dumps(point))
                app.wait_editor(BOTH.decode())
            else:
                app.replace(v1, *AGENTS)
                app.page.eval("__disk.release(%s)" % json.dumps(point))
                app.wait_write(writes)
            app.wait_idle()
            if gives_up and not app.gave_up():
                s.fail("the save did not give up its first write")
        both_on_disk(s, app)
    return body


def replace_inside_the_last_window(s, app):
    # The one window the browser's API leaves: after the save's last read,
    # before its writer replaces the file. The agent's change is written
    # over, but not silently: its next replace is refused, showing the
    # person's write as the change, and the app is told to look again.
    v1 = app.read()
    app.open()
    app.type_before(*MINE)
    writes = app.writes()
    app.page.eval("__disk.hold('close')")
    app.press_save()
    app.page.wait("__disk.reached('close')", app.wait, what="the save reaching close")
    v2, _ = app.replace(v1, *AGENTS)
    app.page.eval("__disk.release('close')")
    written = app.wait_write(writes)
    if written != DOC.replace(b"boots", b"two pairs of boots"):
        s.fail("the app wrote %r" % written)
    r = app.agent(["replace", app.doc, "--base", v2, "--old", "north", "--new", "south"], None, 1)
    m = re.fullmatch(rb"alert: human saved \d+ bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != refusal(v2, AGENTS_ONLY, written):
        s.fail("the agent's next replace printed %r" % r.out)


def overlap(choice):
    """Both change the same word: the person is asked and the file holds
    the choice, with the person's other, clean edit in either case."""
    def body(s, app):
        v1 = app.read()
        app.open()
        app.type_before(*MINE)
        app.retype("Tuesday", "Monday")
        mine = app.editor()
        app.replace(v1, *AGENTS)
        c = app.wait_conflict()
        if c["count"] != 1 or c["mine"] != mine or "Wednesday" not in c["theirs"] \
                or "two pairs of" not in c["theirs"]:
            s.fail("the conflict view shows %r" % c)
        if app.editor() != mine:
            s.fail("the person's text changed before the choice")
        if choice == "mine":
            app.screenshot("app-conflict.png")
        app.page.click("#conflict-mine" if choice == "mine" else "#conflict-theirs")
        app.page.wait("!scrivlane.conflict()", app.wait)
        app.save()
        want = mine.encode() if choice == "mine" else BOTH
        if s.read(NAME) != want:
            s.fail("the file holds %r" % s.read(NAME))
    return body


def line_breaks_rewritten_meanwhile(s, app):
    # Another program turned every line feed into CR LF: no position maps to
    # one in the person's text, so the person is asked.
    app.read()
    app.open()
    app.type_before(*MINE)
    s.write(NAME, DOC.replace(b"\n", b"\r\n"))
    writes = app.writes()
    app.press_save()
    c = app.wait_conflict()
    if app.writes() != writes or "two pairs of" not in c["mine"] or "\r\n" not in c["theirs"]:
        s.fail("writes %d, conflict view %r" % (app.writes() - writes, c))
    app.page.click("#conflict-mine")
    app.page.wait("!scrivlane.conflict()", app.wait)
    if app.save() != DOC.replace(b"boots", b"two pairs of boots"):
        s.fail("the file holds %r" % s.read(NAME))


def caret_and_undo_after_an_agent_save(s, app):
    # A long document: the person works at its end, the agent changes its start.
    long_doc = DOC.replace(b"<h1>", b"".join(b"<p>Line %d of the log.</p>\n" % i
                                             for i in range(300)) + b"<h1>")
    long_doc = long_doc.replace(b"<body>\n", b"<body>\n<p>Weather: Tuesday.</p>\n", 1)
    s.write(NAME, long_doc)
    v1 = app.read()
    app.open()
    app.type_before("boots", "two pairs of ")
    caret = app.editor().rindex("boots")
    app.caret(caret - 4, caret)   # "of " and the blank selected
    scroll = app.page.eval("scrivlane.view.scrollDOM.scrollTop")
    before = app.page.eval("scrivlane.view.state.doc.length")
    at = long_doc.index(b"Weather: Tuesday") + len(b"Weather: ")
    app.agent(["replace", app.doc, "--base", v1, "--at", str(at), "--old", "Tuesday",
               "--new", "Wednesday"], None, 0)
    app.page.wait("scrivlane.text().includes('Weather: Wednesday')", app.wait)
    sel = app.page.eval("(r => [r.anchor, r.head])(scrivlane.view.state.selection.main)")
    if sel != [caret - 4 + 2, caret + 2]:
        s.fail("the selection moved to %r, not %r" % (sel, [caret - 2, caret + 2]))
    if abs(app.page.eval("scrivlane.view.scrollDOM.scrollTop") - scroll) > 1:
        s.fail("the editor scrolled")
    if app.page.eval("scrivlane.view.state.doc.length") != before + 2:
        s.fail("the editor's text did not change by the agent's two characters")
    # Ctrl+Z undoes the person's typing, not the agent's change.
    app.page.key("z", "KeyZ", 90, modifiers=CTRL)
    app.page.wait("!scrivlane.text().includes('two pairs of')", app.wait)
    if "Weather: Wednesday" not in app.editor():
        s.fail("undo took back the agent's change")
    app.page.key("z", "KeyZ", 90, modifiers=CTRL)
    if "Weather: Wednesday" not in app.editor():
        s.fail("a second undo took back the agent's change")


def keyboard_only(s, app):
    # Open, edit, save and resolve a conflict without the mouse.
    v1 = app.read()
    app.start_browser()
    focused = "document.activeElement && document.activeElement.id"
    for _ in range(5):
        if app.page.eval(focused) == "open":
            break
        app.page.key(*TAB)
    if app.page.eval(focused) != "open":
        s.fail("Tab does not reach Open… (focus on %r)" % app.page.eval(focused))
    app.page.key(*ENTER, text="\r")
    app.opened()
    app.connected()
    if not app.page.eval("document.activeElement.classList.contains('cm-content')"):
        s.fail("the editor does not have the focus after opening")
    app.page.insert_text("<!-- mine -->")
    app.page.wait("scrivlane.text().startsWith('<!-- mine -->')", app.wait)
    app.save()
    v2 = app.read()
    # The agent and the person now change the same word.
    app.retype("Tuesday", "Monday")
    app.replace(v2, *AGENTS)
    app.wait_conflict()
    # From the left side of the conflict view, Shift+Tab reaches the choices.
    for _ in range(3):
        if app.page.eval(focused) == "conflict-theirs":
            break
        app.page.key("Tab", "Tab", 9, modifiers=8)
    if app.page.eval(focused) != "conflict-theirs":
        s.fail("Shift+Tab does not reach the choice (focus on %r)" % app.page.eval(focused))
    app.page.key(*ENTER, text="\r")
    app.page.wait("!scrivlane.conflict()", app.wait)
    app.save()
    if b"Wednesday" not in s.read(NAME) or not s.read(NAME).startswith(b"<!-- mine -->"):
        s.fail("the file holds %r" % s.read(NAME))


def app_reconnects_to_a_new_relay(s, app):
    # Opened before any relay runs, the app keeps trying.
    app.open(relay_runs=False)
    # The state and its words in one look: the next try may begin between
    # two, and "Connecting…" then stands in the line for a moment.
    app.page.wait("(e => e.dataset.state === 'waiting' && "
                  "/Not connected to the relay[\\s\\S]*Trying again in \\d+ s/.test(e.textContent))"
                  "(document.getElementById('connection'))", app.wait,
                  what="the app seeing no relay, and saying when it tries again")
    # A save while no relay runs says that the agent was not told, until
    # the relay is back.
    app.type_before(*MINE)
    writes = len(app.server.writes)
    app.press_save()
    app.page.wait("document.getElementById('save-state').textContent.includes("
                  "'(relay not connected: the agent was not told)')", app.wait, what="the note")
    if len(app.server.writes) != writes + 1:
        s.fail("the save while no relay ran wrote %r" % app.server.writes[writes:])
    app.read()
    app.connected()
    app.page.wait("/^saved \\d+ bytes at \\d\\d:\\d\\d:\\d\\d$/.test("
                  "document.getElementById('save-state').textContent)", app.wait,
                  what="the note of the relay's absence gone")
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
    if app.editor() != DOC.decode() or app.mark() is not None:
        s.fail("another file's save changed the app")
    # A file of the same name in another folder: its notice names the same
    # file, but the open file never had its version.
    s.write(os.path.join("elsewhere", LONG_NAME), DOC)
    v_elsewhere = app.read(os.path.join("elsewhere", LONG_NAME))
    app.replace(v_elsewhere, "Tuesday", "Wednesday", doc=os.path.join("elsewhere", LONG_NAME))
    app.page.wait("document.querySelectorAll('#agent-log li').length === 2", app.wait,
                  what="the same-named file's save in the log")
    app.wait_idle()
    entry = app.page.eval("(li => [li.className, li.textContent])(document.querySelector('#agent-log li'))")
    if entry[0] != "other" or "another folder" not in entry[1]:
        s.fail("the same-named file's save was logged as %r" % entry)
    # The open file's name arrives cut after 120 bytes and still matches.
    app.replace(v, "boots", "wellingtons")
    app.wait_editor(s.read(LONG_NAME).decode())
    if app.mark() != "wellingtons":
        s.fail("the marked change is %r" % app.mark())
    app.wait_idle()
    # (The app computes the tool's version of the bytes it read.)
    if app.page.eval("document.querySelector('#agent-log li').className") == "other":
        s.fail("the open file's save was logged as another's")


FAKE_FOLDER = r"""
window.showDirectoryPicker = async () => ({
  kind: 'directory',
  name: 'docs',
  async getDirectoryHandle(name) { throw new DOMException(name, 'NotFoundError'); },
  async getFileHandle(name) {
    const r = await fetch('/disk/' + encodeURIComponent(name), { cache: 'no-store' });
    if (!r.ok) throw new DOMException(name, 'NotFoundError');
    const data = await r.arrayBuffer();
    return { kind: 'file', name, getFile: async () => new File([data], name) };
  },
});
"""


def png_1x1():
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\x80")) + chunk(b"IEND", b""))


PNG_1X1 = png_1x1()

HINT_HOSTS = ["hint-%s.scrivlane.invalid" % r for r in
              ("preconnect", "dns-prefetch", "prefetch", "prerender", "preload", "modulepreload")]
# Frames and plugins: the content security policy refuses their loads, but
# the browser would look the host up and connect before it asks.
FRAME_HOSTS = ["%s-leak.scrivlane.invalid" % k for k in ("iframe", "frame", "object", "embed", "portal")]


def frames(listener):
    """Every element that loads a frame or a plugin, one host each, and an
    iframe on a listening address that counts what connects."""
    f = dict(zip(("iframe", "frame", "object", "embed", "portal"), FRAME_HOSTS))
    return ('<iframe src="http://%s/"></iframe>'
            '<iframe srcdoc=\'<frameset><frame src="http://%s/"></frameset>\'></iframe>'
            '<object data="http://%s/x.swf"></object><embed src="http://%s/x.swf">'
            '<portal src="http://%s/"></portal><iframe src="http://127.0.0.2:%d/"></iframe>'
            % (f["iframe"], f["frame"], f["object"], f["embed"], f["portal"], listener))


def quiet_preview(s, app):
    # Another origin that records what reaches it stands for the world
    # outside; the document asks it for everything a page can load, and
    # names hosts in every kind of resource hint. The browser's NetLog shows
    # every DNS look-up and connection attempt.
    other = Server(HERE, [])
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.2", 0))
        listener.listen(8)
        listener.setblocking(False)
        o = other.origin
        hints = "".join('<link rel="%s" href="http://%s/x.js" as="script">' % (h.split("-", 1)[1].split(".")[0], h)
                        for h in HINT_HOSTS)
        filler = "".join("<p>Paragraph %d.</p>" % i for i in range(200))
        s.write(NAME, ("<!doctype html><html><head><title>x</title>%s"
                       "<link rel=stylesheet href=\"%s/site.css\">"
                       "<script src=\"%s/a.js\"></script></head>"
                       "<body><p style=\"color: green\">Inline styles stay.</p>"
                       "<p><a id=away href=\"%s/away.html\">a link</a></p>"
                       "<p class=own>Own style.</p><link rel=stylesheet href=\"own.css\">"
                       "<img src=\"own.png\"><img src=\"%s/a.png\"><iframe src=\"%s/frame.html\"></iframe>%s%s"
                       "<p>Last word: Tuesday</p>"
                       "<script>window.__ran = 'script'; parent.document.title = 'ran';</script>"
                       "<img src=\"data:,\" onerror=\"window.__ran = 'handler'\">"
                       "<script src=\"/dist/preview.bundle.js\"></script></body></html>\n"
                       % (hints, o, o, o, o, o, frames(listener.getsockname()[1]), filler)).encode())
        netlog = s.path("netlog.json")
        app.start_browser(["--log-net-log=" + netlog, "--net-log-capture-mode=Everything"])
        app.read()
        app.open()
        app.wait_preview("Inline styles stay")
        preview = app.preview()
        # The link does not navigate the preview; its scroll survives an update.
        start = preview.eval("location.href")
        preview.eval("document.getElementById('away').click()")
        preview.eval("scrollTo(0, 400)")
        app.type_before("Paragraph 7.", "Typed ")
        app.wait_preview("Typed Paragraph 7.")
        preview.wait("scrollY > 300", 5, what="the preview's scroll kept")
        if preview.eval("location.href") != start or not start.endswith("/preview.html"):
            s.fail("the preview navigated from %r to %r" % (start, preview.eval("location.href")))
        # The agent's change, far down, is brought into the preview's view.
        app.save()
        app.replace(app.read(), "Tuesday", "Wednesday")
        preview.wait("(m => m && (r => r.top >= 0 && r.bottom <= innerHeight)(m.getBoundingClientRect()))"
                     "(document.querySelector('mark[data-scrivlane-agent]'))", app.wait,
                     what="the agent's change in the preview's view")
        if other.requests:
            s.fail("the preview fetched from another origin: %r" % other.requests)
        asked = [r for r in app.server.requests if "own." in r and not r.startswith("/disk/")]
        if asked:
            s.fail("the preview asked the app's server for the document's files: %r" % asked)
        # The frame runs its own script, and none of the document's: not its
        # scripts, not its handlers, not one that names the frame's own.
        ran = preview.eval("[window.__ran || null, typeof window.scrivlanePreview]")
        if ran != [None, "object"] or app.page.eval("document.title") != "Scrivlane – " + NAME:
            s.fail("the document's script ran: %r, title %r" % (ran, app.page.eval("document.title")))
        if app.server.requests.count("/dist/preview.bundle.js") != 1:
            s.fail("the preview's script was asked for again: %r" % app.server.requests)
        if app.page.eval("document.getElementById('preview-note').hidden"):
            s.fail("the preview does not say that the document's images are not shown")
        # Once the person opens the document's folder (a stand-in for the
        # directory picker, reading through the test's server), its own image
        # and style sheet show.
        s.write("own.png", PNG_1X1)
        s.write("own.css", b"p.own { color: rgb(1, 2, 3); }")
        app.server.add_disk_file("own.png", s.path("own.png"))
        app.server.add_disk_file("own.css", s.path("own.css"))
        app.page.eval(FAKE_FOLDER)
        app.page.click("#open-folder")
        preview.wait("(d => d.querySelector('img[src^=\"blob:\"]') &&"
                     " d.querySelector('img[src^=\"blob:\"]').naturalWidth === 1 &&"
                     " getComputedStyle(d.querySelector('p.own')).color === 'rgb(1, 2, 3)')(document)",
                     app.wait, what="the folder's image and style sheet in the preview")
        if not app.page.eval("document.getElementById('preview-note').hidden"):
            s.fail("the preview still says images are not shown")
        app.browser.close()
        with open(netlog, encoding="utf-8", errors="replace") as f:
            log = f.read()
        named = [h for h in HINT_HOSTS + FRAME_HOSTS if h in log]
        if named:
            s.fail("the browser looked up or connected to %r" % named)
        try:
            listener.accept()
            s.fail("the preview connected to 127.0.0.2 (an iframe's source)")
        except BlockingIOError:
            pass
        data = json.loads(log if log.rstrip().endswith("}") else log.rstrip().rstrip(",") + "]}")
        types = {v: k for k, v in data["constants"]["logEventTypes"].items()}
        connects = []
        for e in data["events"]:
            if types.get(e["type"], "").startswith("TCP_CONNECT") and "params" in e:
                p = e["params"]
                connects += ([p["address"]] if "address" in p else []) + p.get("address_list", [])
        if not connects or any(not a.startswith("127.0.0.1:") for a in connects):
            s.fail("connection attempts: %r" % connects)
        lookups = [e["params"].get("host") for e in data["events"]
                   if types.get(e["type"], "").startswith("HOST_RESOLVER") and
                   "params" in e and "host" in e["params"]]
        # (The browser looks up its own update services; the document's hosts
        # are what counts.)
        doc_hosts = [h for h in lookups if h and h.split("//")[-1].split(":")[0] in s.read(NAME).decode()
                     and "127.0.0.1" not in h]
        if doc_hosts:
            s.fail("DNS look-ups of the document's hosts: %r" % doc_hosts)
    finally:
        listener.close()
        other.close()


def contrast(a, b):
    """WCAG contrast ratio of two CSS rgb()/rgba() colours (alpha ignored)."""
    def lum(c):
        rgb = [int(x) / 255 for x in re.findall(r"[\d.]+", c)[:3]]
        rgb = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in rgb]
        return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]
    hi, lo = sorted((lum(a), lum(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def narrow_and_accessible(s, app):
    # An 800 px window: the agent's column folds away, the buttons keep to
    # one line. The editor has a label and a visible focus outline; the
    # agent's insertion and deletion are marked at 3:1 or more.
    v1 = app.read()
    app.browser = Chromium(width=800, height=700)
    app.page = app.browser.open(app.server.url(""), init_script=FAKE_PICKER % json.dumps(app.name))
    app.open()
    if app.page.eval("document.getElementById('agent-details').open"):
        s.fail("the agent's column did not fold away")
    tall = app.page.eval("[...document.querySelectorAll('button')].filter(b => b.offsetParent)"
                         ".filter(b => b.getBoundingClientRect().height > 40).map(b => b.textContent)")
    if tall:
        s.fail("buttons wrap onto two lines: %r" % tall)
    label = app.page.eval("document.querySelector('.cm-content').getAttribute('aria-label')")
    if not label or "source" not in label:
        s.fail("the editor's label is %r" % label)
    app.page.eval("scrivlane.view.focus()")
    outline = app.page.eval("(s => [s.outlineStyle, parseFloat(s.outlineWidth), s.outlineColor])"
                            "(getComputedStyle(document.querySelector('.cm-editor')))")
    if outline[0] == "none" or outline[1] < 2 or contrast(outline[2], "rgb(255,255,255)") < 3:
        s.fail("the focus outline is %r" % outline)
    v2, _ = app.replace(v1, "Tuesday", "Wednesday")
    app.page.wait("scrivlane.marks().length === 1", app.wait)
    v3 = app.read()
    app.agent(["replace", app.doc, "--base", v3, "--old", " and a notebook", "--new", ""], None, 0)
    app.page.wait("scrivlane.marks().some(m => m.kind === 'deleted')", app.wait, what="the deletion marked")
    app.page.eval("document.activeElement.blur()")
    app.page.click("#show-change")
    styles = app.page.eval(
        "[...document.querySelectorAll('.cm-agent-inserted, .cm-agent-deleted')].map(e => (s =>"
        " [e.className, e.textContent, s.outlineColor, parseFloat(s.outlineWidth), s.borderTopColor,"
        "  parseFloat(s.borderTopWidth), e.getBoundingClientRect().width])(getComputedStyle(e)))")
    kinds = {cls: (text, ocol, owid, bcol, bwid, width) for cls, text, ocol, owid, bcol, bwid, width in styles}
    ins, dele = kinds.get("cm-agent-inserted"), kinds.get("cm-agent-deleted")
    if not ins or ins[0] != "Wednesday" or ins[2] < 2 or contrast(ins[1], "rgb(255,255,255)") < 3:
        s.fail("the insertion's mark: %r" % (ins,))
    if not dele or "notebook" not in dele[0] or dele[4] < 2 or dele[5] < 20 or \
            contrast(dele[3], "rgb(255,255,255)") < 3:
        s.fail("the deletion's mark: %r (a thin line is not enough)" % (dele,))
    if "notebook" not in app.page.eval("document.getElementById('announce').textContent"):
        s.fail("the deletion was not announced")
    # The connection's words are read out when they change; its countdown
    # is not, every second.
    live = app.page.eval("(e => [e.getAttribute('aria-live'), e.textContent])"
                         "(document.querySelector('#connection [aria-live]'))")
    if not live or live[0] != "polite" or "relay" not in live[1] or "Trying again" in live[1]:
        s.fail("the connection's live region: %r" % (live,))
    # axe-core's rules, on the page as it stands (with a document open).
    with open(os.path.join(APP, "node_modules", "axe-core", "axe.min.js"), encoding="utf-8") as f:
        app.page.eval(f.read() + "; 0")
    found = app.page.eval("axe.run(document, { resultTypes: ['violations'] }).then(r => r.violations"
                          ".map(v => [v.id, v.nodes.map(n => n.target.join(' ')).slice(0, 3)]))", 60)
    if found:
        s.fail("axe-core finds: %r" % found)


def not_utf8(s, app):
    app.start_browser()
    app.page.click("#open")
    said = app.page.wait("(m => !m.hidden && m.textContent)(document.getElementById('message'))",
                         app.wait, what="a message")
    if "is not UTF-8" not in said or "Convert it to UTF-8" not in said or "open it again" not in said:
        s.fail("the message says %r" % said)
    if app.page.eval("document.getElementById('file-name').textContent") != "no document open":
        s.fail("the file was opened")


CRLF_DOC = b"\xef\xbb\xbf" + DOC.replace(b"\n", b"\r\n")
# Mostly CR LF, a line feed alone and a carriage return alone.
MIXED_DOC = DOC.replace(b"\n", b"\r\n").replace(b"<h1>Field notes</h1>\r\n", b"<h1>Field notes</h1>\n", 1) \
    .replace(b"</head>\r\n", b"</head>\r", 1)


def line_breaks_and_bom_survive_a_save(data):
    def body(s, app):
        app.read()
        app.open()
        app.type_before("boots", "two pairs of ")
        app.caret(app.editor().rindex("notebook.") + len("notebook."))
        app.page.key(*ENTER, text="\r")
        app.page.insert_text("New line.")
        app.page.wait("scrivlane.text().includes('New line.')", app.wait)
        # Pasted lines take the file's line break too.
        app.page.eval("(() => { const d = new DataTransfer(); d.setData('text/plain', ' Pasted\\nlines.');"
                      " scrivlane.view.contentDOM.dispatchEvent(new ClipboardEvent('paste',"
                      " { clipboardData: d, bubbles: true, cancelable: true })); })()")
        app.page.wait("scrivlane.text().includes('lines.')", app.wait, what="the paste")
        written = app.save()
        # Enter wrote the file's own line break (the editor may indent after it).
        head, tail = data.replace(b"boots", b"two pairs of boots").split(b"notebook.")
        if not re.fullmatch(re.escape(head + b"notebook.") + rb"\r\n *New line\. Pasted\r\nlines\."
                            + re.escape(tail), written):
            s.fail("the app wrote %r" % written)
    return body


CASES = [
    Case("open; the agent's replace shows up, marked, logged, announced",
         run=with_app(agent_save_shows_in_the_app)),
    Case("the person's save: the file holds the editor's bytes; the agent is refused",
         run=with_app(person_saves_exactly_the_editor)),
    Case("lost? Ctrl+S right after the agent's save", run=with_app(save_right_after_an_agent_save)),
    Case("lost? the merge shown, then saved", run=with_app(save_after_seeing_the_merge)),
    Case("lost? opened before the first relay ran", run=with_app(opened_before_the_first_relay)),
    Case("lost? changed by another program, then saved", run=with_app(changed_by_another_program)),
    Case("lost? Reload, then Ctrl+Z and save", run=with_app(reload_then_undo)),
    Case("lost? a replace before the save's read (0 ms)", run=with_app(race("read"))),
    Case("lost? a replace between the save's read and write (50 ms)", run=with_app(race("write", gives_up=True))),
    Case("lost? a replace after the save wrote (200 ms)", run=with_app(race(None))),
    Case("lost? a replace inside the save's last window: the agent is refused next",
         run=with_app(replace_inside_the_last_window)),
    Case("lost? the file's side chosen, then Ctrl+Z and save",
         run=with_app(undo_keeps_the_agents_change("theirs"), headed=True)),
    Case("lost? the left side chosen at save time, then Ctrl+Z and save",
         run=with_app(undo_keeps_the_agents_change("mine"), headed=True)),
    Case("lost? Reload of a change not shown yet, then Ctrl+Z and save",
         run=with_app(undo_keeps_the_agents_change("reload"), headed=True)),
    Case("lost? reads that race a change are made again; no error, no temporary file",
         run=with_app(reads_that_race_a_change, headed=True)),
    Case("a failed write is aborted and said; the next save clears the error",
         run=with_app(a_failed_write, headed=True)),
    Case("a file dropped on the editor or the preview opens, asking first; never pasted",
         run=with_app(dropped_file_opens, headed=True)),
    Case("while choosing, Save and Reload are disabled and Ctrl+S says to choose first",
         run=with_app(save_while_choosing, LONG_DOC, headed=True)),
    Case("a save that merged first: the preview waits until the write is done",
         run=with_app(nothing_runs_in_the_save_window)),
    Case("typing on 6 MB while the preview renders: it renders in its own process, the page stays free",
         run=with_app(typing_meets_a_large_render)),
    Case("lost? overlapping edits, the person keeps theirs", run=with_app(overlap("mine"))),
    Case("lost? overlapping edits, the person takes the file's", run=with_app(overlap("theirs"))),
    Case("lost? every line break rewritten by another program, then saved",
         run=with_app(line_breaks_rewritten_meanwhile)),
    Case("the caret, selection, scroll and undo after an agent save",
         run=with_app(caret_and_undo_after_an_agent_save)),
    Case("the keyboard alone: open, edit, save, resolve a conflict", run=with_app(keyboard_only)),
    Case("no relay yet, then the relay stops and starts again: the app reconnects",
         run=with_app(app_reconnects_to_a_new_relay)),
    Case("only the open file's saves are taken in, by its name cut as the tool sends it",
         run=with_app(only_the_open_file_is_taken_in, DOC, LONG_NAME)),
    Case("the preview: no script, no hints, no frames' hosts, no fetches, no navigation, its scroll kept",
         run=with_app(quiet_preview)),
    Case("a narrow window; label, focus outline and marks that can be seen",
         run=with_app(narrow_and_accessible)),
    Case("a file that is not UTF-8 is not opened, and the message says what to do",
         run=with_app(not_utf8, DOC.replace(b"north", b"n\xf6rth"))),
    Case("CR LF line breaks and a byte order mark survive a save",
         run=with_app(line_breaks_and_bom_survive_a_save(CRLF_DOC), CRLF_DOC)),
    Case("mixed line breaks survive a save, byte for byte",
         run=with_app(line_breaks_and_bom_survive_a_save(MIXED_DOC), MIXED_DOC)),
]

if __name__ == "__main__":
    harness.main(CASES)
