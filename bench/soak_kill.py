#!/usr/bin/python3
"""Replaces of a large document (about 9.6 MB) killed at random moments.

Each trial starts `replace` of the document's one marker with the next one,
kills it with SIGKILL at a random moment of a replace's usual duration
(natively the tool itself; under Wine the tool's own process below the
launcher, which is what TerminateProcess does to it), and then checks:
  - the document is exactly the old bytes or exactly the new ones, and `find`
    gives the version of what it is (the old version when nothing was
    written), and
  - the next replace, with that version as its base, succeeds and writes
    exactly the bytes expected.
The temporary file beside the document ("<doc>.scrivlane-tmp") that a kill
may leave is counted; the next replace deletes and remakes it, and none may
be left after it. Snapshot temporaries ("*.tmp.html") are counted the same way.

    soak_kill.py --exe build/rel/scrivlane [--kills 283] [--mb 9.6]
    soak_kill.py --exe build/windows/scrivlane.exe \\
                 --launcher build/windows/tests/scrivlane_launch.exe --kills 102

Prints the counts; exits 1 when any document was neither the old nor the new
bytes, or a replace after a kill failed, else 0."""
import os
import random
import signal
import statistics
import subprocess
import sys
import time

import soak_common as sc

NAME = "doc.html"


def marker(n):
    return "SOAK-MARK-%08d" % n


def make_doc(size):
    line = b"<p>" + b"x" * 92 + b"</p>\n"
    body = line * max(1, (size - 64) // len(line))
    half = len(body) // 2 // len(line) * len(line)
    return (b"<html><body>\n" + body[:half] + b"<p>%s</p>\n" + body[half:] +
            b"</body></html>\n")


def main():
    def extra(ap):
        ap.add_argument("--kills", type=int, default=283,
                        help="how many replaces to kill while they run")
        ap.add_argument("--mb", type=float, default=9.6, help="document size in MB (10^6 bytes)")
        ap.add_argument("--clear-every", type=int, default=50,
                        help="run stop-session every N trials, so that a store without a bound "
                        "on its snapshots does not fill the disk (0: never)")
    opts = sc.arguments(__doc__, extra)
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    if opts.launcher:
        sc.become_subreaper()
    soak = sc.Soak(opts)
    template = make_doc(int(opts.mb * 1e6))
    print("soak_kill: %s, %d kills, document %d bytes, seed %d"
          % (soak.mode, opts.kills, len(template) + len(marker(0)), seed))
    sys.stdout.flush()
    problems = []
    counts = dict(old=0, new=0, finished=0, tmp_after_kill=0, snaptmp_after_kill=0,
                  tmp_after_next=0, recovered=0)
    try:
        n = 0
        cur = template % marker(n).encode()
        with open(soak.path(NAME), "wb") as f:
            f.write(cur)
        version, found = soak.find_version(NAME, marker(n))
        assert found == 1, found

        def full_replace(version, n):
            """One replace to its end: (new version, seconds) or raises."""
            t = time.perf_counter()
            code, out, err = soak.run(["replace", soak.arg(NAME), "--base", version,
                                       "--old", marker(n), "--new", marker(n + 1)])
            dt = time.perf_counter() - t
            if code != 0 or not out.startswith(b"ok version "):
                raise RuntimeError("replace %s -> %s (base %s) gave %d: %r %r"
                                   % (marker(n), marker(n + 1), version, code, out[-400:],
                                      err[-400:]))
            return out[11:27].decode(), dt

        # How long a whole replace takes, so that the kills fall inside one
        # (and a relay is running before the first kill).
        durations = []
        for _ in range(3):
            version, dt = full_replace(version, n)
            n += 1
            durations.append(dt)
        cur = template % marker(n).encode()
        print("a whole replace: %.0f ms (median of 3); each kill falls in 0..the median of "
              "the last 9" % (statistics.median(durations) * 1000))
        sys.stdout.flush()

        snap_tmps = set()
        start = time.perf_counter()
        trial = 0
        while counts["old"] + counts["new"] - counts["finished"] < opts.kills:
            trial += 1
            span = statistics.median(durations[-9:])
            nxt = template % marker(n + 1).encode()
            before = sc.children() if opts.launcher else None
            spawned = soak.spawn(["replace", soak.arg(NAME), "--base", version,
                                  "--old", marker(n), "--new", marker(n + 1)])
            proc = spawned[0]
            delay = rng.uniform(0, span)
            time.sleep(delay)
            finished = proc.poll() is not None
            if opts.launcher:
                # The tool's own process: what appeared below this one since
                # the launcher started, the launcher aside.
                for pid in sc.children() - before - {proc.pid}:
                    try:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    except (ProcessLookupError, ChildProcessError):
                        pass
                try:
                    proc.wait(timeout=soak.timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
            elif not finished:
                proc.kill()
            code, out, err = sc.collect(spawned, soak.timeout)
            if soak.launch_failed((code, out, err)):
                soak.launch_failures += 1
                with open(soak.path(NAME), "rb") as f:
                    if f.read() != cur:
                        problems.append("trial %d: a run Wine never started changed the "
                                        "document" % trial)
                        break
                continue
            finished = finished or (code == 0 and out.startswith(b"ok version "))

            with open(soak.path(NAME), "rb") as f:
                now = f.read()
            if now == cur:
                state, expect_version = "old", version
                counts["old"] += 1
            elif now == nxt:
                state, expect_version = "new", None
                counts["new"] += 1
                n += 1
            else:
                keep = soak.path("corrupt-%d.html" % trial)
                os.rename(soak.path(NAME), keep)
                problems.append("trial %d (kill after %.1f ms): the document is neither the old "
                                "nor the new bytes (%d bytes; kept in %s)"
                                % (trial, delay * 1000, len(now), keep))
                break
            if finished:
                counts["finished"] += 1
            if os.path.exists(soak.path(NAME + ".scrivlane-tmp")):
                counts["tmp_after_kill"] += 1
            left = soak.snapshot_temporaries()
            counts["snaptmp_after_kill"] += len(left - snap_tmps)
            snap_tmps |= left

            got, found = soak.find_version(NAME, marker(n))
            if found != 1 or (expect_version is not None and got != expect_version):
                problems.append("trial %d (kill after %.1f ms, %s): find gives version %s, "
                                "found %d; expected %s" % (trial, delay * 1000, state, got,
                                                            found, expect_version))
                break
            version = got
            try:
                version, dt = full_replace(version, n)
                durations.append(dt)
            except RuntimeError as e:
                problems.append("trial %d (kill after %.1f ms, %s): the next replace failed: %s"
                                % (trial, delay * 1000, state, e))
                break
            n += 1
            cur = template % marker(n).encode()
            with open(soak.path(NAME), "rb") as f:
                if f.read() != cur:
                    problems.append("trial %d: the replace after the kill wrote other bytes"
                                    % trial)
                    break
            counts["recovered"] += 1
            if os.path.exists(soak.path(NAME + ".scrivlane-tmp")):
                counts["tmp_after_next"] += 1
                problems.append("trial %d: a temporary file is left after a whole replace"
                                % trial)
            if opts.clear_every and trial % opts.clear_every == 0:
                sc.print_snapshots(soak, "after %d trials, before stop-session" % trial)
                soak.run(["stop-session"])
                snap_tmps = set()
            if trial % 25 == 0:
                print("  %d trials, %.0f s" % (trial, time.perf_counter() - start))
                sys.stdout.flush()

        trials = counts["old"] + counts["new"]
        print("%d trials, %d of them kills of a running replace: %d left the old bytes, %d the "
              "new (%d more had finished before the kill)%s"
              % (trials, trials - counts["finished"], counts["old"],
                 counts["new"] - counts["finished"], counts["finished"],
                 ", 0 corrupt" if not problems else ""))
        print("the next replace succeeded after %d of %d trials" % (counts["recovered"], trials))
        print("left after a kill: %d temporary files beside the document (each reused by the "
              "next replace), %d snapshot temporaries; after the next replace: %d"
              % (counts["tmp_after_kill"], counts["snaptmp_after_kill"],
                 counts["tmp_after_next"]))
        sc.print_snapshots(soak)
        soak.print_launch_failures()
    finally:
        soak.finish(problems)
    print("soak_kill: %s" % ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
