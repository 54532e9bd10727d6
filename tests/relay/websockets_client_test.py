#!/usr/bin/python3
"""A third-party WebSocket client (Debian's python3-websockets) against the
real relay: handshake from the allowed origin, MSG texts as text messages
(the 125- and 126-byte forms), human-save notes, ping/pong, close, and a
refused origin.

  unshare -n bash -c 'ip link set lo up; websockets_client_test.py --exe scrivlane'
  (--wine to run scrivlane.exe under wine)
"""
import asyncio
import os
import re
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_proc import Relay, arg_parser, request  # noqa: E402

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
        print("websockets client test passed")
        return 0
    finally:
        r.cleanup()


if __name__ == "__main__":
    a = arg_parser(__doc__).parse_args()
    sys.exit(run(a.exe, a.wine))
