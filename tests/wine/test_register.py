#!/usr/bin/python3
"""The Windows build under Wine: `scrivlane app --register` writes the
per-user keys of web+scrivlane (read back with `wine reg query`),
`--unregister` removes them, and with them in place the link the tool opens
when it starts the relay reaches `scrivlane.exe app --link`, which starts
the app server. What Wine cannot show: Explorer's own choice among handlers,
a real browser taking the launch page, and HKEY_CLASSES_ROOT's merge of
the user's classes (Wine shows only the machine's, so the test copies the
keys there for the link's case).

And the Windows build's app server saves as a compare-and-swap, through the
store's guarded commit that replace uses (so a document keeps its access
list: store_acl_check, which Wine skips, since it keeps no list of a file's
own), and keeps the person's recent documents for the next server.
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
from harness import Case  # noqa: E402

KEY = r"HKCU\Software\Classes\web+scrivlane"


def reg_query(s, key, value=None):
    args = ["wine", "reg", "query", key] + (["/v", value] if value else ["/ve"])
    r = subprocess.run(args, env=s.tool.base_env, capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def register_and_unregister(s):
    try:
        s.expect(["app", "--register"], None, 0)
        code, out = reg_query(s, KEY + r"\shell\open\command")
        want = '"%s" app --link "%%1"' % s.tool.exe_arg
        if code != 0 or want.lower() not in out.lower():
            s.fail("the command key holds %r, expected %r" % (out, want))
        code, out = reg_query(s, KEY, "URL Protocol")
        if code != 0 or "URL Protocol" not in out:
            s.fail("no URL Protocol value: %r" % out)
    finally:
        s.expect(["app", "--unregister"], None, 0)
    code, out = reg_query(s, KEY)
    if code == 0:
        s.fail("--unregister left %r" % out)


def wine_default_appdata(s):
    r = subprocess.run(["wine", "cmd", "/c", "echo", "%LOCALAPPDATA%"], env=s.tool.base_env,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    win = r.stdout.decode("utf-8", "replace").strip()
    r = subprocess.run(["winepath", "-u", win], env=s.tool.base_env, capture_output=True,
                       timeout=120, stdin=subprocess.DEVNULL)
    return r.stdout.decode("utf-8", "replace").strip()


def the_link_reaches_app_link(s):
    # Wine may start the link's handler with its own environment rather than
    # the tool's (Windows passes the caller's on), so the handler's log is
    # looked for under Wine's own LOCALAPPDATA too.
    logs = [s.data_path("Scrivlane", "logs", "app.log"),
            os.path.join(wine_default_appdata(s), "Scrivlane", "logs", "app.log")]
    s.write("notes.html", b"<body>notes</body>")
    machine = r"HKLM\Software\Classes\web+scrivlane"
    try:
        s.expect(["app", "--register"], None, 0)
        # Windows merges HKCU\Software\Classes into HKEY_CLASSES_ROOT, where
        # ShellExecuteW looks; Wine does not, so the same keys go where Wine
        # looks too, from what --register wrote.
        code, out = reg_query(s, KEY + r"\shell\open\command")
        command = re.search(r"REG_SZ\s+(.*)", out).group(1).strip()
        for args in ([machine, "/ve", "/d", "URL:Scrivlane"], [machine, "/v", "URL Protocol", "/d", ""],
                     [machine + r"\shell\open\command", "/ve", "/d", command]):
            subprocess.run(["wine", "reg", "add"] + args + ["/f"], env=s.tool.base_env,
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        # The relay's start opens web+scrivlane:connect (no SCRIVLANE_NO_LINK).
        s.expect(["read", s.arg("notes.html")], None, 0, env={"SCRIVLANE_NO_LINK": None})
        deadline = time.monotonic() + 90
        text = ""
        while "app server started" not in text:
            if time.monotonic() > deadline:
                s.fail("the link never reached scrivlane.exe app --link; app log %r" % text)
            time.sleep(0.2)
            text = ""
            for log in logs:
                try:
                    with open(log, "rb") as f:
                        text += f.read().decode("utf-8", "replace")
                except FileNotFoundError:
                    pass
    finally:
        s.expect(["app", "--unregister"], None, 0)
        s.stop_relay()
        subprocess.run(["wine", "reg", "delete", machine, "/f"], env=s.tool.base_env,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        for pid in re.findall(r"app server started on 127\.0\.0\.1:47616, process (\d+)", text):
            subprocess.run(["wine", "taskkill", "/F", "/PID", pid], env=s.tool.base_env,
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)


def http(method, path, body=b"", secret=None, extra=""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:47616\r\nOrigin: http://127.0.0.1:47616\r\n" % (method, path)
    if secret:
        head += "Authorization: Bearer %s\r\n" % secret
    head += extra + "Content-Length: %d\r\n\r\n" % len(body)
    with socket.create_connection(("127.0.0.1", 47616), timeout=30) as c:
        c.sendall(head.encode() + body)
        data = b""
        while True:
            got = c.recv(65536)
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head.decode("latin-1"), body


def app_server_pids(s):
    try:
        with open(s.data_path("Scrivlane", "logs", "app.log"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return re.findall(r"app server started on 127\.0\.0\.1:47616, process (\d+)", text)


def stop_app_servers(s):
    for pid in app_server_pids(s):
        subprocess.run(["wine", "taskkill", "/F", "/PID", pid], env=s.tool.base_env,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 47616), timeout=1).close()
        except OSError:
            return
        time.sleep(0.2)
    s.fail("an app server still holds 127.0.0.1:47616")


def session(s, *files):
    """scrivlane.exe app FILE...: the secret and the documents its code gives."""
    r = s.expect(["app"] + list(files), None, 0)
    code = re.search(rb"launch-([0-9a-f]{32})\.html", r.out).group(1)
    status, _, body = http("POST", "/api/session", code)
    if status != 200:
        s.fail("the launch code: %d %r" % (status, body))
    return json.loads(body)


def a_save_through_the_app_server(s):
    original = b"<body>notes</body>"
    s.write("notes.html", original)
    try:
        j = session(s, s.arg("notes.html"))
        url = "/api/document/%d" % j["open"]
        status, _, body = http("PUT", url, b"<body>mine</body>", j["secret"],
                               "Scrivlane-Base: 0123456789abcdef\r\n")
        if status != 409 or body != original or s.read("notes.html") != original:
            s.fail("a stale save: %d %r" % (status, body))
        status, _, body = http("PUT", url, b"<body>mine</body>", j["secret"],
                               "Scrivlane-Base: %s\r\n" % harness.version(original))
        if status != 200 or s.read("notes.html") != b"<body>mine</body>":
            s.fail("a save: %d %r, the file holds %r" % (status, body, s.read("notes.html")))
        with open(s.data_path("Scrivlane", "app", "recent.list"), "rb") as f:
            recent = f.read()
        if not re.fullmatch(rb"[A-Za-z]:\\[^\n]*\\notes\.html\n", recent):
            s.fail("the recent list holds %r" % recent)
        # The next server offers it again: the list passed its check of
        # owner and form under Wine.
        stop_app_servers(s)
        j = session(s)
        status, _, body = http("GET", "/api/documents", secret=j["secret"])
        if status != 200 or [d["path"] for d in json.loads(body)["recent"]] != [recent[:-1].decode()]:
            s.fail("the next server's documents: %d %r" % (status, body))
    finally:
        stop_app_servers(s)


CASES = [
    Case("--register writes the keys, --unregister removes them", run=register_and_unregister),
    Case("the tool's link reaches scrivlane.exe app --link", run=the_link_reaches_app_link),
    Case("a save through the app server is a compare-and-swap", run=a_save_through_the_app_server),
]

if __name__ == "__main__":
    harness.main(CASES)
