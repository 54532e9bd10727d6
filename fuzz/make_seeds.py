#!/usr/bin/python3
"""Writes the seed corpus of relay_fuzz (see the input format at the top of
relay_fuzz.cpp). Run from anywhere; rewrites fuzz/corpus/relay/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "relay")
ORIGIN = b"https://app.scrivlane.example"


def seg(slot, data):
    if len(data) < 255:
        return bytes([slot, len(data)]) + data
    return bytes([slot, 255]) + struct.pack("<H", len(data)) + data


def close(slot):
    return bytes([4 | slot])


def stall(slot):
    return bytes([8 | slot])


def head(origin=ORIGIN, key=b"dGhlIHNhbXBsZSBub25jZQ=="):
    return (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\nOrigin: " + origin +
            b"\r\nSec-WebSocket-Version: 13\r\n\r\n")


def frame(opcode, payload, masked=True, fin=True):
    b = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if masked else 0
    n = len(payload)
    b += bytes([m | n]) if n <= 125 else bytes([m | 126]) + struct.pack(">H", n)
    if not masked:
        return b + payload
    key = b"\x11\x22\x33\x44"
    return b + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


seeds = {
    "ping": seg(0, b"PING\n"),
    "ping_crlf_split": seg(0, b"PI") + seg(0, b"NG\r") + seg(0, b"\n"),
    "msg_human_stop": seg(0, b"MSG hello\n") + seg(1, b"HUMAN?\n") + seg(2, b"STOP\n"),
    "ping_stop_together": seg(0, b"PING\nSTOP\n"),
    "bad_lines": seg(0, b"ping\n") + seg(1, b"MSG\n") + seg(2, b"POST / HTTP/1.1\r\n\r\n"),
    "full_buffer": seg(0, b"A" * 8191),
    "nul_line": seg(0, b"PI\0NG\n") + close(0),
    "app_notes": seg(1, head()) + seg(1, frame(1, b"human-saved 5120") + frame(1, b"human-saved abc", masked=False)) +
                 seg(0, b"HUMAN?\n"),
    "app_msg_fanout": seg(1, head()) + seg(2, head()) + seg(0, b"MSG web+scrivlane:agent-saved?file=a.html&v=0123456789abcdef&t=1\n"),
    "app_ping_close": seg(1, head()) + seg(1, frame(9, b"abc") + frame(10, b"") + frame(2, b"bin") + frame(8, b"\x03\xe8")),
    "app_fragments": seg(3, head()) + seg(3, frame(1, b"human-saved 1", fin=False) + frame(0, b"23")),
    "app_split_frame": seg(1, head()) + b"".join(seg(1, bytes([b])) for b in frame(1, b"human-saved " + b"9" * 300)),
    "app_long_text": seg(1, head()) + seg(1, frame(1, b"human-saved " + b"7" * 2000)),
    "app_limits": seg(1, head()) + seg(1, frame(2, b"x" * 8176)) + seg(2, head()) +
                  seg(2, b"\x82\xfe\x1f\xf1") + seg(3, head()) + seg(3, b"\x81\x7f"),
    "app_disconnect": seg(1, head()) + close(1) + seg(0, b"MSG x\n"),
    "refused": seg(0, head(origin=b"https://evil.example")) + seg(1, head(key=b"")) +
               seg(2, b"GET / HTTP/1.1\r\norigin : x\r\n\r\n"),
    "head_with_frame_behind": seg(1, head() + frame(1, b"human-saved 1")) + seg(0, b"HUMAN?\n"),
    "http_requests": seg(1, head()) + seg(0, b"MSG /x HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n\r\n") +
                     seg(2, b"MSG hello\r\nHost: a\r\n") + seg(3, b"PING * HTTP/2.0\n") +
                     seg(0, b"MSG /x HTTP/1.10\n"),
    "stalled_peers": seg(1, head()) + seg(2, head()) + stall(1) + seg(0, b"MSG hello\n") +
                     seg(0, b"MSG again\n") + stall(2) + seg(2, frame(9, b"abc")) + stall(3) +
                     seg(3, head()) + seg(0, b"HUMAN?\n") + stall(0) + seg(0, b"PING\n"),
    "notes_65": seg(1, head()) + seg(1, b"".join(frame(1, b"human-saved %d" % i) for i in range(65))) +
                seg(0, b"HUMAN?\n"),
}

os.makedirs(OUT, exist_ok=True)
for name in os.listdir(OUT):
    os.remove(os.path.join(OUT, name))
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(seeds), OUT))
