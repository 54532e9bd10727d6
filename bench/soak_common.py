"""What the soaks share: the tool natively or (the Windows build) under Wine
through the launcher of tests/e2e/harness.py, one session folder per soak,
and the session's snapshot folder measured.

A soak is started as  soak_x.py --exe PATH [--launcher PATH] [options];
with --launcher the exe is the Windows build. Everything a soak makes is in
one temporary folder, deleted at the end. Run it inside its own network
namespace (the tool may start a relay); under Wine with a WINEPREFIX of the
caller's own."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

# The bound the store keeps on one session's snapshots.
SNAPSHOT_BYTES_MAX = 256 * 1024 * 1024
SNAPSHOT_COUNT_MAX = 1000


def arguments(doc, extra):
    """The common options, then those of the soak: extra(parser)."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", required=True, help="the scrivlane executable")
    ap.add_argument("--launcher", help="scrivlane_launch.exe: run the Windows build under Wine")
    ap.add_argument("--seed", type=int, default=None, help="random seed (printed when not given)")
    extra(ap)
    return ap.parse_args()


class Soak:
    """One session: a documents folder and a LOCALAPPDATA of its own."""

    def __init__(self, opts):
        self.tool = harness.Tool(opts.exe, opts.launcher)
        self.mode = self.tool.mode
        self.root = tempfile.mkdtemp(prefix="scrivlane-soak-")
        self.docs = os.path.join(self.root, "docs")
        self.appdata = os.path.join(self.root, "appdata")
        os.makedirs(self.docs)
        os.makedirs(self.appdata)
        self.env = {"LOCALAPPDATA": self.tool.host_arg(self.appdata), "SCRIVLANE_NO_LINK": "1"}
        if self.mode == "native":
            self.env["HOME"] = os.path.join(self.root, "home")
            self.env["XDG_STATE_HOME"] = os.path.join(self.root, "state")
            os.makedirs(self.env["HOME"])
        self.launch_failures = 0
        self.timeout = harness.WINE_TIMEOUT if self.mode == "wine" else harness.NATIVE_TIMEOUT

    def path(self, name):
        return os.path.join(self.docs, name)

    def arg(self, name):
        """The document in the tool's own form (a Windows path under Wine)."""
        if self.mode == "native":
            return self.path(name)
        return self.tool.host_arg(self.docs) + "\\" + name

    def command(self, args, exe=None):
        tool = self.tool
        if exe is not None:
            # Another program of the Windows build, through the same launcher.
            tool = harness.Tool.__new__(harness.Tool)
            tool.__dict__.update(self.tool.__dict__)
            tool.exe = exe
            tool.exe_arg = self.tool.host_arg(exe)
        return tool.command(list(args), dict(self.env))

    def run(self, args):
        """(exit code, stdout, stderr) of one run to its end. Output goes to
        files, not pipes: a relay the command starts would hold a pipe open.
        Under load Wine now and then fails to start the tool at all (the
        launcher says so and exits 127): that run is made again, and counted."""
        cmd, env = self.command(args)
        for _ in range(5):
            with tempfile.TemporaryFile(dir=self.root) as out, \
                    tempfile.TemporaryFile(dir=self.root) as err:
                p = subprocess.run(cmd, env=env, cwd=self.docs, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, timeout=self.timeout)
                out.seek(0)
                err.seek(0)
                got = p.returncode, out.read(), err.read()
            if not self.launch_failed(got):
                break
            self.launch_failures += 1
        return got

    def launch_failed(self, result):
        """Whether the launcher could not start the program (Wine only)."""
        code, out, err = result
        return self.mode == "wine" and code == 127 and not out and \
            err.startswith(b"scrivlane_launch: cannot start")

    def spawn(self, args, exe=None):
        """A process started without waiting, its output in two files:
        (process, stdout file, stderr file); read them with collect()."""
        cmd, env = self.command(args, exe)
        out = tempfile.TemporaryFile(dir=self.root)
        err = tempfile.TemporaryFile(dir=self.root)
        p = subprocess.Popen(cmd, env=env, cwd=self.docs, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err)
        return p, out, err


    def find_version(self, name, text):
        """(version, count) from find, or raises with what it printed."""
        code, out, err = self.run(["find", self.arg(name), text])
        lines = out.split(b"\n")
        if code != 0 or not lines[0].startswith(b"version ") or not lines[1].startswith(b"found "):
            raise RuntimeError("find %s failed (%d): %r %r" % (text, code, out[-300:], err[-300:]))
        return lines[0][8:].decode(), int(lines[1][6:])

    def snapshot_folder(self):
        """(count, bytes) of the snapshots ("<version>.html") in the session
        folder, and (count, bytes) of everything else there (temporaries a
        crash left)."""
        folder = os.path.join(self.appdata, "Scrivlane", "session")
        snaps, other = [0, 0], [0, 0]
        if not os.path.isdir(folder):
            return tuple(snaps), tuple(other)
        for n in os.listdir(folder):
            p = os.path.join(folder, n)
            if not os.path.isfile(p):
                continue
            into = snaps if len(n) == 21 and n.endswith(".html") and "." not in n[:16] else other
            into[0] += 1
            into[1] += os.path.getsize(p)
        return tuple(snaps), tuple(other)

    def snapshot_temporaries(self):
        """The names of the snapshot temporaries a crash left."""
        folder = os.path.join(self.appdata, "Scrivlane", "session")
        if not os.path.isdir(folder):
            return set()
        return {n for n in os.listdir(folder) if n.endswith(".tmp.html")}

    def print_launch_failures(self):
        if self.mode == "wine":
            print("runs Wine could not start (made again): %d" % self.launch_failures)

    def close(self):
        try:
            self.run(["stop-session"])
        except Exception as e:  # the soak's result stands; say what was left
            print("stop-session at the end failed: %s" % e)
        shutil.rmtree(self.root, ignore_errors=True)

    def finish(self, problems):
        """The end of every soak: with problems, the folder is kept for the
        repro (its relay stopped) and each problem printed; else cleared."""
        if problems:
            print("kept for the repro: %s" % self.root)
            self.run(["stop-session"])
        else:
            self.close()
        for p in problems:
            print("FAULT: " + p)


def collect(spawned, timeout):
    """(exit code, stdout, stderr) of a spawned process once it has ended."""
    p, out, err = spawned
    code = p.wait(timeout=timeout)
    out.seek(0)
    err.seek(0)
    got = code, out.read(), err.read()
    out.close()
    err.close()
    return got


def descendants(pid):
    """The process ids below `pid` (a process this soak started), deepest
    first: under Wine the launcher starts the tool as a child of its own."""
    found = []
    stack = [pid]
    while stack:
        p = stack.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            found.extend(kids)
            stack.extend(kids)
    return list(reversed(found))


def become_subreaper():
    """Makes this process the subreaper of what it starts. Wine starts a
    Windows child (the tool below the launcher) through a double fork, so it
    is no Linux child of the launcher; as the subreaper this process gets it
    as a child of its own, and can tell it by its id."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children():
    """This process's children now."""
    return set(descendants_of_one(os.getpid()))


def descendants_of_one(pid):
    kids = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                kids.extend(int(k) for k in f.read().split())
        except OSError:
            pass
    return kids


def print_snapshots(soak, when="at the end"):
    """Prints the session folder against the store's bound; whether its
    snapshots are within it."""
    (count, size), (others, other_size) = soak.snapshot_folder()
    within = count <= SNAPSHOT_COUNT_MAX and size <= SNAPSHOT_BYTES_MAX
    print("snapshot folder %s: %d snapshots, %.1f MB (bound %d, %d MiB): %s; "
          "besides them %d other files, %.1f MB (temporaries crashes left)"
          % (when, count, size / 1e6, SNAPSHOT_COUNT_MAX, SNAPSHOT_BYTES_MAX >> 20,
             "within" if within else "OVER", others, other_size / 1e6))
    return within
