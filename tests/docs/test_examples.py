#!/usr/bin/python3
"""The examples of README.md and docs/agents.md, run against the real tool.

Marking convention (the documents follow it; this test enforces it):

* An example is a fenced block whose info string is exactly `console`:

      ```console
      $ scrivlane find field-notes.html Tuesday
      version 243f6b3d7da13327
      found 1
      ...
      ```

  Each line that begins "$ " is one command; the lines behind it, up to the
  next "$ " line or the end of the block, are its standard output, byte for
  byte, each line ending in one line feed; an output line may end in blanks,
  which editors must keep. A block may hold several commands.
  The command line is split as a POSIX shell splits it (quotes, backslashes);
  its first word must be `scrivlane`. Paths are relative: every command runs
  in a working folder that holds fresh copies of the files in examples/.
* The exit code is not shown but checked, from what the output says: the
  usage text or an "error: " line means 2, a "refused: " line 1, else 0.
* A `$ scrivlane` line anywhere outside such a block fails the test, so no
  example escapes checking. Shell sessions of other programs go in blocks
  with another info string (`sh`); output formats without a command may be
  shown anywhere.
* Between blocks, HTML comments (invisible when the page is rendered) play
  the browser app at that point of the session:

      <!-- example: app connects -->
          the app opens its WebSocket to the relay (started by an earlier
          command) and stays connected to the end of the document, so that
          replace reports it as notified
      <!-- example: person saves field-notes.html "a notebook" as "two notebooks" -->
          the person edits the one occurrence of the first text in the file
          into the second, the app saves the file and sends its size to the
          relay; the next command prints the alert

* The one loosely matched pattern: in an expected line
  "alert: human saved N bytes at HH:MM:SS" the clock time HH:MM:SS stands
  for any clock time. Everything else is compared exactly.

Each document runs in order, in its own fresh data folder and working
folder, and its relay is stopped at the end. A difference names the
document, the example's line and command, and both outputs.

  test_examples.py --exe PATH [--launcher PATH] [--root SOURCE_TREE]
  test_examples.py --exe PATH --update   rewrites the outputs in the
      documents with what the tool prints now (review the diff)
"""
import argparse
import asyncio
import os
import re
import shlex
import shutil
import socket
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import Case  # noqa: E402

DOCUMENTS = ["README.md", "docs/agents.md"]
ORIGIN = "https://examples-test.scrivlane.example"
URI = "ws://127.0.0.1:47615/"
DIRECTIVE = re.compile(r"^<!--\s*example:\s*(.*?)\s*-->\s*$")
VERSION = re.compile(rb"\b[0-9a-f]{16}\b")
ALERT_TIME = re.compile(rb"^(alert: human saved .* bytes at )\d\d:\d\d:\d\d$")


class Example:
    def __init__(self, doc, line, command, out, out_span):
        self.doc = doc
        self.line = line          # 1-based line of the "$ " line
        self.command = command    # the text behind "$ "
        self.out = out            # expected bytes
        self.out_span = out_span  # [first, end) indexes of its output lines


class Directive:
    def __init__(self, doc, line, text):
        self.doc = doc
        self.line = line
        self.text = text


def parse(doc, text):
    """The steps of one document in order, and the problems of its marking."""
    lines = text.split("\n")
    steps, problems = [], []
    fence = None     # the opening fence of the block we are in
    example = False  # that block is a console block
    current = None
    for i, line in enumerate(lines):
        stripped = line.strip()
        if fence is None:
            m = re.match(r"^(`{3,}|~{3,})\s*(.*)$", stripped)
            if m:
                fence, example = m.group(1), m.group(2).strip() == "console"
                current = None
                continue
            d = DIRECTIVE.match(stripped)
            if d:
                steps.append(Directive(doc, i + 1, d.group(1)))
            elif "$ scrivlane" in line:
                problems.append("%s:%d: an example outside a console block: %s"
                                % (doc, i + 1, stripped))
            continue
        if stripped.startswith(fence[0] * len(fence)) and stripped.strip(fence[0]) == "":
            if current:
                current.out_span[1] = i
                steps.append(current)
            fence, example, current = None, False, None
            continue
        if not example:
            if "$ scrivlane" in line:
                problems.append("%s:%d: an example outside a console block: %s"
                                % (doc, i + 1, stripped))
            continue
        if line.startswith("$ "):
            if current:
                current.out_span[1] = i
                steps.append(current)
            current = Example(doc, i + 1, line[2:], None, [i + 1, i + 1])
        elif current is None:
            problems.append("%s:%d: output before any command in a console block"
                            % (doc, i + 1))
    if fence is not None:
        problems.append("%s: a fenced block is not closed" % doc)
    for s in steps:
        if isinstance(s, Example):
            out = lines[s.out_span[0]:s.out_span[1]]
            s.out = "".join(l + "\n" for l in out).encode("utf-8")
    return steps, problems


def expected_code(out):
    if out == harness.USAGE:
        return 2
    lines = out.split(b"\n")
    if any(l.startswith(b"error: ") for l in lines):
        return 2
    if any(l.startswith(b"refused: ") for l in lines):
        return 1
    return 0


def matches(expected, got):
    """Byte for byte, but for the clock time of alert lines."""
    if expected == got:
        return True
    want, have = expected.split(b"\n"), got.split(b"\n")
    if len(want) != len(have):
        return False
    for w, h in zip(want, have):
        if w == h:
            continue
        m = ALERT_TIME.match(w)
        if not m or not re.fullmatch(re.escape(m.group(1)) + rb"\d\d:\d\d:\d\d", h):
            return False
    return True


class App:
    """The browser app's side of the relay: one WebSocket, run by an event
    loop in a thread of its own, so that it stays connected while the tool's
    commands run."""

    def __init__(self, timeout):
        self.timeout = timeout
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ws = None
        try:
            self.ws = self.call(self._connect())
        except Exception:
            self.close()
            raise

    async def _connect(self):
        return await websockets.connect(URI, origin=ORIGIN, compression=None,
                                        ping_interval=None, close_timeout=1)

    def call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(self.timeout)

    async def _save(self, size):
        await self.ws.send("human-saved %d" % size)
        # The pong comes behind the text, so the relay has queued the note.
        await asyncio.wait_for(await self.ws.ping(), self.timeout)

    def save(self, size):
        self.call(self._save(size))

    def close(self):
        if self.ws is not None:
            try:
                self.call(self.ws.close())
            except Exception:
                pass  # the relay may be gone already (stop-session)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(self.timeout)
        self.loop.close()


def apply_directive(s, d, state):
    words = shlex.split(d.text)
    where = "%s:%d" % (d.doc, d.line)
    if words == ["app", "connects"]:
        if state.get("app") is None:
            state["app"] = App(state["timeout"])
        return
    if len(words) == 6 and words[:2] == ["person", "saves"] and words[4] == "as":
        name, old, new = words[2], words[3].encode(), words[5].encode()
        data = s.read(name)
        if data.count(old) != 1:
            s.fail("%s: %r occurs %d times in %s, not once" % (where, old, data.count(old), name))
        data = data.replace(old, new)
        s.write(name, data)
        if state.get("app") is None:
            state["app"] = App(state["timeout"])
        state["app"].save(len(data))
        return
    s.fail("%s: unknown example directive: %s" % (where, d.text))


def start_relay(s, timeout):
    """Starts `scrivlane relay` and waits until it answers PING."""
    s.spawn(["relay"])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", 47615), timeout=2) as c:
                c.sendall(b"PING\n")
                if c.recv(16) == b"PONG\n":
                    return
        except OSError:
            pass
        time.sleep(0.1)
    s.fail("the relay started for the examples does not answer PING")


def run_document(s, doc, steps, root, update=None):
    """Runs the steps; returns the problems found, one text each."""
    for name in sorted(os.listdir(os.path.join(root, "examples"))):
        shutil.copy(os.path.join(root, "examples", name), s.path(name))
    s.env["SCRIVLANE_ALLOWED_ORIGIN"] = ORIGIN
    state = {"timeout": harness.WINE_TIMEOUT if s.mode == "wine" else 10}
    if s.mode == "wine":
        # A relay that the first command starts must answer within the
        # tool's 3 s, which a Wine process on a loaded 2-core machine can
        # miss: the example would then show the warning. Started here, the
        # same relay with the same environment is simply found running.
        start_relay(s, state["timeout"])
    problems = []
    renames = {}
    n = 0
    try:
        for step in steps:
            if isinstance(step, Directive):
                apply_directive(s, step, state)
                continue
            n += 1
            command = step.command
            if update is not None:
                for was, now in renames.items():
                    command = command.replace(was, now)
            name = "%s, example %d (line %d): $ %s" % (doc, n, step.line, command)
            try:
                words = shlex.split(command)
            except ValueError as e:
                problems.append("%s\n  cannot split the command line: %s" % (name, e))
                continue
            if not words or words[0] != "scrivlane":
                problems.append("%s\n  the command is not scrivlane" % name)
                continue
            r = s.run(words[1:])
            if update is not None:
                keep = matches(step.out, r.out)
                update.append((step, step.out if keep else r.out, command))
                # A version that now prints differently is renamed in the
                # commands behind it too.
                was, now = VERSION.findall(step.out), VERSION.findall(r.out)
                if len(was) == len(now):
                    renames.update((a.decode(), b.decode()) for a, b in zip(was, now) if a != b)
                continue
            code = expected_code(step.out)
            if not matches(step.out, r.out) or r.code != code:
                msg = "%s\n    expected: %s\n    got:      %s" % (
                    name, harness.show(step.out), harness.show(r.out))
                if r.code != code:
                    msg += "\n    exit code: expected %d, got %d" % (code, r.code)
                problems.append(msg)
    finally:
        if state.get("app") is not None:
            state["app"].close()
    return problems


def document_case(doc, root, update):
    def run(s):
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            steps, problems = parse(doc, f.read())
        if problems:
            s.fail("\n  ".join(problems))
        if not any(isinstance(st, Example) for st in steps):
            s.fail("%s shows no example" % doc)
        problems = run_document(s, doc, steps, root, update.get(doc))
        s.stop_relay()
        if problems:
            s.fail("%d example(s) differ from what the tool prints:\n  %s"
                   % (len(problems), "\n  ".join(problems)))
    return Case("the examples of " + doc, run=run, stop_relay=True)


def self_check(s, root):
    """The comparison is exact but for the alert clock time, and a changed
    output is caught and named."""
    alert = b"alert: human saved 486 bytes at 14:02:11\nversion 0\n"
    table = [
        (alert, b"alert: human saved 486 bytes at 09:59:00\nversion 0\n", True),
        (alert, b"alert: human saved 487 bytes at 14:02:11\nversion 0\n", False),
        (alert, b"alert: human saved 486 bytes at 14:02:1\nversion 0\n", False),
        (alert, b"alert: human saved 486 bytes at 14:02:11\nversion 1\n", False),
        (b"version 0\n", b"version 0\n\n", False),
        (b"at 3: a\\nb\n", b"at 3: a\\nb\n", True),
    ]
    for want, got, same in table:
        if matches(want, got) != same:
            s.fail("matches(%r, %r) is not %r" % (want, got, same))
    steps, problems = parse("x.md", "```console\n$ scrivlane\nScrivlane CLI v7\n```\n"
                                    "    $ scrivlane read a.html\n")
    if len(problems) != 1 or "x.md:5" not in problems[0]:
        s.fail("an example outside a console block is not reported: %r" % problems)
    found = run_document(s, "x.md", steps, root)
    if len(found) != 1 or not found[0].startswith("x.md, example 1 (line 2): $ scrivlane"):
        s.fail("a changed usage text is not reported by name: %r" % found)


def write_updates(root, update):
    for doc, changes in update.items():
        path = os.path.join(root, doc)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        # Bottom up, so the earlier spans keep their indexes.
        for step, out, command in sorted(changes, key=lambda c: -c[0].out_span[0]):
            text = out.decode("utf-8")
            if text and not text.endswith("\n"):
                text += "\n"
            new = text.split("\n")[:-1] if text else []
            if any(l.startswith("$ ") or l.lstrip().startswith("```") for l in new):
                raise SystemExit("%s:%d: the output cannot stand in a console block"
                                 % (doc, step.line))
            first, end = step.out_span
            lines[first:end] = new
            lines[step.line - 1] = "$ " + command
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print("updated %s" % doc)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--launcher")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--case", default="")
    opts = ap.parse_args()
    root = os.path.abspath(opts.root)
    update = {doc: [] for doc in DOCUMENTS} if opts.update else {}
    tool = harness.Tool(opts.exe, opts.launcher)
    scratch = tempfile.mkdtemp(prefix="scrivlane-docs-")
    tool.host_arg(scratch)

    def run_one(case):
        harness.run_case(tool, case, scratch)

    cases = [document_case(doc, root, update) for doc in DOCUMENTS]
    if not opts.update:
        cases.insert(0, Case("the comparison and the marking rules",
                             run=lambda s: self_check(s, root), stop_relay=True))
    try:
        if not opts.update:
            harness.run_all(cases, run_one, opts.case)
        for case in cases:
            run_one(case)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    write_updates(root, update)


if __name__ == "__main__":
    main()
