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
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, lines in SEEDS.items():
        for chunk in (0, 7):
            with open(os.path.join(OUT, "%s-%d" % (name, chunk)), "wb") as f:
                f.write(bytes([chunk]) + "\r\n".join(lines).encode() + b"\n")


if __name__ == "__main__":
    main()
