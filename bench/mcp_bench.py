#!/usr/bin/python3
"""`scrivlane mcp` on the field task, and its memory over many calls.

1. Seven edits of one word in a copy of a large page (about 88 KB), three
   ways, in interleaved rounds: one `edit` call through one server (after
   one `find`); seven `replace` calls through one server (after one `find`,
   each `at` moved by the earlier ones' growth); and the 22 command-line
   runs an agent needed (a `read`, then for each occurrence `find`,
   `replace`, `find`). Each way starts from a fresh copy and includes its
   server's start and end. Medians of wall time.
2. 1,000 `find` calls on a 1 MB document through one server: its resident
   memory (VmRSS) after 10, 100 and 1,000 calls must not grow.

    mcp_bench.py PATH-TO-scrivlane [ROUNDS]

Runs with a fresh LOCALAPPDATA and SCRIVLANE_NO_LINK=1 in a temporary
folder, and stops the relay that the first call starts (run it inside its
own network namespace)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WORD = "kingfisher"
NEW = "common kingfisher"


def page(size, word_count):
    para = "<p>The survey walked the north bank &amp; counted reeds, herons and moorhens.</p>\n"
    body = []
    n = 0
    while sum(map(len, body)) < size:
        if n < word_count and len(body) % max(1, size // len(para) // (word_count + 1)) == 5:
            body.append("<p>A %s sat on the post by the weir.</p>\n" % WORD)
            n += 1
        else:
            body.append(para)
    assert n == word_count, n
    return ("<!DOCTYPE html>\n<html><head><title>Survey</title>\n<style>p{margin:0}</style>"
            "</head>\n<body>\n" + "".join(body) + "</body></html>\n")


class Server:
    def __init__(self, exe, env, cwd):
        self.p = subprocess.Popen([exe, "mcp"], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}})
        self.p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": params})
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        reply = json.loads(self.p.stdout.readline())
        return reply["result"]

    def call(self, name, args):
        r = self.request("tools/call", {"name": name, "arguments": args})["structuredContent"]
        if r["status"] != "ok":
            raise SystemExit("%s refused: %r" % (name, r))
        return r

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def one_edit(exe, env, cwd, doc):
    s = Server(exe, env, cwd)
    f = s.call("find", {"file": doc, "text": WORD})
    s.call("edit", {"file": doc, "base": f["version"],
                    "edits": [{"old": WORD, "new": NEW, "at": o["offset"]}
                              for o in f["occurrences"]]})
    s.close()


def seven_replaces(exe, env, cwd, doc):
    s = Server(exe, env, cwd)
    f = s.call("find", {"file": doc, "text": WORD})
    version, shift = f["version"], 0
    for o in f["occurrences"]:
        r = s.call("replace", {"file": doc, "base": version, "old": WORD, "new": NEW,
                               "at": o["offset"] + shift})
        version, shift = r["version"], shift + len(NEW) - len(WORD)
    s.close()


def cli_runs(exe, env, cwd, doc):
    def run(*args):
        r = subprocess.run([exe] + list(args), env=env, cwd=cwd, capture_output=True)
        if r.returncode != 0:
            raise SystemExit("%r: %r" % (args, r.stdout[-300:]))
        return r.stdout.decode()

    version = run("read", doc).split("\n", 1)[0].split()[1]
    for i in range(7):
        out = run("find", doc, "A " + WORD).split("\n")  # the occurrences not yet changed
        version = out[0].split()[1]
        at = str(int(out[2].split(":")[0].split()[1]) + 2)
        out = run("replace", doc, "--base", version, "--at", at, "--old", WORD, "--new", NEW)
        version = out.split()[2]
        run("find", doc, NEW)
    return version


def main():
    exe = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    root = tempfile.mkdtemp(prefix="scrivlane-mcp-bench-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"), SCRIVLANE_NO_LINK="1")
    os.makedirs(env["LOCALAPPDATA"])
    try:
        large = page(88 * 1024, 7)
        want = large.replace(WORD, NEW)
        ways = [("one edit call", one_edit), ("7 replace calls", seven_replaces),
                ("22 command-line runs", cli_runs)]
        times = {name: [] for name, _ in ways}
        for _ in range(rounds):
            for name, way in ways:
                path = os.path.join(root, "page.html")
                with open(path, "w") as f:
                    f.write(large)
                t = time.perf_counter()
                way(exe, env, root, "page.html")
                times[name].append(time.perf_counter() - t)
                with open(path) as f:
                    if f.read() != want:
                        raise SystemExit("%s: wrong result" % name)
        print("field task: 7 edits in a %d-byte page, median of %d interleaved rounds"
              % (len(large), rounds))
        for name, _ in ways:
            print("  %-22s %8.1f ms" % (name, 1000 * statistics.median(times[name])))

        big = page(1024 * 1024, 7)
        with open(os.path.join(root, "big.html"), "w") as f:
            f.write(big)
        s = Server(exe, env, root)
        rss = {}
        for i in range(1, 1001):
            s.call("find", {"file": "big.html", "text": "moorhens", "limit": 1000})
            if i in (10, 100, 1000):
                rss[i] = s.rss_kib()
        s.close()
        print("1000 find calls on a %d-byte document, one server: VmRSS %s KiB"
              % (len(big), ", ".join("%d after %d" % (rss[i], i) for i in sorted(rss))))
        print("  growth from call 100 to 1000: %d KiB" % (rss[1000] - rss[100]))
    finally:
        subprocess.run([exe, "stop-session"], env=env, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
