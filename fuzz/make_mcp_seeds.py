#!/usr/bin/python3
"""Writes the seed corpus of mcp_fuzz (the input format is at the top of
mcp_fuzz.cpp). Run from anywhere; rewrites fuzz/corpus/mcp/."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "mcp")


def req(i, method, params=None):
    m = {"jsonrpc": "2.0", "id": i, "method": method}
    if params is not None:
        m["params"] = params
    return json.dumps(m)


def call(i, name, args):
    return req(i, "tools/call", {"name": name, "arguments": args})


SEEDS = {
    "initialize": [req(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}}),
                   '{"jsonrpc":"2.0","method":"notifications/initialized"}', req("p", "ping")],
    "list": [req(2, "tools/list")],
    "read": [call(3, "read", {"file": "a.html", "offset": 5, "length": 10})],
    "find": [call(4, "find", {"file": "a.html", "text": "x", "from": 0, "limit": 1000, "context": 400})],
    "replace": [call(5, "replace", {"file": "a", "base": "b", "old": "o", "new": "n", "at": 3, "dry_run": True})],
    "edit": [call(6, "edit", {"file": "a", "base": "b", "edits": [{"old": "o", "new": "n"}, {"old": "p", "new": "", "at": 9}]})],
    "stop": [call(7, "stop_session", {})],
    "bad": ["not json", "[1,2]", '{"jsonrpc":"2.0","id":null,"method":"ping"}',
            call(8, "find", {"file": "a\u0000", "text": 1}), "", "\r"],
    "long": ["x" * 5000, req(9, "ping")],
    # 0xF5 L C repeats the last L % 64 + 1 bytes (C + 1) * 256 times, 0xF6 L
    # as often as the repeat before.
    "deep": [b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":[\xf5\x00\x00]\xf6\x00,"b":1}}'],
    # Objects that grow after a deep member, 769 to 1,281 deep.
    "deep2": [b'[{"a":[\xf5\x00\x02]\xf6\x00,"b":1}]'],
    "deep3": [b'{"a":[\xf5\x00\x03]\xf6\x00,"b":1}'],
    "deep4": [b'{"id":1,"a":{"b":[\xf5\x00\x04]\xf6\x00,"c":1}}'],
    # 16,641 deep: before the limit, this overflowed the stack.
    "deep64": [b'{"jsonrpc":"2.0","id":5,"method":"ping","params":{"a":[\xf5\x00\x40]\xf6\x00,"b":1}}'],
    # At the nesting limit, and one deeper.
    "limit": ['{"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":' + "[" * 62 + "]" * 62 + "}}",
              '{"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":' + "[" * 63 + "]" * 63 + "}}"],
    "wide": [b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find","arguments":'
             b'{"file":"a","text":"ab\xf5\x01\x10"}}}'],
    "text": [call(10, "find", {"file": "a", "text": "\ud800"}),
             b'{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"find","arguments":{"file":"a","text":"\xff"}}}'],
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, lines in SEEDS.items():
        text = b"\r\n".join(l if isinstance(l, bytes) else l.encode() for l in lines) + b"\n"
        # Whole chunks and 7-byte ones with the server's line cap; 7-byte
        # ones with the small cap, where the long seed's line is too long.
        for chunk in (0, 7, 128 + 7):
            with open(os.path.join(OUT, "%s-%d" % (name, chunk)), "wb") as f:
                f.write(bytes([chunk]) + text)


if __name__ == "__main__":
    main()
