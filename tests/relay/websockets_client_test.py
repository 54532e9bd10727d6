#!/usr/bin/python3
"""A third-party WebSocket client (Debian's python3-websockets) against the
real relay: handshake from the allowed origin, MSG texts as text messages
(the 125- and 126-byte forms), human-save notes, ping/pong, close, a
refused origin; and the slots that idle connections and forged apps cannot
all hold, with the real tool's replace reaching a real app beside them.

  unshare -n bash -c 'ip link set lo up; websockets_client_test.py --exe scrivlane'
  (--wine to run scrivlane.exe under wine)
"""
import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_proc import (Relay, arg_parser, closes_counted, connect, read_to_close,  # noqa: E402
                        request)

ORIGIN = "https://app.websockets-test.example"
URI = "ws://127.0.0.1:47615/"


async def scenario(r):
    loop = asyncio.get_running_loop()
    ask = lambda line: loop.run_in_executor(None, request, line, r.timeout)
    async with websockets.connect(URI, origin=ORIGIN, compression=None,
                                  ping_interval=None) as a, \
            websockets.connect(URI, origin=ORIGIN, compression=None,
                               ping_interval=None) as b:
        for text in ("hello", "m" * 125, "n" * 126, "p" * 8186, ""):
            reply = await ask(("MSG " + text + "\n").encode())
            assert reply == b"OK 2\n", reply
            for ws in (a, b):
                got = await asyncio.wait_for(ws.recv(), r.timeout)
                assert got == text, (len(got), len(text))
        pong = await a.ping(b"abc")
        await asyncio.wait_for(pong, r.timeout)
        await b.send("human-saved 4096")
        await b.send("not a save")
        await a.send(b"human-saved 1")  # binary: ignored
        await asyncio.sleep(0)
        deadline = loop.time() + r.timeout
        while "from app: not a save" not in r.log_lines():
            assert loop.time() < deadline, r.log_lines()
            await asyncio.sleep(0.02)
        notes = await ask(b"HUMAN?\n")
        assert re.fullmatch(rb"human saved 4096 bytes at \d\d:\d\d:\d\d\n", notes), notes
        await a.close()  # the relay sends no close frame back: the client ends it
    try:
        async with websockets.connect(URI, origin="https://other.example"):
            raise AssertionError("a foreign origin was accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == 403, e.status_code


TIMED_OUT = "no complete request within 2 s, connection closed "
TIMED_OUT_MORE = "more connections closed, no complete request within 2 s: "
MADE_ROOM = "all 32 slots in use, oldest connection that is no app closed "
MADE_ROOM_MORE = "more connections closed, all 32 slots in use: "
APP_ROOM = "28 apps connected, oldest app closed "
APP_ROOM_MORE = "more apps closed, 28 apps connected: "


def run_tool(r, exe, wine, folder, args):
    """The real tool with its data folder in `folder`; its output."""
    env = dict(os.environ, SCRIVLANE_NO_LINK="1", LOCALAPPDATA=folder)
    if wine:
        # Wine sets LOCALAPPDATA itself; set it inside Windows, as the relay's.
        win = lambda p: "Z:" + p.replace("/", "\\")
        args = [win(a) if a.startswith("/") else a for a in args]
        cmd = ["wine", "cmd", "/c", "set LOCALAPPDATA=%s&& set SCRIVLANE_NO_LINK=1&& %s %s"
               % (win(folder), win(exe), " ".join(args))]
    else:
        cmd = [exe] + args
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=r.timeout * 6).stdout


def run_replace(r, exe, wine, folder):
    """read, then replace, of a fresh document beside the running relay; the
    replace's output."""
    doc = os.path.join(folder, "doc.html")
    with open(doc, "wb") as f:
        f.write(b"<body>cat</body>")
    version = run_tool(r, exe, wine, folder, ["read", doc]).split(b"\n")[0][8:].decode()
    return run_tool(r, exe, wine, folder,
                    ["replace", doc, "--base", version, "--old", "cat", "--new", "dog"])


async def real_app_beside(r, exe, wine, holders):
    """With every slot held, a real app still connects, and the tool's
    replace reaches it."""
    loop = asyncio.get_running_loop()
    async with websockets.connect(URI, origin=ORIGIN, compression=None,
                                  ping_interval=None, open_timeout=r.timeout) as app:
        folder = tempfile.mkdtemp(prefix="scrivlane-slots-")
        try:
            out = await loop.run_in_executor(None, run_replace, r, exe, wine, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        assert re.fullmatch(rb"ok version [0-9a-f]{16} \(app notified: OK %d\)\n" % holders, out), out
        got = await asyncio.wait_for(app.recv(), r.timeout)
        assert got.startswith("web+scrivlane:agent-saved?file=doc.html&v="), got


def idle_sockets_hold_no_slot(exe, wine):
    """32 connections that send nothing (or half a head) cannot keep the
    app out: the oldest gives way to a new one, and each is closed 2 s after
    it came unless it completed its request; the log says which."""
    r = Relay(exe, wine)
    idle = []
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        for i in range(32):
            s = connect(r.timeout)
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nOrigin: " + ORIGIN.encode() + b"\r\n")
            idle.append(s)
        asyncio.run(real_app_beside(r, exe, wine, 1))
        for s in idle:
            s.settimeout(r.timeout)
            try:
                assert read_to_close(s) == b"", "an idle connection got bytes"
            except ConnectionResetError:
                pass
        # STOP writes the counts of the last second.
        assert request(b"STOP\n", r.timeout) == b"BYE\n"
        assert r.wait_exit() == 0
        lines = r.log_lines()
        made_room = closes_counted(lines, MADE_ROOM, MADE_ROOM_MORE)[0]
        timed_out = closes_counted(lines, TIMED_OUT, TIMED_OUT_MORE)[0]
        assert made_room + timed_out == 32, lines
        # Natively the app and the tool come well within the 2 s.
        assert wine or made_room >= 1, lines
        assert lines.count("app connected ") == 1, lines
    finally:
        for s in idle:
            s.close()
        r.cleanup()


async def forged_apps(r, exe, wine):
    forged = []
    try:
        for _ in range(32):
            forged.append(await websockets.connect(URI, origin=ORIGIN, compression=None,
                                                   ping_interval=None, open_timeout=r.timeout))
        # 28 forged apps remain, and the real one: 29 are told.
        await real_app_beside(r, exe, wine, 28)
    finally:
        for ws in forged:
            await ws.close()


def forged_apps_hold_at_most_28(exe, wine):
    """Any local program can send the allowed Origin: apps hold at most 28
    slots, the oldest giving way to a new one, so a real app still connects
    and the tool's requests still have slots."""
    r = Relay(exe, wine)
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        asyncio.run(forged_apps(r, exe, wine))
        assert request(b"STOP\n", r.timeout) == b"BYE\n"
        assert r.wait_exit() == 0
        lines = r.log_lines()
        assert lines.count("app connected ") == 33, lines
        assert closes_counted(lines, APP_ROOM, APP_ROOM_MORE)[0] == 5, lines
    finally:
        r.cleanup()


def run(exe, wine):
    r = Relay(exe, wine)
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        asyncio.run(scenario(r))
        r.wait_log("refused browser connection, origin: https://other.example")
        lines = r.log_lines()
        assert lines.count("app connected ") == 2, lines
        assert "app closed " in lines, lines
        assert request(b"STOP\n") == b"BYE\n"
        assert r.wait_exit() == 0
        idle_sockets_hold_no_slot(exe, wine)
        forged_apps_hold_at_most_28(exe, wine)
        print("websockets client test passed")
        return 0
    finally:
        r.cleanup()


if __name__ == "__main__":
    a = arg_parser(__doc__).parse_args()
    sys.exit(run(a.exe, a.wine))
