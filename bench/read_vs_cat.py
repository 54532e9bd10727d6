#!/usr/bin/python3
"""`scrivlane read` against `cat` on documents of 1, 10 and 100 MB: best wall
time of several runs, output to /dev/null, and each one's peak memory.

    read_vs_cat.py PATH-TO-scrivlane

Runs with a fresh LOCALAPPDATA and SCRIVLANE_NO_LINK=1, and stops the relay
that the first read starts (run it inside its own network namespace)."""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def peak_and_time(cmd, env):
    """(best seconds, peak resident KiB) over five runs, each a fresh process."""
    best, peak = None, 0
    for _ in range(5):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        # Through a fresh child each time: RUSAGE_CHILDREN keeps the maximum.
        r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            raise SystemExit("%r failed: %r" % (cmd, r.stderr))
        peak = max(peak, int(r.stderr.split()[-1]))
        best = dt if best is None else min(best, dt)
        del before
    return best, peak


def main():
    exe = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="scrivlane-bench-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"),
               SCRIVLANE_NO_LINK="1")
    os.makedirs(env["LOCALAPPDATA"])
    try:
        print("%-7s %12s %12s %12s %12s" % ("size", "read ms", "cat ms",
                                           "read peak", "cat peak"))
        for mb in (1, 10, 100):
            doc = os.path.join(root, "doc%d.html" % mb)
            line = b"<p>" + b"x" * 92 + b"</p>\n"
            with open(doc, "wb") as f:
                f.write(line * (mb * 1024 * 1024 // len(line)))
            rt, rp = peak_and_time([exe, "read", doc], env)
            ct, cp = peak_and_time(["cat", doc], env)
            print("%-7s %12.1f %12.1f %9d KiB %9d KiB" % ("%d MB" % mb, rt * 1000,
                                                        ct * 1000, rp, cp))
    finally:
        subprocess.run([exe, "stop-session"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
