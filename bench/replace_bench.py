#!/usr/bin/python3
"""`scrivlane replace` on documents of 1, 10 and 100 MB, next to the
fingerprint alone, `cp` of the same file, and the work that a replacement
cannot avoid (replace_floor: three version passes and two writes of the
file, one flushed to the disk as the store flushes it). Best wall time of
several runs, and each command's peak memory against its bound of three times
the document plus five times --new.

    replace_bench.py PATH-TO-scrivlane PATH-TO-replace_floor [ROUNDS]

Runs with a fresh LOCALAPPDATA and SCRIVLANE_NO_LINK=1 in a temporary folder
(on the disk that TMPDIR names), and stops the relay that the first command
starts (run it inside its own network namespace)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time



def run_timed(cmd, env):
    """(seconds, peak resident KiB, stdout) of one fresh process."""
    t = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit("%r failed (%d): %r %r" % (cmd[:2], r.returncode, r.stdout[-200:],
                                                    r.stderr))
    return dt, int(r.stderr.split()[-1]), r.stdout


def main():
    exe = os.path.abspath(sys.argv[1])
    floor_exe = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    root = tempfile.mkdtemp(prefix="scrivlane-replace-bench-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(root, "appdata"),
               SCRIVLANE_NO_LINK="1")
    os.makedirs(env["LOCALAPPDATA"])
    new_text = "MARKER-B"
    try:
        # What the process holds with next to no document (the program, the C
        # library, the stack): the bound is for what the document adds to it.
        tiny = os.path.join(root, "tiny.html")
        with open(tiny, "wb") as f:
            f.write(b"<body>MARKER-A</body>")
        v = subprocess.run([exe, "read", tiny], env=env, check=True,
                           stdout=subprocess.PIPE).stdout.split(b"\n", 1)[0][8:]
        _, base_kib, _ = run_timed([exe, "replace", tiny, "--base", v.decode(), "--old",
                                    "MARKER-A", "--new", new_text], env)
        print("peak of a replace of a 21-byte document: %d KiB (subtracted below)" % base_kib)
        print("%-7s %9s %9s %9s %9s %6s %11s %11s %11s" % (
            "size", "fp ms", "cp ms", "floor ms", "replace", "ratio", "peak-base",
            "bound", "cp peak"))
        for mb in (1, 10, 100):
            doc = os.path.join(root, "doc%d.html" % mb)
            line = b"<p>" + b"x" * 92 + b"</p>\n"
            body = line * (mb * 1024 * 1024 // len(line) - 1)
            with open(doc, "wb") as f:
                f.write(b"<html><body>\n" + body[: len(body) // 2] + b"<p>MARKER-A</p>\n" +
                        body[len(body) // 2:] + b"</body></html>\n")
            size = os.path.getsize(doc)
            out = subprocess.run([floor_exe, doc, str(rounds)], check=True,
                                 stdout=subprocess.PIPE).stdout.decode().split()
            fp_ms, floor_ms = float(out[1]), float(out[3])

            version = subprocess.run([exe, "read", doc], env=env, check=True,
                                     stdout=subprocess.PIPE).stdout.split(b"\n", 1)[0][8:]
            marks = ["MARKER-A", "MARKER-B"]
            best, peak = None, 0
            for i in range(rounds):
                old, new = marks[i % 2], marks[(i + 1) % 2]
                dt, kib, stdout = run_timed([exe, "replace", doc, "--base", version.decode(),
                                             "--old", old, "--new", new], env)
                version = stdout.split(b"ok version ", 1)[1][:16]
                best = dt if best is None else min(best, dt)
                peak = max(peak, kib)

            cp_best, cp_peak = None, 0
            for _ in range(rounds):
                dt, kib, _ = run_timed(["cp", doc, doc + ".copy"], env)
                cp_best = dt if cp_best is None else min(cp_best, dt)
                cp_peak = max(cp_peak, kib)
            os.remove(doc + ".copy")

            bound_kib = (3 * size + 5 * len(new_text)) // 1024
            print("%-7s %9.1f %9.1f %9.1f %9.1f %6.2f %7d KiB %7d KiB %7d KiB" % (
                "%d MB" % mb, fp_ms, cp_best * 1000, floor_ms, best * 1000,
                best * 1000 / floor_ms, peak - base_kib, bound_kib, cp_peak))
            os.remove(doc)
    finally:
        subprocess.run([exe, "stop-session"], env=env, stdout=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
