"""Process-level tests of the relay link and of stop-session.

    test_link_process.py --exe SCRIVLANE --probe TEST_LINK [--launcher L] [--case TEXT]

TEST_LINK is tests/link's test executable; its probe modes run one link
operation in a process of its own ("ensure": the relay preamble, printed as
a command prints it).
With --launcher both are the Windows builds and run under Wine through the
end-to-end launcher (WINEPREFIX should be a prefix of the caller's own); the
link opener is then recorded by a handler registered for web+scrivlane in that
prefix. Natively it is recorded by a fake xdg-open first on PATH.

Every case starts with no relay on 127.0.0.1:47615 and leaves none behind.
"""

import argparse
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import Failure  # noqa: E402

PORT = 47615
LINK = "web+scrivlane:connect"
WARNING = b"warning: could not start the relay; the app will not be notified\n"


# ---- the port -------------------------------------------------------------

def ping():
    """The relay's reply to PING, or None when nothing accepts on the port."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as c:
            c.sendall(b"PING\n")
            data = b""
            while True:
                got = c.recv(64)
                if not got:
                    return data
                data += got
    except (ConnectionRefusedError, socket.timeout):
        return None


def wait_port(up, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if (ping() is not None) == up:
            return True
        time.sleep(0.05)
    return False


class Listener:
    """Any program on the port: accepts, optionally sends a reply, closes."""

    def __init__(self, reply=b""):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", PORT))
        self.sock.listen(16)
        self.sock.settimeout(0.05)
        self.reply = reply
        self.requests = []
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            with c:
                c.settimeout(2)
                data = b""
                try:
                    while b"\n" not in data:
                        got = c.recv(256)
                        if not got:
                            break
                        data += got
                except socket.timeout:
                    pass
                self.requests.append(data)
                if self.reply:
                    c.sendall(self.reply)

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()


# ---- runs -------------------------------------------------------------------

class LinkSession(harness.Session):
    """A harness session that also runs the probe and records link openings."""

    def __init__(self, tool, probe, root):
        super().__init__(tool, root)
        self.probe_tool = probe
        self.links = os.path.join(root, "links.txt")
        if self.mode == "native":
            bin_dir = os.path.join(root, "bin")
            os.makedirs(bin_dir)
            opener = os.path.join(bin_dir, "xdg-open")
            with open(opener, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.links)
            os.chmod(opener, 0o755)
            self.env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        else:
            register_link_recorder(probe, self.host_arg(root) + "\\links.txt")

    def probe_cmd(self, args, env=None):
        pairs = dict(self.env)
        pairs.update(env or {})
        return self.probe_tool.command(list(args), pairs)

    def probe(self, args, env=None):
        cmd, proc_env = self.probe_cmd(args, env)
        # Files, not pipes: under Wine a process started by the probe keeps
        # the caller's Unix standard error (Wine's debug channel).
        self.outputs += 1
        out_path = os.path.join(self.root, "probe-out%d" % self.outputs)
        with open(out_path, "wb") as out_f:
            p = subprocess.run(cmd, env=proc_env, cwd=self.docs, stdin=subprocess.DEVNULL,
                               stdout=out_f, stderr=subprocess.DEVNULL,
                               timeout=self.timeout())
        with open(out_path, "rb") as f:
            return harness.Result(f.read(), b"", p.returncode)

    def timeout(self):
        return harness.WINE_TIMEOUT if self.mode == "wine" else harness.NATIVE_TIMEOUT

    def opened_links(self, settle, expected=0):
        """The links opened so far, after `settle` seconds for a detached opener;
        when `expected` links are due, it waits for them up to the command
        time-out, since a loaded machine may take far longer to start one."""
        time.sleep(settle)
        end = time.time() + (self.timeout() if expected else 0)
        while True:
            links = []
            if os.path.exists(self.links):
                with open(self.links, "rb") as f:
                    links = [l.strip().decode() for l in f.read().splitlines() if l.strip()]
            if len(links) >= expected or time.time() >= end:
                return links
            time.sleep(0.1)

    def session_dir(self):
        return self.data_path("Scrivlane", "session")


def register_link_recorder(probe, record_path):
    """Under Wine: web+scrivlane opens cmd, which appends the link to a file."""
    key = "HKLM\\Software\\Classes\\web+scrivlane"
    command = "C:\\windows\\system32\\cmd.exe /c echo %%1>>%s" % record_path
    for args in (["reg", "add", key, "/ve", "/d", "URL:Scrivlane", "/f"],
                 ["reg", "add", key, "/v", "URL Protocol", "/d", "", "/f"],
                 ["reg", "add", key + "\\shell\\open\\command", "/ve", "/d", command, "/f"]):
        subprocess.run(["wine"] + args, env=probe.base_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=harness.WINE_TIMEOUT, check=True)


def expect_equal(what, expected, got):
    if expected != got:
        raise Failure("%s\n    expected: %r\n    got:      %r" % (what, expected, got))


# ---- stop-session -----------------------------------------------------------

SESSION_FILES = ["0123456789abcdef.html", "fedcba9876543210.html", "other.html",
                 ".html", "notes.txt", "page.html.bak", "page.htm"]
KEPT = {"notes.txt", "page.html.bak", "page.htm", "dir.html"}


def fill_session(s):
    d = s.session_dir()
    os.makedirs(os.path.join(d, "dir.html"), exist_ok=True)  # a folder: found, not deletable
    for name in SESSION_FILES:
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"<p>x</p>")


def check_session_cleared(s):
    expect_equal("entries left in the session folder", KEPT, set(os.listdir(s.session_dir())))


def case_stop_without_relay(s):
    fill_session(s)
    s.expect(["stop-session"], b"relay was not running\n", 0)
    check_session_cleared(s)


def case_stop_with_relay(s):
    bg = s.spawn(["relay"])
    if not wait_port(True, 20):
        s.fail("the relay did not come up")
    fill_session(s)
    s.expect(["stop-session", "extra", "--words"], b"relay stopped\n", 0)
    check_session_cleared(s)
    r = bg.wait(20)
    expect_equal("relay exit code", 0, r.code)
    if not wait_port(False, 5):
        s.fail("something still listens after stop-session")


def case_stop_any_listener(s):
    lst = Listener()
    try:
        s.expect(["stop-session"], b"relay stopped\n", 0)
    finally:
        lst.close()
    expect_equal("what the listener received", [b"STOP\n"], lst.requests)


def case_stop_creates_folder(s):
    s.expect(["stop-session"], b"relay was not running\n", 0)
    expect_equal("session folder", [], os.listdir(s.session_dir()))


def case_stop_without_localappdata(s):
    # Natively the data root falls back to XDG_STATE_HOME; under Wine there is
    # then no folder at all and nothing may be deleted anywhere.
    fill_session(s)
    s.expect(["stop-session"], b"relay was not running\n", 0, env={"LOCALAPPDATA": ""})
    expect_equal("untouched session folder",
                 set(SESSION_FILES) | {"dir.html"}, set(os.listdir(s.session_dir())))


# ---- ensure_relay -------------------------------------------------------------

def stop_relay(s):
    r = s.stop_relay()
    expect_equal("stop-session after the case", b"relay stopped\n", r.out)
    if not wait_port(False, 10):
        s.fail("the relay did not end after stop-session")


def ensure_starts(no_link, link_expected):
    def run(s):
        env = {"SCRIVLANE_NO_LINK": no_link}
        r = s.probe(["ensure"], env)
        expect_equal("ensure output", b"", r.out)
        expect_equal("ensure exit code", 0, r.code)
        # Started and answering (the wait ends as soon as it answers).
        expect_equal("PING after ensure", b"PONG\n", ping())
        links = s.opened_links(2 if s.mode == "wine" else 0.5, 1 if link_expected else 0)
        expect_equal("links opened", [LINK] if link_expected else [], links)
        if s.mode == "native":
            check_detached_relay(s)
        stop_relay(s)
    return run


def check_detached_relay(s):
    """The started relay: own session, null streams, nothing inherited, exe folder."""
    probe = s.probe_tool.exe
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv == [probe.encode(), b"relay"]:
            pids.append(int(pid))
    expect_equal("relay processes", 1, len(pids))
    pid = pids[0]
    expect_equal("relay is its session's leader", pid, os.getsid(pid))
    expect_equal("relay working folder", os.path.dirname(probe),
                 os.readlink("/proc/%d/cwd" % pid))
    for fd in os.listdir("/proc/%d/fd" % pid):
        target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        if int(fd) <= 2:
            expect_equal("relay descriptor %s" % fd, "/dev/null", target)
        elif not (target.startswith("socket:") or target.endswith("/relay.log")):
            s.fail("relay holds descriptor %s -> %s" % (fd, target))


def case_running_relay_not_restarted(s):
    r = s.probe(["ensure"], {"SCRIVLANE_NO_LINK": "1"})
    expect_equal("first ensure", b"", r.out)
    r = s.probe(["ensure"], {"SCRIVLANE_NO_LINK": None})
    expect_equal("second ensure", b"", r.out)
    expect_equal("links opened by an ensure that found a relay", [],
                 s.opened_links(2 if s.mode == "wine" else 0.5))
    stop_relay(s)


def case_pipe_not_held(s):
    # The relay that a piped command starts must not keep the pipe's write end:
    # cat would then wait for the relay to end.
    s.write("a.html", "<body>hi</body>")
    cmd, proc_env = s.tool.command(["read", s.arg("a.html")], dict(s.env))
    p = subprocess.Popen(cmd, env=proc_env, cwd=s.docs, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cat = subprocess.Popen(["cat"], stdin=p.stdout, stdout=subprocess.PIPE)
    p.stdout.close()
    try:
        out, _ = cat.communicate(timeout=60 if s.mode == "wine" else 15)
    except subprocess.TimeoutExpired:
        cat.kill()
        p.kill()
        stop_relay(s)
        s.fail("the pipe stayed open after the command ended (a relay holds it)")
    p.wait(10)
    if not out.startswith(b"version "):
        s.fail("unexpected output through the pipe: %r" % out)
    if ping() != b"PONG\n":
        s.fail("read did not leave a relay running")
    stop_relay(s)


def case_warning_when_start_fails(s):
    # The executable is deleted while it runs: the relay's process cannot be
    # created from it. Then one warning, no wait, no link.
    copy_dir = os.path.join(s.root, "copy")
    os.makedirs(copy_dir)
    copy = os.path.join(copy_dir, os.path.basename(s.probe_tool.exe))
    shutil.copy2(s.probe_tool.exe, copy)
    marker = os.path.join(s.root, "ready")
    pairs = dict(s.env)
    pairs["SCRIVLANE_NO_LINK"] = None
    if s.mode == "native":
        cmd, proc_env = [copy, "ensure-once-deleted", marker], s.probe_tool.command([], pairs)[1]
    else:
        base, proc_env = s.probe_tool.command([], pairs)
        cmd = base[:-1] + [s.host_arg(copy), "ensure-once-deleted", s.host_arg(marker)]
    p = subprocess.Popen(cmd, env=proc_env, cwd=s.docs, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    end = time.time() + s.timeout()
    while not os.path.exists(marker):
        if p.poll() is not None or time.time() > end:
            p.kill()
            s.fail("the probe copy never got ready (exit %r)" % p.poll())
        time.sleep(0.02)
    os.unlink(copy)
    out, _ = p.communicate(timeout=s.timeout())
    expect_equal("output", WARNING, out)
    expect_equal("exit code", 0, p.returncode)
    expect_equal("links opened", [], s.opened_links(1))
    if ping() is not None:
        stop_relay(s)
        s.fail("a relay runs although its start failed")


def case_listener_never_accepts(s):
    # A program on the port whose backlog is full: no connection to it is ever
    # completed, and a connect that waited for one would hang the command.
    s.write("a.html", "<body>hi</body>")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(0)
    queued = []
    try:
        for _ in range(8):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", PORT))
            queued.append(c)
        time.sleep(0.3)
        r = s.run(["read", s.arg("a.html")])  # the harness's time-out fails a hang
    finally:
        for c in queued:
            c.close()
        listener.close()
    expect_equal("exit code", 0, r.code)
    if not r.out.startswith(b"version ") or b"warning" in r.out:
        s.fail("unexpected output: %r" % r.out)


CASES = [
    harness.Case("stop-session without a relay deletes every *.html entry",
                 run=case_stop_without_relay, stop_relay=False),
    harness.Case("stop-session stops a running relay, extra arguments ignored",
                 run=case_stop_with_relay, stop_relay=False),
    harness.Case("stop-session takes any listener for the relay",
                 run=case_stop_any_listener, stop_relay=False),
    harness.Case("stop-session creates a missing session folder",
                 run=case_stop_creates_folder, stop_relay=False),
    harness.Case("stop-session without LOCALAPPDATA deletes nothing there",
                 run=case_stop_without_localappdata, stop_relay=False),
    harness.Case("ensure starts a relay and opens the link, switch absent",
                 run=ensure_starts(None, True), stop_relay=False),
    harness.Case("ensure opens the link when the switch is empty",
                 run=ensure_starts("", True), stop_relay=False),
    harness.Case("ensure: switch 0 suppresses the link",
                 run=ensure_starts("0", False), stop_relay=False),
    harness.Case("ensure: a switch of 64 characters suppresses the link",
                 run=ensure_starts("x" * 64, False), stop_relay=False),
    harness.Case("ensure with a relay running starts nothing and opens no link",
                 run=case_running_relay_not_restarted, stop_relay=False),
    harness.Case("a relay started inside a pipe does not hold it open",
                 run=case_pipe_not_held, stop_relay=False),
    harness.Case("warning when the relay's process cannot be created",
                 run=case_warning_when_start_fails, stop_relay=False),
    harness.Case("a listener that never accepts cannot hang a command",
                 run=case_listener_never_accepts, stop_relay=False),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--launcher")
    ap.add_argument("--case", default="")
    opts = ap.parse_args()
    tool = harness.Tool(opts.exe, opts.launcher)
    probe = harness.Tool(opts.probe, opts.launcher)
    if ping() is not None:
        raise SystemExit("something already listens on 127.0.0.1:%d" % PORT)
    scratch = tempfile.mkdtemp(prefix="scrivlane-link-")
    tool.host_arg(scratch)

    def run_one(case):
        root = tempfile.mkdtemp(prefix="case-", dir=scratch)
        try:
            case.run(LinkSession(tool, probe, root))
        finally:
            if ping() is not None:  # never leave a relay behind
                cmd, env = tool.command(["stop-session"], {})
                subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=harness.WINE_TIMEOUT)
                wait_port(False, 10)
            shutil.rmtree(root, ignore_errors=True)

    try:
        harness.run_all(CASES, run_one, opts.case)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
