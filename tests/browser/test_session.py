#!/usr/bin/python3
"""A whole session with a real browser: headless Debian chromium plays the app
(page.html, served here from 127.0.0.1, whose origin the relay is given) and
the real tool is the agent: read starts the relay and the page connects; find
and replace --at reach the page as one agent-saved text; the person's save
makes the agent's next replace print the alert and then the refusal with the
person's edit; another origin is refused; stop-session ends it all.

Run by CTest through harness.py: natively, or with --launcher as the Windows
executables under Wine (the relay then is the .exe too, started by the tool).
"""
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Case, version  # noqa: E402
from chromium import Chromium  # noqa: E402
from serve import Server  # noqa: E402


NAME = "Notes Café.html"
NAME_SENT = "Notes%20Caf%C3%A9.html"
DOC = (b"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       b"<title>Survey on Tuesday</title>\n</head>\n<body>\n<h1>Field notes</h1>\n"
       b"<!-- Tuesday: draft -->\n"
       b"<p>The survey starts on Tuesday at the north bridge.</p>\n"
       b"<p>Bring boots and a notebook.</p>\n</body>\n</html>\n")


class Log:
    """The relay's log, read again on every look; lines without their stamps."""

    def __init__(self, s):
        self.path = s.data_path("Scrivlane", "logs", "relay.log")

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [l.rstrip(b"\r")[24:].decode("utf-8", "replace")
                for l in data.split(b"\n")[:-1]]

    def wait(self, line, timeout, count=1):
        deadline = time.monotonic() + timeout
        while self.lines().count(line) < count:
            if time.monotonic() > deadline:
                raise harness.Failure("log line %r (x%d) never came; log: %r"
                                      % (line, count, self.lines()))
            time.sleep(0.05)


def port_open():
    with socket.socket() as c:
        c.settimeout(1)
        return c.connect_ex(("127.0.0.1", 47615)) == 0


def wait_for(what, test, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise harness.Failure("%s: not within %ss" % (what, timeout))
        time.sleep(0.05)


def received(page):
    return page.eval("app.received")


def agent_saved(page, count, timeout):
    page.wait("app.received.length >= %d" % count, timeout,
              what="agent-saved text number %d" % count)
    got = received(page)
    if len(got) != count:
        raise harness.Failure("the page got %d texts, expected %d: %r" % (len(got), count, got))
    return got[-1]


def check_agent_saved(text, new_version, before_ms, after_ms):
    m = re.fullmatch(r"web\+scrivlane:agent-saved\?file=([^&]*)&v=([0-9a-f]{16})&t=(\d+)", text)
    if not m:
        raise harness.Failure("not an agent-saved text: %r" % text)
    if m.group(1) != NAME_SENT or m.group(2) != new_version:
        raise harness.Failure("agent-saved text %r: expected file=%s and v=%s"
                              % (text, NAME_SENT, new_version))
    t = int(m.group(3))
    # The tool's clock is this machine's; allow for a slow start under Wine.
    if not before_ms - 2000 <= t <= after_ms + 2000:
        raise harness.Failure("t=%d is not between %d and %d" % (t, before_ms, after_ms))


def now_ms():
    return int(time.time() * 1000)


def session_end_to_end(s):
    wait = 90 if s.mode == "wine" else 30
    good = Server(HERE, ["page.html"])
    bad = Server(HERE, ["page.html"])
    env = {"SCRIVLANE_ALLOWED_ORIGIN": good.origin}
    log = Log(s)
    browser = None
    doc = s.arg(NAME)
    try:
        s.write(NAME, DOC)
        if port_open():
            s.fail("something already listens on 127.0.0.1:47615")

        # read starts the relay (no link: SCRIVLANE_NO_LINK=1); the page connects.
        v1 = version(DOC)
        s.expect(["read", doc], b"version " + v1.encode() + b"\n" + DOC, 0, env=env)
        log.wait("relay started on 127.0.0.1:47615 ", wait)
        browser = Chromium()
        page = browser.open(good.url("page.html"))
        page.wait("app.opened || app.closed", wait, what="the page's connection")
        if not page.eval("app.opened"):
            s.fail("the page could not connect: %r" % page.eval("app"))
        log.wait("app connected ", wait)

        # find lists the occurrence in the body text only; replace --at takes it.
        at = DOC.index(b"Tuesday at")
        r = s.expect(["find", doc, "Tuesday"], None, 0, env=env)
        lines = r.out.split(b"\n")
        if lines[:2] != [b"version " + v1.encode(), b"found 1"] or \
                not lines[2].startswith(b"at %d: " % at) or lines[3:] != [b""]:
            s.fail("find printed %r" % r.out)
        after_agent = DOC.replace(b"Tuesday at", b"Wednesday at")
        v2 = version(after_agent)
        before = now_ms()
        s.expect(["replace", doc, "--base", v1, "--at", str(at), "--old", "Tuesday",
                  "--new", "Wednesday"], "ok version %s (app notified: OK 1)\n" % v2, 0, env=env)
        after = now_ms()
        if s.read(NAME) != after_agent:
            s.fail("the file holds %r" % s.read(NAME))
        check_agent_saved(agent_saved(page, 1, wait), v2, before, after)

        # The person saves: the app writes the file and says how much it wrote.
        person = after_agent.replace(b"Bring boots", b"Bring two pairs of boots")
        s.write(NAME, person)
        if not page.eval("personSaved(%d)" % len(person)):
            s.fail("the page's connection was not open when the person saved")
        log.wait("from app: human-saved %d" % len(person), wait)

        # The agent's next replace on its old version: the alert first, then the
        # refusal showing exactly the person's edit; the file stays the person's.
        v3 = version(person)
        r = s.expect(["replace", doc, "--base", v2, "--old", "boots", "--new", "wellingtons"],
                     None, 1, env=env)
        alert = rb"alert: human saved %d bytes at \d\d:\d\d:\d\d\n" % len(person)
        refusal = ("refused: %s changed since version %s (now %s)\n"
                   "change at offset %d\n  was: \n  now: two pairs of \n"
                   "re-read or re-find, then retry\n"
                   % (NAME, v2, v3, after_agent.index(b"boots"))).encode()
        if not re.fullmatch(alert + re.escape(refusal), r.out):
            s.fail("the refused replace printed %r\nexpected the alert, then %r" % (r.out, refusal))
        if s.read(NAME) != person:
            s.fail("the refused replace changed the file")

        # Read again, replace with the new version; the page hears of it too.
        s.expect(["read", doc], b"version " + v3.encode() + b"\n" + person, 0, env=env)
        final = person.replace(b"boots", b"wellingtons")
        v4 = version(final)
        before = now_ms()
        s.expect(["replace", doc, "--base", v3, "--old", "boots", "--new", "wellingtons"],
                 "ok version %s (app notified: OK 1)\n" % v4, 0, env=env)
        after = now_ms()
        if s.read(NAME) != final:
            s.fail("the file holds %r" % s.read(NAME))
        check_agent_saved(agent_saved(page, 2, wait), v4, before, after)

        # A page from another origin (another port) cannot connect.
        other = browser.open(bad.url("page.html"))
        other.wait("app.closed", wait, what="the other origin's connection")
        if other.eval("app.opened"):
            s.fail("a page from %s was let in" % bad.origin)
        log.wait("refused browser connection, origin: " + bad.origin, wait)

        # stop-session: the relay ends, the page sees the close, no snapshot stays.
        s.expect(["stop-session"], "relay stopped\n", 0, env=env)
        page.wait("app.closed", wait, what="the page's connection closing")
        wait_for("the relay's port closing", lambda: not port_open(), wait)
        session = s.data_path("Scrivlane", "session")
        left = [n for n in os.listdir(session) if n.endswith(".html")]
        if left:
            s.fail("snapshots left after stop-session: %r" % left)
        if len(received(page)) != 2:
            s.fail("the page got %r" % received(page))
    finally:
        if browser:
            browser.close()
        good.close()
        bad.close()


CASES = [
    Case("a browser session end to end", run=session_end_to_end),
]

if __name__ == "__main__":
    harness.main(CASES)
