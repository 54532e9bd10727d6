"""Starts and stops a real relay process for the relay's process-level tests.

The relay runs natively, or as a Windows executable through Wine (--wine). Under
Wine the data folder is handed over inside Windows (`cmd /c set ...`), since
Wine sets LOCALAPPDATA from its prefix, and a wineserver is started for the
prefix first, in the caller's network namespace.

Every relay started here is stopped: by STOP when it still answers, else by
killing the process that was started (and, under Wine, that prefix's
wineserver).
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

PORT = 47615
HOST = "127.0.0.1"
STAMP = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")


def arg_parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--exe", required=True, help="the scrivlane executable")
    p.add_argument("--wine", action="store_true", help="run the .exe under wine")
    return p


class Relay:
    def __init__(self, exe, wine=False, data_root=None):
        self.exe = os.path.abspath(exe)
        self.wine = wine
        self.own_root = data_root is None
        self.data_root = data_root or tempfile.mkdtemp(prefix="scrivlane-relay-")
        self.proc = None
        self.timeout = 20.0 if wine else 5.0
        if wine:
            os.environ.setdefault("WINEPREFIX", "/tmp/wine-scrivlane-relay-test")
            os.environ.setdefault("WINEDEBUG", "-all")
            # Lingers 10 s after its last client, so nothing outlives the test long.
            subprocess.run(["wineserver", "-p10"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def log_path(self):
        return os.path.join(self.data_root, "Scrivlane", "logs", "relay.log")

    def command(self):
        if not self.wine:
            return [self.exe, "relay"]
        win = lambda p: "Z:" + p.replace("/", "\\")
        sets = "set LOCALAPPDATA=%s&& " % win(self.data_root)
        origin = self.env_extra.get("SCRIVLANE_ALLOWED_ORIGIN")
        if origin is not None:
            sets += "set SCRIVLANE_ALLOWED_ORIGIN=%s&& " % origin
        return ["wine", "cmd", "/c", sets + win(self.exe) + " relay"]

    def start(self, env=None, wait=True):
        """Starts the relay; with wait, returns once it answers PING."""
        self.env_extra = dict(env or {})
        e = dict(os.environ)
        e["LOCALAPPDATA"] = self.data_root
        e.update(self.env_extra)
        self.proc = subprocess.Popen(self.command(), env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if wait:
            deadline = time.monotonic() + self.timeout * 3
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError("relay ended at start, code %s" % self.proc.returncode)
                try:
                    if request(b"PING\n", timeout=self.timeout) == b"PONG\n":
                        return self
                except OSError:
                    pass
                time.sleep(0.05)
            raise AssertionError("relay did not answer PING")
        return self

    def run_tool(self, args):
        """Runs the tool with this relay's data folder and returns its
        standard output; paths in args are host paths."""
        e = dict(os.environ)
        e["LOCALAPPDATA"] = self.data_root
        e["SCRIVLANE_NO_LINK"] = "1"
        if not self.wine:
            cmd = [self.exe] + list(args)
        else:
            win = lambda p: "Z:" + p.replace("/", "\\") if p.startswith("/") else p
            cmd = ["wine", "cmd", "/c", "set LOCALAPPDATA=%s&& set SCRIVLANE_NO_LINK=1&& %s %s" % (
                win(self.data_root), win(self.exe), " ".join(win(a) for a in args))]
        r = subprocess.run(cmd, env=e, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=self.timeout * 6)
        return r.stdout

    def wait_exit(self, timeout=None):
        return self.proc.wait(timeout=timeout or self.timeout * 2)

    def stdout(self):
        return self.proc.stdout.read() if self.proc and self.proc.stdout else b""

    def stop(self):
        """STOP when still running; kill what was started if that fails."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            request(b"STOP\n", timeout=self.timeout)
            self.proc.wait(timeout=self.timeout * 2)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
            if self.wine:
                subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def cleanup(self):
        self.stop()
        if self.own_root:
            shutil.rmtree(self.data_root, ignore_errors=True)

    def log_bytes(self, older=False):
        try:
            with open(self.log_path + (".1" if older else ""), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_lines(self, older=False):
        """The log's lines without their stamps; checks stamps and line ends
        (CR LF from the Windows build's text-mode file, LF natively). With
        older, those of the log renamed to relay.log.1."""
        data = self.log_bytes(older)
        out = []
        for raw in data.split(b"\n")[:-1]:
            if self.wine:
                assert raw.endswith(b"\r"), "line without CR LF: %r" % raw
                raw = raw[:-1]
            else:
                assert not raw.endswith(b"\r"), "CR in a native log line: %r" % raw
            assert STAMP.match(raw), "bad stamp: %r" % raw
            out.append(raw[24:].decode("utf-8", "replace"))
        assert data.endswith(b"\n") or not data
        return out

    def wait_log(self, line, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            if line in self.log_lines():
                return
            time.sleep(0.02)
        raise AssertionError("log line %r never came; log: %r" % (line, self.log_lines()))


def closes_counted(lines, one, more):
    """The closes of one kind that the log's lines say, and in how many
    lines: each line that starts with `one` says one close (the first of a
    quiet second), each that starts with `more` says its count."""
    ones = [l for l in lines if l.startswith(one)]
    counts = [int(l[len(more):]) for l in lines if l.startswith(more)]
    return len(ones) + sum(counts), len(ones) + len(counts)


def connect(timeout=5.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_close(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def request(line, timeout=5.0):
    """One line request: sends it, reads until the relay closes."""
    with connect(timeout) as s:
        s.sendall(line)
        return read_to_close(s)
