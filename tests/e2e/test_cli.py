#!/usr/bin/python3
"""Entry point and dispatch: usage text, exit codes, line ends, UTF-8 arguments."""
import os
import subprocess
import time

import harness
from harness import Case, USAGE

NON_ASCII = "caf\u00e9-\u6587\u66f8-\U0001f600.html"  # outside every code page


def usage_case(name, args):
    return Case(name, args=args, out=USAGE, code=2)


def read_missing(name):
    return Case("read of a missing file named " + name,
                args=lambda s: ["read", s.arg(name)],
                out=lambda s: "error: cannot read %s\n" % s.arg(name), code=2)


def read_non_ascii_file(s):
    s.write(NON_ASCII, "<body>x</body>\n")
    r = s.expect(["read", s.arg(NON_ASCII)], None, 0)
    if not (r.out.startswith(b"version ") and r.out.endswith(b"\n<body>x</body>\n")):
        s.fail("read of %r printed %r" % (NON_ASCII, r.out))


def every_line_ends_in_one_lf(s):
    s.write("page.html", "<html><body>a\r\nb</body></html>")
    runs = [[], ["nonsense"], ["read"], ["stop-session"],
            ["read", s.arg("missing.html")], ["replace", s.arg("page.html")]]
    for args in runs:
        r = s.run(args)
        if not r.out.endswith(b"\n") or b"\r" in r.out or b"\n\n" in r.out:
            s.fail("args %r: output %r does not end every line in one LF" % (args, r.out))


def stop_session_ignores_arguments(s):
    plain = s.run(["stop-session"])
    extra = s.run(["stop-session", "extra", "words"])
    if plain.code != 0 or extra.code != 0 or extra.out != plain.out or plain.out == USAGE:
        s.fail("stop-session gave %r (exit %d), with arguments %r (exit %d)"
               % (plain.out, plain.code, extra.out, extra.code))


def relay_ignores_arguments(s):
    relay = s.spawn(["relay", "extra", "words"])
    # It answers on the port once it is up; stop-session stops it.
    deadline = time.monotonic() + (60 if s.mode == "wine" else 10)
    while True:
        if not relay.running():
            r = relay.wait(0)
            s.fail("relay with arguments ended at once: exit %d, output %r" % (r.code, r.out))
        r = s.run(["stop-session"])
        if r.out == b"relay stopped\n":
            break
        if time.monotonic() > deadline:
            s.fail("relay with arguments never answered; stop-session said %r" % r.out)
        time.sleep(0.1)
    got = relay.wait(30)
    if got.code != 0 or got.out != b"":
        s.fail("relay ended with exit %d and output %r" % (got.code, got.out))


def run_to(s, args, stdout):
    """Runs the tool with standard output on `stdout`; its exit code."""
    cmd, env, _, err_path = s.prepare(args, None)
    with open(err_path, "wb") as err:
        timeout = harness.WINE_TIMEOUT if s.mode == "wine" else harness.NATIVE_TIMEOUT
        return subprocess.run(cmd, env=env, cwd=s.docs, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=err, timeout=timeout).returncode


def unwritable_output_exits_2(s):
    s.write("page.html", "<body>x</body>\n")
    # stop-session ends with 0 in every other way; read once it has shown
    # the document.
    runs = [["stop-session"], ["read", s.arg("page.html")]]
    for args in runs:
        with open("/dev/full", "wb") as full:
            code = run_to(s, args, full)
        if code != 2:
            s.fail("args %r with output on a full disk: exit %d, expected 2" % (args, code))
        # A pipe whose reader has gone.
        r, w = os.pipe()
        os.close(r)
        try:
            code = run_to(s, args, w)
        finally:
            os.close(w)
        if code != 2:
            s.fail("args %r with output on a closed pipe: exit %d, expected 2" % (args, code))
    # The same runs with somewhere to write succeed.
    for args in runs:
        s.expect(args, None, 0)
    # A replacement that has changed the document keeps its 0: the agent
    # must not retry a change that took place.
    version = s.run(["read", s.arg("page.html")]).out.split(b"\n")[0][8:].decode()
    with open("/dev/full", "wb") as full:
        code = run_to(s, ["replace", s.arg("page.html"), "--base", version,
                          "--old", "x", "--new", "y"], full)
    if code != 0 or s.read("page.html") != b"<body>y</body>\n":
        s.fail("replace with output on a full disk: exit %d, document %r"
               % (code, s.read("page.html")))


def read_into_head_exits_2(s):
    # `read page.html | head -n 1`: head leaves after the version line, the
    # rest of a document larger than any pipe buffer then has nowhere to go,
    # and the agent must not take the cut output for the whole document.
    s.write("big.html", "<body>" + "x" * (1 << 20) + "</body>\n")
    cmd, env, _, err_path = s.prepare(["read", s.arg("big.html")], None)
    timeout = harness.WINE_TIMEOUT if s.mode == "wine" else harness.NATIVE_TIMEOUT
    with open(err_path, "wb") as err:
        tool = subprocess.Popen(cmd, env=env, cwd=s.docs, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err)
        head = subprocess.run(["head", "-n", "1"], stdin=tool.stdout,
                              stdout=subprocess.PIPE, timeout=timeout)
        tool.stdout.close()
        code = tool.wait(timeout=timeout)
    if not head.stdout.startswith(b"version ") or code != 2:
        s.fail("read | head -n 1: head printed %r, the tool ended with %d, expected 2"
               % (head.stdout, code))


CASES = [
    usage_case("no arguments", []),
    usage_case("read with two files", lambda s: ["read", s.arg("a.html"), s.arg("b.html")]),
    usage_case("read without a file", ["read"]),
    usage_case("find with only a file", lambda s: ["find", s.arg("a.html")]),
    usage_case("find with an extra argument", lambda s: ["find", s.arg("a.html"), "x", "y"]),
    usage_case("READ in capitals", lambda s: ["READ", s.arg("a.html")]),
    usage_case("Find in mixed case", lambda s: ["Find", s.arg("a.html"), "x"]),
    usage_case("RELAY in capitals", ["RELAY"]),
    usage_case("Stop-Session in mixed case", ["Stop-Session"]),
    usage_case("replace without a file", ["replace"]),
    usage_case("unknown command", ["frobnicate", "x"]),
    usage_case("command that begins with read", lambda s: ["reader", s.arg("a.html")]),
    usage_case("empty command word", [""]),
    # The MCP server takes its word alone.
    usage_case("mcp with an argument", ["mcp", "--stdio"]),
    usage_case("MCP in capitals", ["MCP"]),
    # Dispatched to replace, whose option check prints the usage.
    Case("replace with only a file", files={"a.html": "<body>a</body>"},
         args=lambda s: ["replace", s.arg("a.html")], out=USAGE, code=2),
    Case("stop-session ignores its arguments", run=stop_session_ignores_arguments),
    Case("relay ignores its arguments", run=relay_ignores_arguments, stop_relay=True),
    Case("every line ends in one line feed", run=every_line_ends_in_one_lf),
    read_missing("missing.html"),
    read_missing(NON_ASCII),
    read_missing("with space/and \"quote\".html"),
    Case("read of an existing non-ASCII name", run=read_non_ascii_file),
    Case("output that cannot be written: exit 2", run=unwritable_output_exits_2),
    Case("read into head, which leaves early: exit 2", run=read_into_head_exits_2),
]

if __name__ == "__main__":
    harness.main(CASES)
