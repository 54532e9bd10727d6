#!/usr/bin/python3
"""Each command's time over its floor, the least work it cannot avoid, all in
one run: the medians of interleaved rounds (a command, then its floor, then
the next), so that the drift of a shared machine falls on both alike.

    floors.py BUILD-DIR [ROUNDS] [--old OLD-BUILD-DIR] [--pause SECONDS]

BUILD-DIR is a Release build (the package preset: build/package) holding
scrivlane, bench/floor and bench/bench_html_scan. With --old, the scrivlane
of a second build runs beside each command of the first, in the same
rounds, and its ratios are printed below each (as "old"). The floors:

  read+fnv          floor fnv: the file read whole and fingerprinted once
  3 fnv + 2 cp      three of those and two `cp` of the file, the work of a
                    replace whose three fingerprints and two writes ran one
                    after the other
  fnv+memchr+memmem floor scan: read+fnv, then every '<' and every occurrence
                    of the word counted
  durable write     floor replace: read, write a temporary, flush it, rename
                    it over the file, flush the folder
  fnv speed         the fingerprint loop alone, beside the tag scan over the
                    same bytes in memory (bench_html_scan)

Every case on a page of 10 MB or more runs in two modes, reported apart:

  warm              right after the run before it ended, when the memory it
                    freed is still at hand
  reclaimed         --pause seconds (0.6 unless told) after the run before it
                    ended, when a machine that hands freed memory back to its
                    host (free page reporting, common on virtual machines)
                    has taken it, so that fresh memory costs page faults on
                    the host too; on bare metal the two modes agree

Documents are those of find_bench.py (realistic pages of 10 and 100 MB, a
million "x<b>") and html_scan_bench.cpp (100,000 unclosed <br> then 100,000
stray </p>). Each ratio is printed with its goal and whether it is met; also
reported: the page faults (minor) and peak memory of each command. Runs with SCRIVLANE_NO_LINK=1 in a temporary folder, each series of runs
with a LOCALAPPDATA of its own (so that none pays for the snapshots that
another's large documents pushed out of the session's store), and stops the relay that the first command starts, so run
it inside its own network namespace:

    unshare -n sh -c 'ip link set lo up && bench/floors.py build/package'
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from find_bench import ABSENT, FREQUENT, pathological, realistic  # noqa: E402

TINY_ROUNDS = 300


def spawn(argv, env, out_path=None):
    """(wall ms, peak KiB, minor page faults, stdout) of one fresh process,
    standard output into `out_path` (else the null device: a large output
    written to a file, or truncated by the next run, would be timed too)."""
    out = out_path or "/dev/null"
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    t = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    ms = (time.perf_counter() - t) * 1000
    code = os.waitstatus_to_exitcode(status)
    text = b""
    if out_path:
        with open(out_path, "rb") as f:
            text = f.read()
    if code != 0:
        raise SystemExit("%r exited %d: %r" % (argv[:3], code, text[-300:]))
    return ms, ru.ru_maxrss, ru.ru_minflt, text


class series:
    """Samples of one command, kept for the median."""

    def __init__(self):
        self.ms, self.kib, self.faults = [], [], []

    def add(self, sample):
        self.ms.append(sample[0])
        self.kib.append(sample[1])
        self.faults.append(sample[2])
        return sample

    def med(self):
        return statistics.median(self.ms)


def replacer(exe, doc, env, out_path):
    """A replace that swaps MARKER-A and MARKER-B each run, always with the
    version the previous run printed."""
    v = spawn([exe, "find", doc, "MARKER-A"], env, out_path)[3].split(b"\n", 1)[0][8:].decode()
    state = {"v": v, "i": 0}

    def run():
        old, new = ("MARKER-A", "MARKER-B") if state["i"] % 2 == 0 else ("MARKER-B", "MARKER-A")
        s = spawn([exe, "replace", doc, "--base", state["v"], "--old", old, "--new", new],
                  env, out_path)
        state["v"] = s[3].split(b"ok version ", 1)[1][:16].decode()
        state["i"] += 1
        return s
    return run


def with_marker(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    at = data.rindex(b"</body>")
    with open(dst, "wb") as f:
        f.write(data[:at] + b"<p>MARKER-A</p>\n" + data[at:])


def scan_speed(scan_bench):
    """Medians over the tag-dense document, in ms: the scan as the body model
    runs it (no attributes kept), the scan with the attributes, and the
    fingerprint loop."""
    r = subprocess.run([scan_bench, "--benchmark_filter=bm_(scan|scan_tags|fingerprint)_tag_dense",
                        "--benchmark_format=json",
                        "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    got = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            got[b["run_name"]] = b["real_time"]
    return (got["bm_scan_tags_tag_dense"], got["bm_scan_tag_dense"],
            got["bm_fingerprint_tag_dense"])


def make_documents(root):
    for mb in (10, 100):
        p = os.path.join(root, "real%d.html" % mb)
        realistic(p, mb * 1000 * 1000)
        with_marker(p, os.path.join(root, "repl%d.html" % mb))
    pathological(os.path.join(root, "patho.html"))
    with open(os.path.join(root, "stray.html"), "wb") as f:
        f.write(b"<body>" + b"<br>" * 100000 + b"</p>" * 100000 + b"</body>")
    with open(os.path.join(root, "tiny.html"), "wb") as f:
        f.write(b"<html><head><title>t</title></head><body>\n<p>" + b"word " * 180 +
                b"MARKER-A</p>\n</body></html>\n")


def options(argv):
    """(build dir, rounds, old build dir or None, pause seconds)."""
    rest, old, pause = [], None, 0.6
    i = 0
    while i < len(argv):
        if argv[i] == "--old":
            old = os.path.abspath(argv[i + 1])
            i += 2
        elif argv[i] == "--pause":
            pause = float(argv[i + 1])
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    rounds = int(rest[1]) if len(rest) > 1 else 9
    return os.path.abspath(rest[0]), rounds, old, pause


MODES = ("warm", "reclaimed")


def main():
    if sys.argv[1] == "--make":
        make_documents(sys.argv[2])
        return
    build, rounds, old_build, pause = options(sys.argv[1:])
    exe = os.path.join(build, "scrivlane")
    tools = [("", exe)] + ([("old ", os.path.join(old_build, "scrivlane"))] if old_build else [])
    floor = os.path.join(build, "bench", "floor")
    scan_bench = os.path.join(build, "bench", "bench_html_scan")
    cp = shutil.which("cp")
    root = tempfile.mkdtemp(prefix="scrivlane-floors-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"), SCRIVLANE_NO_LINK="1",
               LC_ALL="C")
    os.makedirs(env["LOCALAPPDATA"])
    out = os.path.join(root, "stdout")
    load_before = os.getloadavg()
    try:
        # Made by a process of its own: a child's peak memory is never below
        # what this one holds when it starts the child.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make", root], check=True)
        docs = {mb: os.path.join(root, "real%d.html" % mb) for mb in (10, 100)}
        patho, stray, tiny = (os.path.join(root, n) for n in ("patho.html", "stray.html",
                                                               "tiny.html"))

        # The first command starts the relay; every timed run finds it running.
        spawn([exe, "read", tiny], env)

        # Each row: (label, keys of the commands' series for each tool,
        # floor terms as (times, key of the floor's series), the goal for the
        # ratio). Keys of the large pages' cases are made once per mode.
        rows = []
        s = {}

        # Each series has a data folder of its own: the session keeps 256 MB
        # of snapshots, and the benchmark's many large documents would
        # otherwise push one another's out, so that a command would pay for
        # storing its snapshot again depending on what ran before it.
        folders = [0]

        def series_env():
            folders[0] += 1
            e = dict(env, LOCALAPPDATA=os.path.join(root, "appdata-%d" % folders[0]))
            os.makedirs(e["LOCALAPPDATA"])
            return e

        def measured(key, argv=None, runner=None):
            if key not in s:
                s[key] = (series(), runner or (lambda a=argv, e=series_env(): spawn(a, e)))
            return key

        def copy_of(path, name):
            dst = os.path.join(root, name)
            shutil.copy(path, dst)
            return dst

        for mode in MODES:
            for mb in (10, 100):
                d = docs[mb]
                m = " (%s)" % mode
                fnv = measured("floor fnv %d%s" % (mb, m), [floor, "fnv", d])
                for w in (FREQUENT, ABSENT):
                    rows.append(("find %d MB / read+fnv%s" % (mb, m),
                                 [measured("%sfind %d MB %s%s" % (t, mb, w, m), [x, "find", d, w])
                                  for t, x in tools], [(1, fnv)], 1.2))
                rows.append(("read %d MB / read+fnv%s" % (mb, m),
                             [measured("%sread %d MB%s" % (t, mb, m), [x, "read", d])
                              for t, x in tools], [(1, fnv)], 1.1))
                r = os.path.join(root, "repl%d.html" % mb)
                # Each tool and mode replaces a copy of its own, so that each
                # follows its own versions.
                repl = [measured("%sreplace %d MB%s" % (t, mb, m),
                                 runner=replacer(x, copy_of(r, "r%s%d%s.html" % (
                                     t.strip(), mb, mode)), series_env(), out)) for t, x in tools]
                rows.append(("replace %d MB / 3 fnv + 2 cp%s" % (mb, m), repl,
                             [(3, measured("floor fnv repl %d%s" % (mb, m), [floor, "fnv", r])),
                              (2, measured("cp %d%s" % (mb, m), [cp, r, r + ".copy"]))], 0.9))
                durable = copy_of(r, "floor%d%s.html" % (mb, mode))
                rows.append(("replace %d MB / durable write%s" % (mb, m), repl,
                             [(1, measured("floor replace %d MB%s" % (mb, m),
                                           [floor, "replace", durable]))], 1.2))
        for label, d, words in (("find x<b> x 1M", patho, ("x", ABSENT)),
                                ("find <br> + </p> x 100k", stray, (ABSENT,))):
            fl = measured("floor scan " + label, [floor, "scan", d, words[-1]])
            rows.append((label + " / fnv+memchr+memmem",
                         [measured("%s%s %s" % (t, label, w), [x, "find", d, w])
                          for w in words for t, x in tools], [(1, fl)], 2.0))

        # One round unrecorded: the executables and documents come into memory.
        # Before each run the dirty pages of the one before go to the disk
        # (untimed), so that a flush never waits for another run's writes; a
        # run in the reclaimed mode then waits `pause` seconds. Every other
        # round runs the commands in the reverse order: what a run costs can
        # depend on the run before it (the memory it freed), and a command
        # that always ran first of its row would pay for that alone.
        for r in range(rounds + 1):
            for key in (list(s) if r % 2 == 0 else list(reversed(s))):
                os.sync()
                if key.endswith("(reclaimed)"):
                    time.sleep(pause)
                if r == 0:
                    s[key][1]()
                    continue
                s[key][0].add(s[key][1]())

        tiny_runs = [measured("%sreplace 1 KB" % t, runner=replacer(x, copy_of(tiny, "t%s.html" % (
            t.strip())), series_env(), out)) for t, x in tools]
        tiny_row = ("replace 1 KB, relay running / durable write", tiny_runs,
                    [(1, measured("floor replace 1 KB", [floor, "replace", tiny + ".floor"]))],
                    1.2)
        shutil.copy(tiny, tiny + ".floor")
        for _ in range(TINY_ROUNDS):
            for key in tiny_runs + ["floor replace 1 KB"]:
                os.sync()
                s[key][0].add(s[key][1]())
        rows.append(tiny_row)

        scan_ms, full_scan_ms, fp_ms = scan_speed(scan_bench)
        load_after = os.getloadavg()

        print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f; %d cores; "
              "%d rounds (%d for 1 KB); reclaimed mode after %.1f s" % (
                  load_before + load_after + (os.cpu_count(), rounds, TINY_ROUNDS, pause)))
        print()
        def line(label, a, b, ratio, goal, what, unit="", fmt="%10.2f"):
            met = ratio >= -goal if goal < 0 else ratio <= goal
            print("%-48s %s %s %6.2f %s%4.2f %-4s %s" % (
                label, fmt % a + unit, fmt % b + unit, ratio, ">=" if goal < 0 else "<=",
                abs(goal), "met" if met else "no", what))

        print("%-48s %10s %10s %6s %6s %-4s" % ("work / floor (medians)", "ms", "floor ms",
                                                 "ratio", "goal", ""))
        for label, cmds, terms, goal in rows:
            fl = sum(k * s[key][0].med() for k, key in terms)
            for key in cmds:
                m = s[key][0].med()
                line(label, m, fl, m / fl, goal, key)
        # A speed, not a time: the goal is a least ratio (given as negative).
        line("scan of tag-dense 10 MB / fnv speed", scan_ms, fp_ms, fp_ms / scan_ms, -0.7,
             "(fnv ms / scan ms, the model's scan)")
        line("  the same, attributes kept", full_scan_ms, fp_ms, fp_ms / full_scan_ms, -0.7,
             "(fnv ms / scan ms, html_scan)")
        size = os.path.getsize(docs[100])
        for mode in MODES:
            for w in (FREQUENT, ABSENT):
                for t, _ in tools:
                    key = "%sfind 100 MB %s (%s)" % (t, w, mode)
                    kib = max(s[key][0].kib)
                    line("peak memory of find 100 MB / file size", kib, size // 1024,
                         kib * 1024 / size, 1.35, key, " KiB", "%6d")
        print()
        print("%-40s %10s %10s" % ("command (medians)", "page faults", "peak KiB"))
        for key in sorted(s):
            ser = s[key][0]
            print("%-40s %10d %10d" % (key, statistics.median(ser.faults), max(ser.kib)))
    finally:
        subprocess.run([exe, "stop-session"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
