#!/usr/bin/python3
"""`scrivlane mcp` against real peers: raw protocol lines (bad input, ids,
notifications, an over-long line, the end of input) straight into the
server, then the official MCP TypeScript SDK's client (client.mjs) through a
whole session, natively or the .exe under Wine.

  test_mcp.py --exe scrivlane --hooked scrivlane_hooked --node-dir tests/mcp [--launcher L]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(os.path.dirname(HERE), "e2e")
sys.path.insert(0, E2E)
import harness  # noqa: E402

ORIGIN = "https://app.mcp-test.example"


def rpc(id_, method, params=None):
    m = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        m["params"] = params
    return json.dumps(m).encode()


def tool_call(id_, name, arguments):
    return rpc(id_, "tools/call", {"name": name, "arguments": arguments})


def error(id_, code, message):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


def raw_session(s):
    """One server fed a script of lines; every reply is checked in order."""
    doc = s.arg("page.html")
    s.write("page.html", "<body><p>heron</p></body>")
    long_line = b"{" + b" " * (64 * 1024 * 1024) + b"}"
    script = [
        (rpc(1, "initialize", {"protocolVersion": "1999-01-01", "capabilities": {},
                               "clientInfo": {"name": "raw", "version": "0"}}), "init"),
        (b'{"jsonrpc":"2.0","method":"notifications/initialized"}', None),
        (b"", None),
        (b"   \t", None),
        (b"not json", error(None, -32700, "Parse error: not a JSON text")),
        # Windows' text mode would end the input at this byte.
        (b"\x1a", error(None, -32700, "Parse error: not a JSON text")),
        (b'[{"jsonrpc":"2.0","id":9,"method":"ping"}]',
         error(None, -32600, "Invalid Request: batches are not supported")),
        (b'{"jsonrpc":"2.0","id":"x y","method":"resources/list"}',
         error("x y", -32601, "Method not found: resources/list")),
        (b'{"jsonrpc":"2.0","id":12345678901234567,"method":"ping"}\r',
         {"jsonrpc": "2.0", "id": 12345678901234567, "result": {}}),
        (b'{"jsonrpc":"1.0","id":2,"method":"ping"}',
         error(2, -32600, 'Invalid Request: jsonrpc must be "2.0"')),
        (b'{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}',
         error(None, -32600, "Invalid Request: id must be a string or an integer")),
        (b'{"jsonrpc":"2.0","id":3}', error(3, -32600, "Invalid Request: method must be a string")),
        (b'{"jsonrpc":"2.0","method":"no/such/notification","params":7}', None),
        (rpc(4, "tools/call", {"name": "delete"}),
         error(4, -32602, "Invalid params: unknown tool delete")),
        (tool_call(5, "read", {"file": doc, "mode": "all"}),
         error(5, -32602, "Invalid params: unknown argument mode")),
        (tool_call(6, "replace", {"file": doc, "base": "b", "new": "x"}),
         error(6, -32602, "Invalid params: missing argument old")),
        (tool_call(7, "find", {"file": doc, "text": 5}),
         error(7, -32602, "Invalid params: argument text must be a string")),
        (tool_call(8, "find", {"file": doc, "text": "a\u0000b"}),
         error(8, -32602, "Invalid params: argument text must not hold a NUL character")),
        (tool_call(9, "find", {"file": doc, "text": "a", "context": 401}),
         error(9, -32602, "Invalid params: argument context must be an integer from 0 to 400")),
        (tool_call(10, "edit", {"file": doc, "base": "b", "edits": []}),
         error(10, -32602, "Invalid params: argument edits must be an array of 1 to 1000 edits")),
        (tool_call(11, "edit", {"file": doc, "base": "b", "edits": [{"old": "a", "new": "b"}, {"old": "a"}]}),
         error(11, -32602, "Invalid params: missing argument edits[1].new")),
        (tool_call(12, "edit", {"file": doc, "base": "b", "edits": [{"old": "a", "new": "b", "at": -1}]}),
         error(12, -32602, "Invalid params: argument edits[0].at must be an integer from 0 to 9007199254740991")),
        (tool_call(13, "replace", {"file": doc, "base": "b", "old": "", "new": "x"}),
         error(13, -32602, "Invalid params: argument old must not be empty")),
        (long_line, error(None, -32700, "Parse error: line longer than 64 MiB")),
        # Text that is not UTF-8 is refused to the request's id, naming the
        # argument, and a line nested deeper than 64 (here 200,000 deep, a
        # 400 KB line) is refused to its id without crashing the server.
        (tool_call(15, "find", {"file": doc, "text": "X"}).replace(b'"X"', b'"\xffheron"'),
         error(15, -32602, "Invalid params: argument text is not valid UTF-8")),
        (b'{"jsonrpc":"2.0","id":16,"method":"ping","params":{"a":' + b"[" * 200000 +
         b"]" * 200000 + b',"b":1}}',
         error(16, -32600, "Invalid Request: nesting deeper than 64 arrays and objects")),
        (b'{"jsonrpc":"2.0","id":1.5,"method":"ping"}',
         error(None, -32600, "Invalid Request: id must be a string or an integer")),
        (rpc("after", "ping"), {"jsonrpc": "2.0", "id": "after", "result": {}}),
        (tool_call(14, "find", {"file": doc, "text": "heron"}), "find"),
    ]
    data = b"".join(line + b"\n" for line, _ in script)
    # The last line has no line feed and is still answered.
    data += rpc("last", "ping")
    expected = [want for _, want in script if want is not None]
    expected.append({"jsonrpc": "2.0", "id": "last", "result": {}})
    with open(os.path.join(s.root, "input"), "wb") as f:
        f.write(data)
    cmd, env, out_path, err_path = s.prepare(["mcp"], {})
    with open(os.path.join(s.root, "input"), "rb") as stdin, \
            open(out_path, "wb") as out_f, open(err_path, "wb") as err_f:
        p = subprocess.run(cmd, env=env, cwd=s.docs, stdin=stdin, stdout=out_f,
                           stderr=err_f, timeout=harness.WINE_TIMEOUT)
    out = open(out_path, "rb").read()
    err = open(err_path, "rb").read()
    if p.returncode != 0:
        s.fail("exit code %d, standard error %r" % (p.returncode, err))
    if not out.endswith(b"\n"):
        s.fail("output does not end in a line feed")
    replies = [json.loads(line) for line in out.split(b"\n")[:-1]]
    if len(replies) != len(expected):
        s.fail("%d replies for %d requests:\n%s" % (len(replies), len(expected), out[:3000]))
    for got, want in zip(replies, expected):
        if want == "init":
            r = got["result"]
            ok = (got["id"] == 1 and r["protocolVersion"] == "2025-11-25"
                  and r["capabilities"] == {"tools": {"listChanged": False}})
        elif want == "find":
            sc = got["result"]["structuredContent"]
            ok = got["id"] == 14 and sc["count"] == 1 and sc["occurrences"][0]["offset"] == 9
        else:
            ok = got == want
        if not ok:
            s.fail("reply differs\n  expected: %s\n  got:      %s" % (want, got))
    # One diagnostic line for the one line that was too long.
    if err.count(b"\n") != 1:
        s.fail("standard error: %r" % err)


def readme_configs(s):
    """Each client configuration of the README's MCP section, started as the
    client would start it (the built executable in place of its command),
    answers initialize and lists the five tools."""
    readme = open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")).read()
    section = readme.split("## Use it from an MCP client\n", 1)[1].split("\n## ", 1)[0]
    blocks = section.split("```json\n")[1:]
    if len(blocks) != 4:
        s.fail("expected 4 configurations in the README, found %d" % len(blocks))
    for block in blocks:
        config = json.loads(block.split("```", 1)[0])
        server = config["mcpServers"]["scrivlane"]
        if not (server["command"] == "scrivlane" or server["command"].endswith("\\scrivlane.exe")):
            s.fail("unexpected command %r" % server["command"])
        cmd, env, out_path, err_path = s.prepare(server["args"], server.get("env", {}))
        lines = [rpc(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {}}),
                 b'{"jsonrpc":"2.0","method":"notifications/initialized"}', rpc(2, "tools/list")]
        p = subprocess.run(cmd, env=env, cwd=s.docs, input=b"\n".join(lines) + b"\n",
                           capture_output=True, timeout=harness.WINE_TIMEOUT)
        replies = [json.loads(l) for l in p.stdout.splitlines()]
        names = sorted(t["name"] for t in replies[-1]["result"]["tools"]) if replies else []
        if p.returncode != 0 or len(replies) != 2 or \
                names != ["edit", "find", "read", "replace", "stop_session"]:
            s.fail("configuration %r: exit %d, output %r" % (server, p.returncode, p.stdout[:500]))


def mcp_replies(s, lines, env):
    """The structured results of one server fed `lines` after initialize."""
    cmd, proc_env, out_path, err_path = s.prepare(["mcp"], env)
    head = [rpc(0, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {}}),
            b'{"jsonrpc":"2.0","method":"notifications/initialized"}']
    in_path = out_path + ".in"
    with open(in_path, "wb") as f:
        f.write(b"\n".join(head + lines) + b"\n")
    # Files, not pipes: the relay the first call starts must not hold them.
    with open(in_path, "rb") as stdin, open(out_path, "wb") as out_f, \
            open(err_path, "wb") as err_f:
        p = subprocess.run(cmd, env=proc_env, cwd=s.docs, stdin=stdin, stdout=out_f,
                           stderr=err_f, timeout=harness.WINE_TIMEOUT)
    out = open(out_path, "rb").read()
    replies = [json.loads(l) for l in out.splitlines()][1:]
    if p.returncode != 0 or len(replies) != len(lines):
        s.fail("exit %d, output %r" % (p.returncode, out[:2000]))
    return [r["result"]["structuredContent"] for r in replies]


def data_folder(s):
    """A LOCALAPPDATA that names a missing folder is made (POSIX, mode 0700),
    so a stale replace shows its change and retry; where the folder cannot
    be made, every result says so."""
    s.may_have_relay = True
    doc = s.arg("page.html")
    s.write("page.html", "<body><p>heron</p></body>")
    if s.mode == "native":
        missing = os.path.join(s.root, "gone", "appdata")
        env = {"LOCALAPPDATA": missing}
        first = mcp_replies(s, [tool_call(1, "read", {"file": doc})], env)[0]
        if "warnings" in first or oct(os.stat(missing).st_mode & 0o777) != "0o700" or \
                oct(os.stat(os.path.dirname(missing)).st_mode & 0o777) != "0o700":
            s.fail("the missing folder: %r, %r" % (first, os.listdir(s.root)))
        s.write("page.html", "<body><p>grey heron</p></body>")
        r = mcp_replies(s, [tool_call(2, "replace", {"file": doc, "base": first["version"],
                                                     "old": "heron", "new": "egret"})], env)[0]
        if r.get("reason") != "changed" or r["change"] is None or r["retry"] != [{"offset": 14}]:
            s.fail("stale replace without a change shown: %r" % r)
    s.write("file", "not a folder")
    below = s.host_arg(s.path("file"))
    sep = "\\" if s.mode == "wine" else "/"
    session = sep.join([below, "sub", "Scrivlane", "session"])
    results = mcp_replies(s, [tool_call(3, "read", {"file": doc}),
                              tool_call(4, "find", {"file": doc, "text": "heron"})],
                          {"LOCALAPPDATA": below + sep + "sub"})
    for r in results:
        if r.get("warnings") != ["no snapshots: cannot create " + session]:
            s.fail("no warning: %r" % r)


def os_errors(s):
    """An error result says why the OS refused, and on which file: a folder
    that took the temporary file's name, a document that is not there; and
    the store's own reason where the OS gave none: a document with another
    hard link."""
    s.may_have_relay = True
    doc = s.arg("doc.html")
    s.write("doc.html", "<body><p>heron</p></body>")
    s.write("linked.html", "<body><p>heron</p></body>")
    os.link(s.path("linked.html"), s.path("other-name.html"))
    os.makedirs(s.path("doc.html.scrivlane-tmp"))
    first = mcp_replies(s, [tool_call(1, "read", {"file": doc})], {})[0]
    write, missing, linked = mcp_replies(s, [
        tool_call(2, "replace", {"file": doc, "base": first["version"], "old": "heron",
                                 "new": "egret"}),
        tool_call(3, "find", {"file": s.arg("none.html"), "text": "heron"}),
        tool_call(4, "replace", {"file": s.arg("linked.html"), "base": first["version"],
                                 "old": "heron", "new": "egret"})], {})
    if linked.get("reason") != "cannot_write" or linked.get("os_error") != "has 2 links" or \
            linked.get("path") != s.arg("linked.html") or "os_code" in linked:
        s.fail("the hard-linked document's error: %r" % linked)
    tmp = s.host_arg(s.path("doc.html.scrivlane-tmp"))
    # Windows' words differ between versions (and Wine); its code's name
    # does not.
    if s.mode == "wine":
        ok = lambda r, want: r.get("os_error", "").endswith(want)
        want = ("(ERROR_ACCESS_DENIED)", "(ERROR_FILE_NOT_FOUND)")
    else:
        ok = lambda r, want: r.get("os_error") == want
        want = ("Is a directory (EISDIR)", "No such file or directory (ENOENT)")
    if write.get("reason") != "cannot_write" or write.get("path") != tmp or not ok(write, want[0]):
        s.fail("the write's error: %r" % write)
    if missing.get("reason") != "cannot_read" or missing.get("path") != s.arg("none.html") or \
            not ok(missing, want[1]):
        s.fail("the read's error: %r" % missing)


def sdk_session(s, opts, hooked):
    env = {"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN}
    cmd, proc_env = s.tool.command(["mcp"], dict(s.env, **env))
    hcmd, hproc_env = hooked.command(["mcp"], dict(s.env, **env))
    s.may_have_relay = True
    config = {
        "server": {"command": cmd[0], "args": cmd[1:], "env": proc_env, "cwd": s.docs},
        "hooked": {"command": hcmd[0], "args": hcmd[1:], "env": hproc_env, "cwd": s.docs},
        "dir": s.docs,
        "session_dir": s.data_path("Scrivlane", "session"),
        "arg_dir": s.host_arg(s.docs),
        "separator": "\\" if s.mode == "wine" else "/",
        "app_save": [sys.executable, "-c",
                     "import sys; sys.path.insert(0, %r); import harness; "
                     "harness.app_saves(%r, int(sys.argv[1]))" % (E2E, ORIGIN)],
    }
    path = os.path.join(s.root, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    p = subprocess.run(["node", os.path.join(HERE, "client.mjs"), path],
                       cwd=opts.node_dir, timeout=900)
    if p.returncode != 0:
        s.fail("the SDK client's cases failed (above)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--hooked", required=True)
    ap.add_argument("--node-dir", required=True)
    ap.add_argument("--launcher")
    opts = ap.parse_args()
    tool = harness.Tool(opts.exe, opts.launcher)
    hooked = harness.Tool(opts.hooked, opts.launcher)
    scratch = tempfile.mkdtemp(prefix="scrivlane-mcp-")
    failed = 0
    try:
        for name, run in (("raw protocol lines", raw_session),
                          ("the README's client configurations", readme_configs),
                          ("a data folder missing or impossible", data_folder),
                          ("the OS's reason for an error", os_errors),
                          ("the SDK client", lambda s: sdk_session(s, opts, hooked))):
            s = harness.Session(tool, tempfile.mkdtemp(dir=scratch))
            hooked.winpaths = tool.winpaths
            try:
                run(s)
                print("ok   %s" % name)
            except harness.Failure as e:
                failed += 1
                print("FAIL %s\n  %s" % (name, e))
            finally:
                try:
                    s.stop_relay()
                except Exception as e:
                    print("  (stop-session at teardown failed: %s)" % e)
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
