#!/usr/bin/python3
"""`scrivlane` against `cat` of the same document: the start-up cases first,
then `read` of documents of 1, 10 and 100 MB with each one's peak memory.

    read_vs_cat.py PATH-TO-scrivlane

Start-up cases, on a 1 KB document: the run with no arguments (which touches
no file and no relay), then read, find and replace with the relay running
(replace puts back the text it finds, so that its version stays valid).
Every command is a fresh process, so these times are what each step of an
agent's cycle costs. A command that does not succeed yet (not built) is
reported and skipped.

Runs with a fresh LOCALAPPDATA and SCRIVLANE_NO_LINK=1, and stops the relay
that the first read starts (run it inside its own network namespace)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STARTUP_RUNS = 400


def spawn_ms(argv, env):
    """Wall time of one run, output on /dev/null, and its exit code."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    t = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return (time.perf_counter() - t) * 1000, os.waitstatus_to_exitcode(status)


def compare(name, tool, cat, env, code=0):
    """Median wall times of the tool and of cat, runs interleaved so that the
    machine's drift falls on both alike."""
    _, got = spawn_ms(tool, env)
    if got != code:
        print("%-30s exit %d (expected %d): skipped" % (name, got, code))
        return
    tool_ms, cat_ms = [], []
    for _ in range(STARTUP_RUNS):
        tool_ms.append(spawn_ms(tool, env)[0])
        cat_ms.append(spawn_ms(cat, env)[0])
    t, c = statistics.median(tool_ms), statistics.median(cat_ms)
    print("%-30s %9.3f %9.3f %7.2f" % (name, t, c, t / c))


def peak_and_time(cmd, env):
    """(best seconds, peak resident KiB) over five runs, each a fresh process."""
    best, peak = None, 0
    for _ in range(5):
        t = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            raise SystemExit("%r failed: %r" % (cmd, r.stderr))
        peak = max(peak, int(r.stderr.split()[-1]))
        best = dt if best is None else min(best, dt)
    return best, peak


def version_of(exe, doc, env):
    out = subprocess.run([exe, "read", doc], env=env, capture_output=True).stdout
    return out.split(b"\n", 1)[0].split(b" ")[1].decode()


def startup(exe, cat, root, env):
    doc = os.path.join(root, "doc1k.html")
    body = b"<p>" + b"word " * 180 + b"</p>\n"
    data = b"<html><head><title>t</title></head><body>\n" + body + b"</body></html>\n"
    with open(doc, "wb") as f:
        f.write(data)
    assert 900 <= os.path.getsize(doc) <= 1100
    # The first read starts the relay; every timed run finds it running.
    subprocess.run([exe, "read", doc], env=env, stdout=subprocess.DEVNULL, check=True)
    print("%-30s %9s %9s %7s" % ("1 KB document (median)", "tool ms", "cat ms", "ratio"))
    compare("no arguments", [exe], [cat, doc], env, code=2)
    compare("read, relay running", [exe, "read", doc], [cat, doc], env)
    compare("find, relay running", [exe, "find", doc, "word"], [cat, doc], env)
    v = version_of(exe, doc, env)
    at = str(data.index(b"word"))
    compare("replace, relay running",
            [exe, "replace", doc, "--base", v, "--at", at, "--old", "word", "--new", "word"],
            [cat, doc], env)
    print()


def large(exe, cat, root, env):
    print("%-7s %12s %12s %12s %12s" % ("size", "read ms", "cat ms",
                                       "read peak", "cat peak"))
    for mb in (1, 10, 100):
        doc = os.path.join(root, "doc%d.html" % mb)
        line = b"<p>" + b"x" * 92 + b"</p>\n"
        with open(doc, "wb") as f:
            f.write(line * (mb * 1024 * 1024 // len(line)))
        rt, rp = peak_and_time([exe, "read", doc], env)
        ct, cp = peak_and_time([cat, doc], env)
        print("%-7s %12.1f %12.1f %9d KiB %9d KiB" % ("%d MB" % mb, rt * 1000,
                                                    ct * 1000, rp, cp))


def main():
    exe = os.path.abspath(sys.argv[1])
    cat = shutil.which("cat")
    root = tempfile.mkdtemp(prefix="scrivlane-bench-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"),
               SCRIVLANE_NO_LINK="1")
    os.makedirs(env["LOCALAPPDATA"])
    try:
        startup(exe, cat, root, env)
        large(exe, cat, root, env)
    finally:
        subprocess.run([exe, "stop-session"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
