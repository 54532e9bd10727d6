#!/usr/bin/python3
"""Windows, under Wine: another program holds the document open while
`replace` renames over it.

Each trial starts scrivlane_file_holder (tests/e2e/file_holder.cpp), which
opens the document with read and write sharing but no delete sharing (so
that no rename can replace it), and once the replacement's temporary file
appears waits a random delay (0..--max-delay ms) and then appends the
person's save and lets go. Meanwhile `replace` runs on the version the
document had before. The save must survive every trial: the replace is
refused (it saw the save), or says it cannot write (still held after its
second of retries), or, when it wrote, wrote after the save and kept it.

    soak_holder.py --exe build/windows/scrivlane.exe \\
                   --launcher build/windows/tests/scrivlane_launch.exe [--trials 244]

The holder is found beside the tool (--holder to name it). Prints the
counts; exits 1 when a save was lost or the document is none of what the
outcome allows, else 0."""
import os
import random
import sys
import time

import soak_common as sc
import harness

NAME = "doc.html"
DOC = (b"<html><body>\n<p>The quick brown dog jumps over the lazy cat.</p>\n"
       + b"<p>filler text for the held document</p>\n" * 200 + b"</body></html>\n")


def main():
    def extra(ap):
        ap.add_argument("--trials", type=int, default=244)
        ap.add_argument("--max-delay", type=int, default=1600,
                        help="the holder's longest wait after the temporary appears, ms")
        ap.add_argument("--holder", help="scrivlane_file_holder.exe (default: beside --exe)")
    opts = sc.arguments(__doc__, extra)
    if not opts.launcher:
        print("soak_holder: Windows only (give --launcher and the Windows build)")
        return 2
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    holder = os.path.abspath(opts.holder or os.path.join(os.path.dirname(opts.exe),
                                                         "scrivlane_file_holder.exe"))
    soak = sc.Soak(opts)
    base = harness.version(DOC)
    replaced = DOC.replace(b"dog", b"fox", 1)
    print("soak_holder: %d trials, delays 0..%d ms, seed %d" % (opts.trials, opts.max_delay, seed))
    sys.stdout.flush()
    counts = dict(refused=0, cannot_write=0, written=0, lost=0, other=0, left=0)
    problems = []
    delays = {}
    start = time.perf_counter()
    try:
        for trial in range(1, opts.trials + 1):
            for leftover in (NAME, NAME + ".held"):
                if os.path.exists(soak.path(leftover)):
                    os.remove(soak.path(leftover))
            with open(soak.path(NAME), "wb") as f:
                f.write(DOC)
            saved = b"<!-- PERSON SAVED THIS, trial %d -->" % trial
            delay = rng.randint(0, opts.max_delay)
            for _ in range(5):
                held = soak.spawn([soak.arg(NAME), str(delay), saved.decode()], exe=holder)
                wait_until = time.monotonic() + soak.timeout
                while not os.path.exists(soak.path(NAME + ".held")):
                    if held[0].poll() is not None or time.monotonic() > wait_until:
                        break
                    time.sleep(0.01)
                else:
                    break
                got = sc.collect(held, 10)
                if not soak.launch_failed(got):
                    raise RuntimeError("trial %d: the holder never held the document: %r"
                                       % (trial, got))
                soak.launch_failures += 1
            code, out, err = soak.run(["replace", soak.arg(NAME), "--base", base,
                                       "--old", "dog", "--new", "fox"])
            hcode = sc.collect(held, soak.timeout)[0]
            with open(soak.path(NAME), "rb") as f:
                now = f.read()
            if code == 1 and out.startswith(b"refused: "):
                outcome, allowed = "refused", [DOC + saved]
            elif code == 2 and out.startswith(b"error: cannot write "):
                outcome, allowed = "cannot_write", [DOC + saved]
            elif code == 0 and out.startswith(b"ok version "):
                outcome, allowed = "written", [replaced + saved]
            else:
                outcome, allowed = "other", []
                problems.append("trial %d (delay %d ms): replace gave %d: %r %r"
                                % (trial, delay, code, out[-300:], err[-300:]))
            counts[outcome] += 1
            delays.setdefault(outcome, []).append(delay)
            if saved not in now:
                counts["lost"] += 1
                problems.append("trial %d (delay %d ms, %s, holder exit %d): LOST: the "
                                "person's save is not in the document (%d bytes)"
                                % (trial, delay, outcome, hcode, len(now)))
            elif allowed and now not in allowed:
                problems.append("trial %d (delay %d ms, %s): CORRUPT: the document is %d "
                                "bytes, none of what that outcome allows"
                                % (trial, delay, outcome, len(now)))
            elif hcode != 0:
                problems.append("trial %d (delay %d ms): the holder failed (exit %d)"
                                % (trial, delay, hcode))
            if os.path.exists(soak.path(NAME + ".scrivlane-tmp")):
                counts["left"] += 1
            if trial % 25 == 0:
                print("  %d trials, %.0f s" % (trial, time.perf_counter() - start))
                sys.stdout.flush()
        print("%d holder trials: %d refused, %d cannot write, %d written, %d other; %d lost; "
              "%d left a temporary file" % (opts.trials, counts["refused"],
                                           counts["cannot_write"], counts["written"],
                                           counts["other"], counts["lost"], counts["left"]))
        soak.print_launch_failures()
        for outcome, ds in sorted(delays.items()):
            print("  %s: holder delays %d..%d ms" % (outcome, min(ds), max(ds)))
    finally:
        soak.finish(problems)
    faulty = counts["lost"] or any("CORRUPT" in p for p in problems) or counts["other"]
    print("soak_holder: %s" % ("FAILED" if faulty else "ok"))
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
