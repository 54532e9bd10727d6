#!/usr/bin/python3
"""read: the version line, the document's bytes unchanged, at most one added
line feed, the snapshot, the error line, and the relay's alerts first."""
import os
import re

import harness
from harness import Case, version, snapshots

ORIGIN = "https://read-test.example"


def shown(data, added):
    return b"version " + version(data).encode() + b"\n" + data + added


def layout_case(name, data, added):
    def check(s, r):
        want = [version(data) + ".html"]
        if snapshots(s) != want:
            s.fail("session folder holds %r, expected %r" % (snapshots(s), want))
        with open(s.data_path("Scrivlane", "session", want[0]), "rb") as f:
            if f.read() != data:
                s.fail("snapshot bytes differ from the document")
    return Case(name, files={"doc.html": data},
                args=lambda s: ["read", s.arg("doc.html")],
                out=shown(data, added), code=0, check=check)


EVERY_BYTE = bytes(range(256)) * 4096  # 1 MiB; Ctrl-Z, CR, LF and NUL included


def missing_file_still_runs_the_preamble(s):
    s.expect(["read", s.arg("missing.html")],
             "error: cannot read %s\n" % s.arg("missing.html"), 2)
    if snapshots(s):
        s.fail("a snapshot was stored: %r" % snapshots(s))
    s.expect(["stop-session"], "relay stopped\n", 0)


def folder_cannot_be_read(s):
    os.makedirs(s.path("sub"))
    s.expect(["read", s.arg("sub")], "error: cannot read %s\n" % s.arg("sub"), 2)


def fifo_cannot_be_read(s):
    # Refused at once: nothing writes to it, and an open that waited for a
    # writer would never end. (The harness's time limit fails a wait.)
    if s.mode == "wine":
        print("  skipped: a FIFO is a POSIX thing")
        return
    os.mkfifo(s.path("pipe.html"))
    s.expect(["read", s.arg("pipe.html")], "error: cannot read %s\n" % s.arg("pipe.html"), 2)
    if snapshots(s):
        s.fail("a snapshot was stored: %r" % snapshots(s))


def same_file_twice(s):
    data = b"<html><body>same</body></html>\n"
    s.write("a.html", data)
    s.write("b.html", data)
    first = s.expect(["read", s.arg("a.html")], shown(data, b""), 0)
    again = s.expect(["read", s.arg("a.html")], first.out, 0)
    s.expect(["read", s.arg("b.html")], again.out, 0)
    if snapshots(s) != [version(data) + ".html"]:
        s.fail("session folder holds %r" % snapshots(s))


def alerts_come_before_the_version_line(s):
    data = b"<body>x</body>"
    s.write("doc.html", data)
    env = {"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN}
    s.expect(["read", s.arg("doc.html")], shown(data, b"\n"), 0, env=env)
    harness.app_saves(ORIGIN, 5120)
    r = s.expect(["read", s.arg("doc.html")], None, 0, env=env)
    m = re.fullmatch(rb"alert: human saved 5120 bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != shown(data, b"\n"):
        s.fail("expected one alert line, then the document; got %r" % r.out)
    # Each note is shown once.
    s.expect(["read", s.arg("doc.html")], shown(data, b"\n"), 0, env=env)


CASES = [
    layout_case("empty file: only the version line", b"", b""),
    layout_case("last byte a line feed: nothing added", b"<p>x</p>\n", b""),
    layout_case("CR LF at the end: nothing added", b"<p>x</p>\r\n", b""),
    layout_case("lone CR at the end: one line feed added", b"<p>x</p>\r", b"\n"),
    layout_case("no line end: one line feed added", b"<p>x</p>", b"\n"),
    layout_case("only a line feed", b"\n", b""),
    layout_case("NUL and Ctrl-Z bytes written out", b"a\x00\x00b\x1a\r\nc\x00", b"\n"),
    layout_case("1 MiB of every byte value, unchanged", EVERY_BYTE, b"\n"),
    Case("missing file: error after the preamble", run=missing_file_still_runs_the_preamble),
    Case("a folder cannot be read", run=folder_cannot_be_read),
    Case("a FIFO cannot be read, and nothing waits for a writer", run=fifo_cannot_be_read),
    Case("same bytes read twice: same version, one snapshot", run=same_file_twice),
    Case("alerts come before the version line", run=alerts_come_before_the_version_line),
]

if __name__ == "__main__":
    harness.main(CASES)
