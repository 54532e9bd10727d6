#!/usr/bin/python3
"""The real relay process on 127.0.0.1:47615: line protocol, limits, notes,
WebSocket apps, a second relay, STOP and restart, and the log.

Run inside a network namespace of its own when others may use the port:
  unshare -n bash -c 'ip link set lo up; relay_process_test.py --exe scrivlane'
Under Wine: --exe scrivlane.exe --wine (WINEPREFIX is honoured).
"""
import http.client
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_proc import (Relay, arg_parser, closes_counted, connect, read_to_close,  # noqa: E402
                        request)

ORIGIN = "https://app.process-test.example"
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
TIMED_OUT = "no complete request within 2 s, connection closed "
TIMED_OUT_MORE = "more connections closed, no complete request within 2 s: "
MADE_ROOM = "all 32 slots in use, oldest connection that is no app closed "
MADE_ROOM_MORE = "more connections closed, all 32 slots in use: "
OVERSIZED = "connections closed for oversized input: "
GARBAGE = "connections closed for garbage: "
DROPPED = "queue full, connection dropped: app"
BUSY = "not started: port 47615 in use (relay already running?) "
DROPPED_MORE = "more connections dropped, queue full: "
REFUSED_HTTP = "refused HTTP request: "
REFUSED_HTTP_MORE = "more refused HTTP requests: "
REFUSED_ORIGIN = "refused browser connection, origin: "
REFUSED_ORIGIN_MORE = "more refused browser connections: "
# Lines of closes that come in a burst, and so may be counted.
COUNTED = (OVERSIZED, GARBAGE, TIMED_OUT, TIMED_OUT_MORE, MADE_ROOM, MADE_ROOM_MORE,
           REFUSED_HTTP, REFUSED_HTTP_MORE, REFUSED_ORIGIN, REFUSED_ORIGIN_MORE)


def closes_logged(lines, kind):
    """The connections that lines of `kind` count, and how many lines."""
    counts = [int(l[len(kind):]) for l in lines if l.startswith(kind)]
    return sum(counts), len(counts)


def without_closes(lines):
    return [l for l in lines if not l.startswith(COUNTED)]


def head(origin=ORIGIN, key=RFC_KEY):
    lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:47615", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Version: 13"]
    if key is not None:
        lines.append("Sec-WebSocket-Key: " + key)
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(opcode, payload, masked=True):
    n = len(payload)
    b = bytes([0x80 | opcode])
    m = 0x80 if masked else 0
    b += bytes([m | n]) if n <= 125 else bytes([m | 126]) + struct.pack(">H", n)
    if not masked:
        return b + payload
    key = os.urandom(4)
    return b + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise AssertionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(s):
    b0, b1 = recv_exact(s, 2)
    assert b1 & 0x80 == 0, "relay frames are never masked"
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(s, 2))[0]
    assert n != 127
    return b0, recv_exact(s, n)


def open_app(extra=b""):
    s = connect()
    s.sendall(head() + extra)
    want = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % RFC_ACCEPT).encode()
    assert recv_exact(s, len(want)) == want
    return s


def assert_closed_without_bytes(s, what):
    try:
        data = read_to_close(s)
    except ConnectionResetError:
        data = b""
    assert data == b"", "%s: got %r" % (what, data)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def short(lines):
    return "\n".join(l if len(l) < 100 else l[:60] + "...(%d)" % len(l) for l in lines)


def stalled_app(exe, wine):
    """An app that never reads while many MSG requests arrive: once its
    queue can take no more, it is dropped and logged, and the relay goes on answering
    PING and serving the app that reads, which misses no frame."""
    r = Relay(exe, wine)
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        t = r.timeout
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(t)
        stuck.connect(("127.0.0.1", 47615))
        stuck.sendall(head())
        recv_exact(stuck, 129)  # the 101 response
        reader = open_app()
        reader.settimeout(t)
        payload = b"f" * 8186
        dropped_at = None
        for i in range(5000):
            reply = request(b"MSG " + payload + b"\n", t)  # fails if not answered in time
            check(read_frame(reader) == (0x81, payload), "frame %d to the reader" % i)
            if reply == b"OK 1\n":
                dropped_at = i
                break
            check(reply == b"OK 2\n", "MSG %d: %r" % (i, reply))
            if i % 50 == 0:
                check(request(b"PING\n", t) == b"PONG\n", "PING among the MSG requests")
        check(dropped_at is not None, "the app that never reads was never dropped")
        check(request(b"PING\n", t) == b"PONG\n", "PING after the drop")
        check(closes_counted(r.log_lines(older=True) + r.log_lines(), DROPPED, DROPPED_MORE)
              == (1, 1), "the drop is logged once")
        # What the relay had handed over is still readable; then the end.
        stuck.settimeout(t)
        try:
            read_to_close(stuck)
        except ConnectionResetError:
            pass
        stuck.close()

        # An app that resets while a MSG goes out: the send fails, and the
        # relay neither dies of SIGPIPE nor stops serving.
        with connect(t) as tool:
            gone = open_app()
            tool.sendall(b"MSG to the gone\n")
            gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            gone.close()
            check(read_to_close(tool) in (b"OK 1\n", b"OK 2\n"), "MSG beside a reset app")
        check(read_frame(reader) == (0x81, b"to the gone"), "the reader's frame")
        r.wait_log("app disconnected ")
        check(request(b"MSG after\n", t) == b"OK 1\n", "MSG after the reset")
        check(read_frame(reader) == (0x81, b"after"), "the reader's last frame")
        reader.close()
        check(request(b"STOP\n", t) == b"BYE\n", "STOP")
        check(r.wait_exit() == 0, "exit code")
    finally:
        r.cleanup()


def stuck_app(t):
    """An app whose socket takes little and which never reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(t)
    s.connect(("127.0.0.1", 47615))
    s.sendall(head())
    recv_exact(s, 129)  # the 101 response
    return s


def apps_that_never_read(exe, wine):
    """28 apps (as many as the relay keeps) that never read: every MSG is
    answered within 1 s while their socket buffers fill and then their
    queues, until each is dropped; with 28 more such apps whose buffers are
    full, the tool's own replace is answered and says so."""
    r = Relay(exe, wine)
    apps = []
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        t = r.timeout
        apps = [stuck_app(t) for _ in range(28)]
        payload = b"f" * 8186
        counts = []
        while not counts or counts[-1] > 0:
            check(len(counts) < 2000, "never dropped: %r" % counts[-5:])
            try:
                reply = request(b"MSG " + payload + b"\n", 1.0)
            except socket.timeout:
                raise AssertionError("MSG %d not answered within 1 s" % len(counts))
            m = re.fullmatch(rb"OK (\d+)\n", reply)
            check(m, "MSG %d: %r" % (len(counts), reply))
            counts.append(int(m.group(1)))
            check(counts[-1] <= (counts[-2] if len(counts) > 1 else 28), "counts %r" % counts)
        full = counts.count(28)
        check(full > 0, "dropped at the first MSG: %r" % counts)
        print("28 apps that never read: %d MSG taken by all, every one dropped after %d"
              % (full, len(counts)))
        r.wait_log(DROPPED)
        time.sleep(1.2)  # the count of the last second follows it
        dropped, dropped_lines = closes_counted(r.log_lines(), DROPPED, DROPPED_MORE)
        check(dropped == 28, "%d drops logged" % dropped)
        for a in apps:
            a.close()
        apps = [stuck_app(t) for _ in range(28)]
        for i in range(max(full - 1, 0)):
            check(re.fullmatch(rb"OK \d+\n", request(b"MSG " + payload + b"\n", 1.0)),
                  "filling MSG %d" % i)
        docs = tempfile.mkdtemp(prefix="scrivlane-stuck-")
        try:
            doc = os.path.join(docs, "doc.html")
            data = b"<body><p>the dog</p></body>"
            with open(doc, "wb") as f:
                f.write(data)
            out = r.run_tool(["replace", doc, "--base", tool_version(data), "--old", "dog",
                              "--new", "fox"])
        finally:
            shutil.rmtree(docs, ignore_errors=True)
        check(re.fullmatch(rb"ok version [0-9a-f]{16} \(app notified: OK \d+\)\n", out),
              "replace beside 28 stuck apps printed %r" % out)
        check(request(b"STOP\n", t) == b"BYE\n", "STOP")
        check(r.wait_exit() == 0, "exit code")
    finally:
        for a in apps:
            a.close()
        r.cleanup()


def tool_version(data):
    h = 0x5C41B6E2D9F07A13
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def bad_input_flood(exe, wine):
    """Hundreds of connections closed for what they sent, refused, or closed
    for the limits, of every kind at once: each is counted in the log, in at
    most one line a second per kind, the counts of the last second written at
    STOP; and what the peers sent is logged escaped."""
    r = Relay(exe, wine)
    idle = []
    try:
        r.start()
        t = r.timeout
        began = time.monotonic()
        # 60 connections that never send a whole request: 28 give way to
        # newer ones, the others are closed after 2 s.
        for _ in range(60):
            idle.append(connect(t))
            idle[-1].sendall(b"PIN")
        for i in range(300):
            check(request(b"junk %d\n" % i, t) == b"", "junk answered")
            check(request(b"POST /%d HTTP/1.1\r\n\r\n" % i, t) == b"", "HTTP request answered")
        for i in range(40):
            with connect(t) as s:
                s.sendall(b"B" * 8191)
                assert_closed_without_bytes(s, "8191 bytes")
        for i in range(100):
            with connect(t) as s:
                s.sendall(head(origin="https://%d.example" % i))
                check(read_to_close(s) == FORBIDDEN, "403 for origin %d" % i)
        for s in idle:
            try:
                read_to_close(s)
            except ConnectionResetError:
                pass
        # Control bytes a local program sends end up escaped in one line.
        check(request(b"POST /\x1b[2K\r HTTP/1.1\r\n\r\n", t) == b"", "forged HTTP request")
        check(request(b"MSG a\x1b]0;t\x07\rb\xc2\x85c\n", t) == b"OK 0\n", "forged MSG")
        with connect(t) as s:
            s.sendall(head(origin="https://e\nvil\x1b[31m\r"))
            check(read_to_close(s) == FORBIDDEN, "403 for a forged origin")
        check(request(b"PING\n", t) == b"PONG\n", "PING after the flood")
        spent = time.monotonic() - began
        check(request(b"STOP\n", t) == b"BYE\n", "STOP")
        check(r.wait_exit() == 0, "exit code")
        lines = r.log_lines()
        kinds = [("garbage", GARBAGE, GARBAGE, 300), ("oversized", OVERSIZED, OVERSIZED, 40),
                 ("HTTP", REFUSED_HTTP, REFUSED_HTTP_MORE, 301),
                 ("origin", REFUSED_ORIGIN, REFUSED_ORIGIN_MORE, 101)]
        found = []
        for name, one, more, want in kinds:
            if one == more:
                got = closes_logged(lines, one)
            else:
                got = closes_counted(lines, one, more)
            check(got[0] == want, "%s: %d logged, want %d: %s" % (name, got[0], want, short(lines)))
            found.append((name, got[0], got[1]))
        slots = closes_counted(lines, MADE_ROOM, MADE_ROOM_MORE)
        waits = closes_counted(lines, TIMED_OUT, TIMED_OUT_MORE)
        check(slots[0] + waits[0] == 60, "idle: %r and %r" % (slots, waits))
        found += [("slots full", slots[0], slots[1]), ("2 s", waits[0], waits[1])]
        print("a flood of every kind in %.1f s: %s" % (spent, ", ".join(
            "%s %d in %d lines" % f for f in found)))
        limit = int(spent) + 2
        for name, count, n in found:
            check(n <= limit, "%s: %d lines in %.1f s" % (name, n, spent))
        check(len(lines) <= 2 + 6 * limit + 3 + 1, "%d lines" % len(lines))
        check("to app: a\\x1B]0;t\\x07\\rb\\u0085c" in lines, "MSG escaped: %s" % short(lines))
        check(all("\x1b" not in l and "\r" not in l for l in lines), "a control byte in the log")
        r.start()
        check(request(b"POST /\x1b[2K\r HTTP/1.1\r\n\r\n", t) == b"", "forged HTTP request")
        with connect(t) as s:
            s.sendall(head(origin="https://e\nvil\x1b[31m\r"))
            check(read_to_close(s) == FORBIDDEN, "403 for a forged origin")
        check(request(b"STOP\n", t) == b"BYE\n", "STOP")
        check(r.wait_exit() == 0, "exit code")
        lines = r.log_lines()
        check(lines[-3:] == ["refused HTTP request: POST /\\x1B[2K\\r HTTP/1.1",
                             "refused browser connection, origin: https://e\\nvil\\x1B[31m\\r",
                             "stop-session "], "escaped: %s" % short(lines[-3:]))
    finally:
        for s in idle:
            s.close()
        r.cleanup()


def log_rotation(exe, wine):
    """Once the log passes 1 MiB it becomes relay.log.1, replacing an older
    one, and a new relay.log begins; no line is lost."""
    r = Relay(exe, wine)
    try:
        os.makedirs(os.path.dirname(r.log_path))
        with open(r.log_path + ".1", "wb") as f:
            f.write(b"an older log\n")
        r.start()
        t = r.timeout
        events = ["relay started on 127.0.0.1:47615 "]
        for i in range(140):  # about 8.2 KB a line: 1 MiB after 128 of them
            payload = b"%04d" % i + b"m" * 8182
            check(request(b"MSG " + payload + b"\n", t) == b"OK 0\n", "MSG %d" % i)
            events.append("to app: " + payload.decode())
        check(request(b"STOP\n", t) == b"BYE\n", "STOP")
        events.append("stop-session ")
        check(r.wait_exit() == 0, "exit code")
        older, current = r.log_lines(older=True), r.log_lines()
        size = len(r.log_bytes(older=True))
        check(1 << 20 < size <= (1 << 20) + 8300, "relay.log.1 of %d bytes" % size)
        check(len(r.log_bytes()) < 1 << 20, "the new relay.log is small")
        check(older + current == events, "lines lost or doubled: %d + %d lines, want %d" %
              (len(older), len(current), len(events)))
    finally:
        r.cleanup()


def run(exe, wine):
    r = Relay(exe, wine)
    second = None
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        t = r.timeout
        events = ["relay started on 127.0.0.1:47615 "]

        # --- line requests, whole and in segments
        cases = [
            (b"PING\n", b"PONG\n", None), (b"PING\r\n", b"PONG\n", None), (b"ping\n", b"", None),
            (b"PING \n", b"", None), (b"MSG\n", b"", None), (b"HUMAN?\n", b"", None),
            (b"POST / HTTP/1.1\r\nHost: x\r\n\r\n", b"", "refused HTTP request: POST / HTTP/1.1"),
            (b"PING\nSTOP\n", b"PONG\n", None),
        ]
        # Refusals that follow each other within a second are counted, not
        # logged one by one: these are checked apart from the other events.
        refused = []
        for line, want, logged in cases:
            got = request(line, t)
            check(got == want, "%r: got %r, want %r" % (line, got, want))
            if logged:
                refused.append(logged)
        with connect(t) as s:
            for part in (b"PI", b"NG\r", b"\n"):
                s.sendall(part)
                time.sleep(0.05)
            check(read_to_close(s) == b"PONG\n", "segmented PING")
        check(request(b"MSG hello\n", t) == b"OK 0\n", "MSG with no app")
        events.append("to app: hello")

        # --- a full buffer without a line feed; a NUL before the line feed
        with connect(t) as s:
            s.sendall(b"A" * 8191)
            assert_closed_without_bytes(s, "8191 bytes without a line feed")
        with connect(t) as s:
            s.sendall(b"PI\0NG\n")
            s.shutdown(socket.SHUT_WR)
            assert_closed_without_bytes(s, "NUL before the line feed")

        # --- WebSocket apps: handshake with a frame right behind it (dropped)
        app1 = open_app(extra=frame(1, b"human-saved 1"))
        events.append("app connected ")
        app2 = open_app()
        events.append("app connected ")
        check(request(b"MSG hello\r\n", t) == b"OK 2\n", "MSG to two apps")
        events.append("to app: hello")
        for a in (app1, app2):
            check(read_frame(a) == (0x81, b"hello"), "app frame")
        long = b"x" * 8186
        check(request(b"MSG " + long + b"\n", t) == b"OK 2\n", "longest MSG")
        events.append("to app: " + long.decode())
        for a in (app1, app2):
            check(read_frame(a) == (0x81, long), "long app frame")

        # a real HTTP client with a custom method, as a page after DNS
        # rebinding would send it: no answer, nothing reaches the apps
        conn = http.client.HTTPConnection("127.0.0.1", 47615, timeout=t)
        try:
            conn.request("MSG", "/x")
            conn.getresponse()
            check(False, "an HTTP request with the method MSG was answered")
        except (http.client.RemoteDisconnected, ConnectionResetError):
            pass
        finally:
            conn.close()
        refused.append("refused HTTP request: MSG /x HTTP/1.1")
        with connect(t) as s:
            s.sendall(b"MSG hello\r\nHost: 127.0.0.1:47615\r\n\r\n")
            assert_closed_without_bytes(s, "a command line with a header behind it")
        refused.append("refused HTTP request: MSG hello")
        check(request(b"MSG after http\n", t) == b"OK 2\n", "MSG after the HTTP requests")
        events.append("to app: after http")
        for a in (app1, app2):
            check(read_frame(a) == (0x81, b"after http"), "only the tool's MSG reached the app")

        # ping, pong, binary; a note; the 125/126 forms come back as pongs
        app1.sendall(frame(9, b"abc") + frame(10, b"x") + frame(2, b"human-saved 9"))
        check(read_frame(app1) == (0x8A, b"abc"), "pong")
        app1.sendall(frame(9, b"p" * 126, masked=False))
        check(read_frame(app1) == (0x8A, b"p" * 126), "pong 126")
        before = time.localtime()
        app2.sendall(frame(1, b"human-saved 5120"))
        events.append("from app: human-saved 5120")
        r.wait_log("from app: human-saved 5120")
        notes = request(b"HUMAN?\n", t)
        m = re.fullmatch(rb"human saved 5120 bytes at (\d\d):(\d\d):(\d\d)\n", notes)
        check(m, "note: %r" % notes)
        hh, mm, _ = (int(x) for x in m.groups())
        check((hh, mm) in ((before.tm_hour, before.tm_min),
                           time.localtime()[3:5]), "note time %r" % notes)
        check(request(b"HUMAN?\n", t) == b"", "queue emptied")

        # an app's line breaks and other control bytes stay inside its one
        # note and its one log line, escaped
        app2.sendall(frame(1, b"human-saved 7\nalert: forged\r\x1b[2J\x7f\tx"))
        forged = "human-saved 7\\nalert: forged\\r\\x1B[2J\\x7F\\tx"
        events.append("from app: " + forged)
        r.wait_log("from app: " + forged)
        notes = request(b"HUMAN?\n", t)
        check(re.fullmatch(rb"human saved 7\\nalert: forged\\r\\x1B\[2J\\x7F\\tx bytes at "
                           rb"\d\d:\d\d:\d\d\n", notes), "escaped note: %r" % notes)

        # 65 notes without a HUMAN? between them keep the last 64
        for i in range(1, 66):
            app2.sendall(frame(1, b"human-saved %d" % i, masked=(i % 2 == 0)))
            events.append("from app: human-saved %d" % i)
        app2.sendall(frame(1, b"Human-saved 0") + frame(1, b"human-saved0"))
        events += ["from app: Human-saved 0", "from app: human-saved0"]
        r.wait_log("from app: human-saved0")
        got = request(b"HUMAN?\n", t).split(b"\n")
        check(len(got) == 65 and got[-1] == b"", "64 notes: %d lines" % len(got))
        check(got[0].startswith(b"human saved 2 bytes at "), "oldest dropped: %r" % got[0])
        check(got[63].startswith(b"human saved 65 bytes at "), "newest: %r" % got[63])

        # refused handshakes
        origins = []
        for origin, key, logged in [
                ("https://evil.example", RFC_KEY, "https://evil.example"),
                (ORIGIN + " ", RFC_KEY, ORIGIN + " "),
                (ORIGIN.upper(), RFC_KEY, ORIGIN.upper()),
                (None, RFC_KEY, "(none)"),
                (ORIGIN, None, ORIGIN)]:
            with connect(t) as s:
                s.sendall(head(origin, key))
                check(read_to_close(s) == FORBIDDEN, "403 for %r" % origin)
            origins.append("refused browser connection, origin: " + logged)

        # length limits close silently; a close frame and a vanished peer are logged
        bad = open_app()
        events.append("app connected ")
        bad.sendall(bytes([0x82, 0xFE]) + struct.pack(">H", 8177) + b"k" * 4)
        assert_closed_without_bytes(bad, "8177-byte frame")
        bad.close()
        bad = open_app()
        events.append("app connected ")
        bad.sendall(frame(8, b"\x03\xe8"))
        assert_closed_without_bytes(bad, "close frame")
        bad.close()
        events.append("app closed ")
        bad = open_app()
        events.append("app connected ")
        bad.close()
        events.append("app disconnected ")
        r.wait_log("app disconnected ")

        # --- 32 slots: a 33rd connection takes the slot of the oldest one
        # that is no app; connections without a whole request go after 2 s
        idle = [connect(t) for _ in range(30)]  # with the two apps: 32 in use
        idle[-1].sendall(b"PIN")  # make sure the last one has been accepted
        time.sleep(0.3 if not wine else 1.0)
        check(request(b"PING\n", t) == b"PONG\n", "the 33rd connection is served")
        for s in idle:
            assert_closed_without_bytes(s, "an idle connection")
        # Under Wine the 2 s may pass before the 33rd comes. The count of
        # the last second follows it.
        time.sleep(1.2)
        lines = r.log_lines()
        closed = [l for l in lines if l.startswith((TIMED_OUT, MADE_ROOM))]
        made_room = closes_counted(lines, MADE_ROOM, MADE_ROOM_MORE)[0]
        timed_out = closes_counted(lines, TIMED_OUT, TIMED_OUT_MORE)[0]
        check(made_room + timed_out == 30 and (wine or closed[0] == MADE_ROOM),
              "idle connections closed: %d and %d: %r" % (made_room, timed_out, lines))
        check(request(b"PING\n", t) == b"PONG\n", "freed slots serve again")

        # --- a second relay beside the running one
        second = Relay(exe, wine, data_root=r.data_root)
        second.start(wait=False)
        code = second.wait_exit()
        check(code == 0, "second relay exit code %r" % code)
        check(second.stdout() == b"", "the relay prints nothing")
        events.append(BUSY + ("(WSAEADDRINUSE)" if wine else "Address already in use (EADDRINUSE)"))
        check(request(b"PING\n", t) == b"PONG\n", "first relay undisturbed")

        # --- STOP closes every connection, apps included, and ends with 0
        check(request(b"STOP\n", t) == b"BYE\n", "BYE")
        events.append("stop-session ")
        code = r.wait_exit()
        check(code == 0, "exit code %r" % code)
        check(r.stdout() == b"", "the relay prints nothing")
        for a in (app1, app2):
            assert_closed_without_bytes(a, "app at STOP (no close frame)")
        lines = r.log_lines()
        for kind, more, said in ((REFUSED_HTTP, REFUSED_HTTP_MORE, refused),
                                 (REFUSED_ORIGIN, REFUSED_ORIGIN_MORE, origins)):
            check(closes_counted(lines, kind, more)[0] == len(said), "%r: %r" % (said, lines))
            ones = [l for l in lines if l.startswith(kind)]
            check(ones and ones[0] == said[0] and set(ones) <= set(said), "%r: %r" % (said, ones))
        # ping, "PING ", MSG without its blank; 8191 bytes, the 8177-byte frame
        check(closes_logged(lines, GARBAGE)[0] == 3, "garbage closes: %r" % lines)
        check(closes_logged(lines, OVERSIZED)[0] == 2, "oversized closes: %r" % lines)
        lines = without_closes(lines)
        # Wine's words for the code are its own; the code's name is the OS's.
        lines = [BUSY + "(WSAEADDRINUSE)" if wine and l.startswith(BUSY)
                 and l.endswith("(WSAEADDRINUSE)") else l for l in lines]
        check(lines == events, "log:\n%s\nwant:\n%s" % (short(lines), short(events)))

        # --- a relay started right after STOP binds despite TIME_WAIT leftovers
        r.start()
        check(r.log_lines()[-1] == "relay started on 127.0.0.1:47615 ", "restart")
        check(request(b"STOP\n", t) == b"BYE\n", "second STOP")
        check(r.wait_exit() == 0, "restart exit code")
        stalled_app(exe, wine)
        apps_that_never_read(exe, wine)
        bad_input_flood(exe, wine)
        log_rotation(exe, wine)
        print("relay process tests passed")
        return 0
    finally:
        if second:
            second.stop()
        r.cleanup()


if __name__ == "__main__":
    args = arg_parser(__doc__).parse_args()
    sys.exit(run(args.exe, args.wine))
