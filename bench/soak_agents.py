#!/usr/bin/python3
"""N agents on one shared document for S seconds.

Each agent has a marker of its own in the document ("AGENT03-00000041") and
loops: `find` its marker (the version and one match), then `replace` it with
the next number on that version. An ok replace moves its count on; a refusal
(another agent's write came first) is counted and the loop goes on. Since an
agent only ever replaces the number it last wrote, a write of its that was
lost shows at once (find no longer finds it) and again at the end.

Afterwards the document must be exactly the starting document with each
agent's marker at the number of its ok replaces: no ok replace lost, no other
byte changed. The session's snapshot folder is measured at the end, against
the store's bound (256 MB and 1,000 snapshots).

    soak_agents.py --exe build/rel/scrivlane [--agents 8] [--seconds 30] [--kb 240]
    soak_agents.py --exe build/windows/scrivlane.exe \\
                   --launcher build/windows/tests/scrivlane_launch.exe

Prints the counts; exits 1 when a write was lost or the document is not what
the ok replaces made it, 2 with --check-bound when the snapshot folder is
over the bound, 3 when a find or replace printed an error (nothing lost, but
no error is expected here), else 0."""
import os
import sys
import threading
import time

import soak_common as sc

NAME = "doc.html"


def marker(agent, n):
    return "AGENT%02d-%08d" % (agent, n)


def make_doc(agents, size):
    """The document with %s where each agent's marker goes, spread through it."""
    filler = b"<p>" + b"y" * 72 + b" &amp; some text</p>\n"
    lines = max(agents + 1, size // len(filler))
    parts = [b"<html><head><title>soak</title></head><body>\n"]
    every = lines // (agents + 1)
    placed = 0
    for i in range(lines):
        parts.append(filler)
        if i % every == every - 1 and placed < agents:
            parts.append(b"<p>%s</p>\n")
            placed += 1
    parts.append(b"</body></html>\n")
    return b"".join(parts)


def main():
    def extra(ap):
        ap.add_argument("--agents", type=int, default=8)
        ap.add_argument("--seconds", type=float, default=30)
        ap.add_argument("--kb", type=int, default=240, help="document size in KB (10^3 bytes)")
        ap.add_argument("--check-bound", action="store_true",
                        help="exit 2 when the snapshot folder is over the store's bound")
    opts = sc.arguments(__doc__, extra)
    soak = sc.Soak(opts)
    template = make_doc(opts.agents, opts.kb * 1000)
    assert template.count(b"%s") == opts.agents
    with open(soak.path(NAME), "wb") as f:
        f.write(template % tuple(marker(a, 0).encode() for a in range(opts.agents)))
    print("soak_agents: %s, %d agents, %g s, document %d bytes"
          % (soak.mode, opts.agents, opts.seconds, os.path.getsize(soak.path(NAME))))
    sys.stdout.flush()

    ok = [0] * opts.agents
    refused = [0] * opts.agents
    other = [0] * opts.agents  # a find or replace that printed an error
    problems = []
    lock = threading.Lock()
    start = time.monotonic()
    deadline = start + opts.seconds

    def agent(a):
        n = 0
        while time.monotonic() < deadline:
            try:
                version, found = soak.find_version(NAME, marker(a, n))
            except Exception as e:
                with lock:
                    other[a] += 1
                    if other[a] <= 3:
                        problems.append("agent %d: %s" % (a, e))
                continue
            if found != 1:
                with lock:
                    problems.append("agent %d: LOST: its marker %s is not in the document "
                                    "(found %d) after %d ok replaces"
                                    % (a, marker(a, n), found, ok[a]))
                return
            code, out, err = soak.run(["replace", soak.arg(NAME), "--base", version,
                                       "--old", marker(a, n), "--new", marker(a, n + 1)])
            if code == 0 and out.startswith(b"ok version "):
                n += 1
                ok[a] += 1
            elif code == 1 and out.startswith(b"refused: "):
                refused[a] += 1
            else:
                # Not a loss by itself (the document is checked at the end),
                # but nothing a replace should print here.
                with lock:
                    other[a] += 1
                    if other[a] <= 3:
                        problems.append("agent %d: replace gave %d: %r %r"
                                        % (a, code, out[-300:], err[-300:]))

    threads = [threading.Thread(target=agent, args=(a,)) for a in range(opts.agents)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        with open(soak.path(NAME), "rb") as f:
            now = f.read()
        expect = template % tuple(marker(a, ok[a]).encode() for a in range(opts.agents))
        lost = 0
        if now != expect:
            for a in range(opts.agents):
                if marker(a, ok[a]).encode() not in now:
                    lost += 1
                    problems.append("agent %d: LOST: the document does not hold %s, its "
                                    "%d ok replaces' result" % (a, marker(a, ok[a]), ok[a]))
            if not lost:
                problems.append("CORRUPT: the markers are right but other bytes differ")
        print("%d agents x %.1f s: %d ok, %d refused, %d other, %d lost"
              % (opts.agents, elapsed, sum(ok), sum(refused), sum(other), lost))
        print("per agent ok/refused: %s" % " ".join("%d/%d" % (ok[a], refused[a])
                                                    for a in range(opts.agents)))
        within = sc.print_snapshots(soak)
        soak.print_launch_failures()
    finally:
        soak.finish(problems)
    faulty = any("LOST" in p or "CORRUPT" in p for p in problems)
    print("soak_agents: %s" % ("FAILED" if faulty or sum(other) else "ok"))
    if faulty:
        return 1
    if opts.check_bound and not within:
        return 2
    return 3 if sum(other) else 0


if __name__ == "__main__":
    sys.exit(main())
