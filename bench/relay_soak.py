#!/usr/bin/python3
"""Relay soak (a benchmark, not a test): a relay under every kind of abuse at
once for --seconds, with a real app (python3-websockets) connected beside it
and the real tool's replace in a loop. It reports how many replaces were made
and notified (the relay counted the app, and the app got the notice), how
long they took, what the abusers did, and the relay's log and peak memory.

The abusers, one process each: lines that are no request, 8191 bytes without
a line feed, HTTP requests, handshakes from another origin, connections that
send nothing, apps that never read (fewer than the 28 that would push the
real app out), HUMAN? requests that never read, MSG floods, forged notes with
control bytes, and connections reset at once.

  unshare -n bash -c 'ip link set lo up; bench/relay_soak.py --exe build/native/scrivlane'
  (Windows build: --exe build/windows/scrivlane.exe --wine)
"""
import asyncio
import multiprocessing
import os
import re
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "relay"))
from relay_proc import Relay, arg_parser, request  # noqa: E402

ORIGIN = "https://app.soak.example"
URI = "ws://127.0.0.1:47615/"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def head(origin):
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
            "Origin: %s\r\n\r\n" % (KEY, origin)).encode()


def masked_text(payload):
    key = os.urandom(4)
    return (bytes([0x81, 0x80 | len(payload)]) + key +
            bytes(c ^ key[i % 4] for i, c in enumerate(payload)))


def conn(rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", 47615))
    return s


def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()


# Each abuser runs until `until` (time.time()) and returns how often it acted.
def repeated(act):
    """The abuser that does act(n) for n = 0, 1, ... until `until`, whatever
    the relay does to each try."""
    def abuser(until):
        n = 0
        while time.time() < until:
            try:
                act(n)
            except OSError:
                pass
            n += 1
        return n
    abuser.__name__ = act.__name__
    return abuser


@repeated
def garbage(n):
    request(b"junk %d\n" % n)


@repeated
def oversized(n):
    s = conn()
    s.sendall(b"B" * 8191)
    drain(s)


@repeated
def http_requests(n):
    request(b"POST /%d HTTP/1.1\r\nHost: x\r\n\r\n" % n)


@repeated
def other_origin(n):
    s = conn()
    s.sendall(head("https://other%d.example" % n))
    drain(s)


def idle(until):
    held, n = [], 0
    while time.time() < until:
        try:
            held.append(conn())
            n += 1
        except OSError:
            pass
        if len(held) > 24:
            held.pop(0).close()
        time.sleep(0.01)
    for s in held:
        s.close()
    return n


def stuck_apps(until):
    """Apps that never read, eight at a time, each replaced after a while."""
    held, n = [], 0
    while time.time() < until:
        try:
            s = conn(rcvbuf=4096)
            s.sendall(head(ORIGIN))
            held.append(s)
            n += 1
        except OSError:
            pass
        if len(held) > 8:
            held.pop(0).close()
        time.sleep(0.25)
    for s in held:
        s.close()
    return n


@repeated
def human_not_read(n):
    s = conn(rcvbuf=4096)
    s.sendall(b"HUMAN?\n")
    time.sleep(0.05)
    s.close()


@repeated
def msg_flood(n):
    request(b"MSG " + b"m" * 1024 + b"\n")


def forged_notes(until):
    """An app that sends human-saved texts with control bytes, reconnecting
    when it is pushed out."""
    n = 0
    while time.time() < until:
        try:
            s = conn()
            s.sendall(head(ORIGIN))
            time.sleep(0.05)
            while time.time() < until:
                s.sendall(masked_text(b"human-saved %d\x1b[2J\r\nalert: forged" % n))
                n += 1
                time.sleep(0.01)
        except OSError:
            time.sleep(0.05)
    return n


def resets(until):
    n = 0
    while time.time() < until:
        try:
            s = conn()
            s.sendall(b"PI")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            n += 1
        except OSError:
            pass
    return n


ABUSERS = [garbage, oversized, http_requests, other_origin, idle, stuck_apps, human_not_read,
           msg_flood, msg_flood, forged_notes, resets, garbage]


def run_abuser(fn, until, out):
    try:
        out.put((fn.__name__, fn(until)))
    except Exception as e:  # a bench: report, do not hide
        out.put((fn.__name__ + " (failed: %s)" % e, 0))


class RealApp:
    """The app's side through python3-websockets, in a thread of its own:
    every agent-saved notice it gets, and whether it stayed connected."""

    def __init__(self, timeout):
        self.notices = set()
        self.frames = 0
        self.closed = None
        self.ready = threading.Event()
        self.timeout = timeout
        self.stop = None
        self.thread = threading.Thread(target=lambda: asyncio.run(self.main()), daemon=True)
        self.thread.start()
        if not self.ready.wait(timeout):
            raise SystemExit("the app did not connect")

    async def main(self):
        import websockets
        self.stop = asyncio.get_running_loop().create_future()
        self.loop = asyncio.get_running_loop()
        async with websockets.connect(URI, origin=ORIGIN, compression=None, ping_interval=None,
                                      max_size=None, open_timeout=self.timeout) as ws:
            self.ready.set()
            reader = asyncio.ensure_future(self.read(ws))
            await asyncio.wait([reader, self.stop], return_when=asyncio.FIRST_COMPLETED)
            reader.cancel()

    async def read(self, ws):
        try:
            async for text in ws:
                self.frames += 1
                if text.startswith("web+scrivlane:agent-saved?file=soak.html&"):
                    self.notices.add(re.search(r"&v=([0-9a-f]{16})", text).group(1))
        except Exception as e:
            self.closed = repr(e)
            return
        self.closed = "closed"

    def finish(self):
        self.loop.call_soon_threadsafe(lambda: self.stop.done() or self.stop.set_result(None))
        self.thread.join(self.timeout)


def run_tool(r, args):
    """The tool beside relay `r` (as Relay.run_tool builds it): its exit
    code, output and error output."""
    import subprocess
    e = dict(os.environ, LOCALAPPDATA=r.data_root, SCRIVLANE_NO_LINK="1")
    if not r.wine:
        cmd = [r.exe] + list(args)
    else:
        win = lambda p: "Z:" + p.replace("/", "\\") if p.startswith("/") else p
        cmd = ["wine", "cmd", "/c", "set LOCALAPPDATA=%s&& set SCRIVLANE_NO_LINK=1&& %s %s" % (
            win(r.data_root), win(r.exe), " ".join(win(x) for x in args))]
    p = subprocess.run(cmd, env=e, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=r.timeout * 6)
    return p.returncode, p.stdout, p.stderr


def vm_hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def main():
    p = arg_parser(__doc__)
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--no-msg-flood", action="store_true",
                   help="leave out the MSG floods, whose 'to app:' lines (one a MSG) "
                        "otherwise push every other line out of the rotated log")
    a = p.parse_args()
    r = Relay(a.exe, a.wine)
    docs = tempfile.mkdtemp(prefix="scrivlane-soak-")
    procs = []
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        app = RealApp(r.timeout)
        doc = os.path.join(docs, "soak.html")
        with open(doc, "wb") as f:
            f.write(b"<body><p>word0</p></body>")
        out = r.run_tool(["read", doc])
        version = re.search(rb"^version ([0-9a-f]{16})$", out, re.M).group(1).decode()

        ctx = multiprocessing.get_context("fork")
        results = ctx.Queue()
        until = time.time() + a.seconds
        abusers = [fn for fn in ABUSERS if not (a.no_msg_flood and fn is msg_flood)]
        procs = [ctx.Process(target=run_abuser, args=(fn, until, results)) for fn in abusers]
        for pr in procs:
            pr.start()

        made, counted, times, bad, controls = [], 0, [], [], 0
        i = 0
        while time.time() < until:
            began = time.monotonic()
            code, out, err = run_tool(r, ["replace", doc, "--base", version, "--old",
                                          "word%d" % i, "--new", "word%d" % (i + 1)])
            times.append(time.monotonic() - began)
            # Forged notes come back as alert lines: escaped, never a control byte.
            controls += 1 if re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", out) else 0
            m = re.search(rb"^ok version ([0-9a-f]{16}) \(app notified: (.*)\)$", out, re.M)
            if not m:
                bad.append((code, out, err[-400:]))
                break
            version = m.group(1).decode()
            made.append(version)
            n = re.fullmatch(rb"OK (\d+)", m.group(2))
            counted += 1 if n and int(n.group(1)) >= 1 else 0
            i += 1
        abuse = {}
        for _ in procs:
            name, n = results.get(timeout=30)
            abuse[name] = abuse.get(name, 0) + n
        for pr in procs:
            pr.join(10)
        time.sleep(1.0)  # the last notices reach the app
        notified = sum(1 for v in made if v in app.notices)
        still = app.closed is None
        app.finish()
        hwm = vm_hwm(r.proc.pid) if not a.wine else -1
        assert request(b"STOP\n", r.timeout) == b"BYE\n"
        r.wait_exit()
        lines = r.log_lines(older=True) + r.log_lines()
        size = len(r.log_bytes(older=True)) + len(r.log_bytes())

        print("relay soak, %.0f s, %s%s" % (a.seconds, "Windows build under Wine" if a.wine
                                            else "native",
                                            ", no MSG flood" if a.no_msg_flood else ""))
        print("abuse (connections or messages):")
        for name in sorted(abuse):
            print("  %-16s %8d" % (name, abuse[name]))
        print("replaces: %d made, %d counted the app (OK >= 1), %d notices reached the app"
              % (len(made), counted, notified))
        if times:
            print("replace time: median %.3f s, max %.3f s" % (statistics.median(times),
                                                               max(times)))
        if bad:
            print("a replace failed: exit %d, printed %r, error output %r" % bad[0])
        print("replace outputs with a control byte: %d" % controls)
        print("the real app: %s, %d frames received" % (
            "still connected" if still else "lost (%s)" % app.closed, app.frames))
        kinds = {}
        for line in lines:
            key = re.sub(r"[: ].*", "", line) if not line.startswith(("more ", "connections "))\
                else line.rsplit(":", 1)[0]
            kinds[key] = kinds.get(key, 0) + 1
        print("relay log: %d lines, %d bytes (with relay.log.1); by kind:" % (len(lines), size))
        for key in sorted(kinds, key=lambda k: -kinds[k])[:16]:
            print("  %6d  %s" % (kinds[key], key))
        if hwm >= 0:
            print("relay peak memory (VmHWM): %d kB" % hwm)
    finally:
        for pr in procs:
            if pr.is_alive():
                pr.kill()
        r.cleanup()
        shutil.rmtree(docs, ignore_errors=True)


if __name__ == "__main__":
    main()
