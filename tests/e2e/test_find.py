#!/usr/bin/python3
"""find: the version and count lines, one line per listed occurrence with its
offset and excerpt window, the snapshot, the error lines, and the relay's
alerts first."""
import os
import re

import harness
from harness import Case, version, snapshots

ORIGIN = "https://find-test.example"


def escaped(window):
    return window.replace(b"\n", b"\\n").replace(b"\r", b"\\r").replace(b"\t", b"\\t")


def head(data, count):
    return b"version " + version(data).encode() + b"\nfound %d\n" % count


def at_line(offset, window):
    """One listed occurrence, its window given as the exact bytes expected."""
    return b"at %d: " % offset + escaped(window) + b"\n"


def find_case(name, data, text, out, check=None):
    return Case(name, files={"doc.html": data},
                args=lambda s: ["find", s.arg("doc.html"), text],
                out=out, code=0, check=check)


def snapshot_stored(data):
    def check(s, r):
        want = [version(data) + ".html"]
        if snapshots(s) != want:
            s.fail("session folder holds %r, expected %r" % (snapshots(s), want))
        with open(s.data_path("Scrivlane", "session", want[0]), "rb") as f:
            if f.read() != data:
                s.fail("snapshot bytes differ from the document")
    return check


LAYOUT = (b"<html><head><title>cat</title></head><body><p>The cat sat.</p>"
          b"<!-- cat --><p>A cat.</p></body></html>\n")
LAYOUT_OUT = (head(LAYOUT, 2)
              + b"at 50: d><title>cat</title></head><body><p>The cat sat.</p>"
                b"<!-- cat --><p>A cat.</p></body\n"
              + b"at 79: ody><p>The cat sat.</p><!-- cat --><p>A cat.</p>"
                b"</body></html>\\n\n")


def placed(offset, text, after, fill=b"."):
    """A document with `text` at `offset` (the body tag first) and `after`
    bytes behind it."""
    return b"<body>" + fill * (offset - 6) + text + fill * after


def edge_case(name, offset, text, after, start, end, cut=False):
    data = placed(offset, text, after)
    window = data[start:end]
    if cut:
        window = window[:200]
    return find_case(name, data, text.decode(),
                     head(data, 1) + b"at %d: " % offset + escaped(window)
                     + (b"..." if cut else b"") + b"\n")


LONG_120 = b"Q" + b"w" * 118 + b"Q"
LONG_121 = b"Q" + b"w" * 119 + b"Q"

SIXTY = b"<body>" + b"<i>x</i>" * 60 + b"</body>"
SIXTY_OUT = head(SIXTY, 60) + b"".join(
    at_line(o, SIXTY[max(0, o - 40):o + 41]) for o in range(9, 9 + 8 * 50, 8))

ESCAPES = b"<body>a\nb\r\nc\td NEEDLE</body>"
AMP = b"<body>fish &amp; chips</body>"
UTF8 = "<body>\u00e9" + "." * 39 + "caf\u00e9</body>"  # the window cuts the first \u00e9
UTF8_BYTES = UTF8.encode()

HIDDEN = [
    ("in a tag", b"<body><a href=\"needle\">x</a></body>"),
    ("in a comment", b"<body><!-- needle --></body>"),
    ("in a script", b"<body><script>needle</script></body>"),
    ("in a style", b"<body><style>needle</style></body>"),
    ("in a textarea", b"<body><textarea>needle</textarea></body>"),
    ("in a title", b"<head><title>needle</title></head><body>x</body>"),
    # Inert, and a tooltip: no text of the page.
    ("in a template", b"<body><template>needle</template>x</body>"),
    ("in an svg title", b"<body><svg><title>needle</title></svg>x</body>"),
]
# Text before a <body> tag begins the body (a browser implies it there), and
# text after </body> is read into it: neither is outside it any more.
IMPLIED = b"<!DOCTYPE html><title>Notes</title><p>Hello</p>"
AFTER = b"<body>x</body>Hello"


def no_body(data):
    def run(s):
        s.write("doc.html", data)
        s.expect(["find", s.arg("doc.html"), "x"],
                 "error: no <body> element in %s\n" % s.arg("doc.html"), 2)
        if snapshots(s):
            s.fail("a snapshot was stored: %r" % snapshots(s))
    return run


def missing_file(s):
    s.expect(["find", s.arg("missing.html"), "x"],
             "error: cannot read %s\n" % s.arg("missing.html"), 2)
    if snapshots(s):
        s.fail("a snapshot was stored: %r" % snapshots(s))
    # The preamble ran: a relay answers.
    s.expect(["stop-session"], "relay stopped\n", 0)


def folder_cannot_be_read(s):
    os.makedirs(s.path("sub"))
    s.expect(["find", s.arg("sub"), "x"], "error: cannot read %s\n" % s.arg("sub"), 2)


def alerts_come_first(s):
    data = b"<body>x</body>"
    s.write("doc.html", data)
    env = {"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN}
    want = head(data, 1) + b"at 6: <body>x</body>\n"
    s.expect(["find", s.arg("doc.html"), "x"], want, 0, env=env)
    harness.app_saves(ORIGIN, 77)
    r = s.expect(["find", s.arg("doc.html"), "x"], None, 0, env=env)
    m = re.fullmatch(rb"alert: human saved 77 bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != want:
        s.fail("expected one alert line, then the result; got %r" % r.out)
    harness.app_saves(ORIGIN, 78)
    r = s.expect(["find", s.arg("missing.html"), "x"], None, 2, env=env)
    want = b"error: cannot read " + s.arg("missing.html").encode() + b"\n"
    m = re.fullmatch(rb"alert: human saved 78 bytes at \d\d:\d\d:\d\d\n(.*)", r.out, re.S)
    if not m or m.group(1) != want:
        s.fail("expected one alert line, then the error; got %r" % r.out)


CASES = [
    find_case("layout: version, count, one line per occurrence", LAYOUT, "cat", LAYOUT_OUT,
              check=snapshot_stored(LAYOUT)),
    edge_case("offset 25: window from 0", 25, b"NEEDLE", 60, 0, 25 + 6 + 40),
    edge_case("offset 40: window from 0", 40, b"NEEDLE", 60, 0, 40 + 6 + 40),
    edge_case("offset 41: window from 1", 41, b"NEEDLE", 60, 1, 41 + 6 + 40),
    edge_case("ends 10 bytes before the end: window to the end", 100, b"NEEDLE", 10, 60, 116),
    edge_case("120-byte text: exactly 200 bytes, no cut", 50, LONG_120, 60, 10, 210),
    edge_case("121-byte text: cut at 200 bytes", 50, LONG_121, 60, 10, 211, cut=True),
    find_case("line feed, CR and tab shown escaped", ESCAPES, "NEEDLE",
              head(ESCAPES, 1) + b"at 15: <body>a\\nb\\r\\nc\\td NEEDLE</body>\n"),
    find_case("60 occurrences: count 60, the 50 lowest listed", SIXTY, "x", SIXTY_OUT),
    find_case("overlapping occurrences each count", b"<body>aaa</body>", "aa",
              head(b"<body>aaa</body>", 2) + b"at 6: <body>aaa</body>\n"
              + b"at 7: <body>aaa</body>\n"),
    find_case("empty text: found 0", b"<body>abc</body>", "", head(b"<body>abc</body>", 0),
              check=snapshot_stored(b"<body>abc</body>")),
    find_case("not found: found 0", b"<body>abc</body>", "abd", head(b"<body>abc</body>", 0)),
    find_case("a bare ampersand does not find a reference", AMP, "fish & chips", head(AMP, 0)),
    find_case("the reference as written is found", AMP, "fish &amp; chips",
              head(AMP, 1) + b"at 6: " + AMP + b"\n"),
    find_case("UTF-8 text; the window may cut a character", UTF8, "caf\u00e9",
              head(UTF8_BYTES, 1) + b"at 47: " + UTF8_BYTES[7:] + b"\n"),
] + [
    find_case("text only %s: found 0" % where, data, "needle", head(data, 0))
    for where, data in HIDDEN
] + [
    # Pages without a <body> tag once gave this error; a browser gives them
    # a body (see IMPLIED), and only a frameset takes its place.
    Case("a frameset document: error, no snapshot",
         run=no_body(b"<html><frameset><frame src=x></frameset></html>")),
    Case("a frameset after markup: error", run=no_body(b"<p><frameset>x")),
    find_case("no <body> tag: the body a browser implies", IMPLIED, "Hello",
              head(IMPLIED, 1) + at_line(38, IMPLIED)),
    find_case("text after </body>", AFTER, "Hello", head(AFTER, 1) + at_line(14, AFTER)),
    Case("missing file: error after the preamble", run=missing_file),
    Case("a folder cannot be read", run=folder_cannot_be_read),
    Case("alerts come before the result and before an error", run=alerts_come_first),
]

if __name__ == "__main__":
    harness.main(CASES)
