"""End-to-end harness: runs the real scrivlane executable from tables of cases.

A test file is a table of cases handed to main():

    import harness
    from harness import Case

    CASES = [
        Case("no arguments", args=[], out=harness.USAGE, code=2),
        Case("read a file", files={"a.html": "<body>hi</body>"},
             args=lambda s: ["read", s.arg("a.html")],
             out=lambda s: ..., code=0),
        Case("two steps", run=two_steps),      # def two_steps(s): s.expect(...)
    ]
    if __name__ == "__main__":
        harness.main(CASES)

It is started as  test_x.py --exe PATH [--launcher PATH] [--case TEXT]
(CTest does this). With --launcher the exe is the Windows build and every run
goes through Wine and the launcher (tests/wine/launcher.cpp); otherwise the exe
runs natively. --case runs only the cases whose name contains TEXT.

Case(name, args=(), out=b"", code=0, files=None, env=None, check=None,
     run=None, stop_relay=None)
    args   list of str, or a function of the session giving one.
    out    expected standard output, bytes or str (str is taken as UTF-8), or a
           function of the session giving one; None: not compared.
    code   expected exit code; None: not compared.
    files  {name: bytes or str} written into the documents folder first
           (name may hold "/" for subfolders).
    env    extra environment {NAME: value}; a value of None removes NAME.
    check  function(s, result) run after the comparison, for further checks;
           it fails the case by raising (s.fail(message), assert, ...).
    run    function(s) that replaces args/out/code: several steps, each with
           s.run() or s.expect().
    stop_relay  True: run stop-session at teardown; None (the default): when
           the case ran read, find, replace or relay (they may start a relay).

Every case gets a fresh session s (fresh LOCALAPPDATA and documents folder,
SCRIVLANE_NO_LINK=1; natively also a fresh HOME and XDG_STATE_HOME, so nothing
escapes into the real home):
    s.mode            "native" or "wine"
    s.docs, s.appdata the two folders (host paths)
    s.write(name, data)  makes a file in the documents folder; its host path
    s.read(name)      bytes of a file in the documents folder
    s.path(name)      host path of a documents-folder file
    s.arg(name)       that file in the argument form of the mode (Windows path
                      under Wine), as the tool prints it too
    s.host_arg(path)  any host path in the argument form of the mode
    s.data_path(*parts)  host path below LOCALAPPDATA
    s.data_arg(*parts)   the same in the tool's form (backslashes under Wine)
    s.run(args, env=None) -> Result(out: bytes, err: bytes, code: int)
    s.expect(args, out, code, env=None) -> Result; fails naming expected and
                      got bytes
    s.spawn(args, env=None) -> Background: starts the tool without waiting
                      (a relay); bg.wait(timeout) -> Result, bg.running();
                      what is still running at teardown is killed
    s.stop_relay()    runs stop-session with the session's environment
    s.fail(message)   fails the case

The run ends with one line "N passed, N failed" and exit code 1 if any case
failed. Under Wine, WINEPREFIX should name a prefix of the caller's own (one
per network namespace: wineserver makes the sockets); it is created when
missing, and `wineserver -p` is started with its stdio on /dev/null.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

USAGE = (
    b"Scrivlane CLI v6\n"
    b"  scrivlane read <file>\n"
    b"  scrivlane find <file> <text>\n"
    b"  scrivlane replace <file> --base <version> [--at <offset>] --old <text> --new <text>\n"
    b"  scrivlane stop-session\n"
    b"Text is matched as written in the file (as shown by read), only in the document's body text.\n"
    b"Offsets are byte offsets in the file. --at is needed when --old occurs more than once.\n"
    b"replace is refused if the file changed since <version>; the change is shown, then re-read and retry.\n"
)

# Commands that may start a relay; a case that runs one stops it at teardown.
RELAY_STARTERS = ("read", "find", "replace", "relay")

NATIVE_TIMEOUT = 60
WINE_TIMEOUT = 180


class Failure(Exception):
    pass


class Case:
    def __init__(self, name, args=(), out=b"", code=0, files=None, env=None,
                 check=None, run=None, stop_relay=None):
        self.name = name
        self.args = args
        self.out = out
        self.code = code
        self.files = files or {}
        self.env = env or {}
        self.check = check
        self.run = run
        self.stop_relay = stop_relay


class Result:
    def __init__(self, out, err, code):
        self.out = out
        self.err = err
        self.code = code

    def __repr__(self):
        return "Result(out=%r, code=%r)" % (self.out, self.code)


# The tool's version of some bytes, to predict what it prints: FNV-1a 64 from
# the tool's own start value.
FNV_START = 0x5C41B6E2D9F07A13
FNV_PRIME = 0x100000001B3


def version(data):
    h = FNV_START
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def snapshots(s):
    """The names in the session's snapshot folder, sorted."""
    folder = s.data_path("Scrivlane", "session")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def escaped(data, cap):
    """Bytes as the tool shows them in an excerpt or a change report: at most
    `cap` of them, line breaks and tabs escaped, "..." when there were more."""
    shown = data[:cap].replace(b"\n", b"\\n").replace(b"\r", b"\\r").replace(b"\t", b"\\t")
    return shown + (b"..." if len(data) > cap else b"")


def change_report(was, now):
    """The change report between a snapshot's bytes and the file's: the one
    stretch between the common prefix and the common suffix."""
    p = 0
    while p < len(was) and p < len(now) and was[p] == now[p]:
        p += 1
    s = 0
    while s < len(was) - p and s < len(now) - p and was[-1 - s] == now[-1 - s]:
        s += 1
    return (b"change at offset %d\n  was: %s\n  now: %s\n"
            % (p, escaped(was[p:len(was) - s], 300), escaped(now[p:len(now) - s], 300)))


def app_saves(origin, size):
    """Plays the browser app's save: the human-saved text over a WebSocket
    from `origin`, then a ping, whose pong comes behind the text, so the
    relay has queued the note when this returns."""
    import asyncio
    import websockets

    async def run():
        async with websockets.connect("ws://127.0.0.1:47615/", origin=origin) as ws:
            await ws.send("human-saved %d" % size)
            await asyncio.wait_for(await ws.ping(), 10)
    asyncio.run(run())


def as_bytes(value):
    if isinstance(value, str):
        return value.encode("utf-8")
    return value


def show(data):
    """Bytes as a readable Python literal, one per line of output."""
    if data is None:
        return "(not compared)"
    lines = data.split(b"\n")
    if len(lines) == 1:
        return repr(data)
    shown = [repr(l + b"\n") for l in lines[:-1]]
    if lines[-1]:
        shown.append(repr(lines[-1]))
    return "\n      ".join(shown)


def wine_env():
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    # Wine converts the Linux command line with the locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    return env


def wine_prepare():
    """Creates the prefix when missing and keeps a wineserver running."""
    env = wine_env()
    prefix = env.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    env["WINEPREFIX"] = prefix
    # A second server for the same prefix just exits. The first Wine process
    # of a server starts the system services, which keep its standard
    # streams: start them here with /dev/null, never with a caller's pipe.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    os.makedirs(prefix, exist_ok=True)
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    boot = dict(env)
    boot["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # no Mono/Gecko install
    subprocess.run(["wineboot", "-i"], env=boot, timeout=600, **quiet)
    return env


class Tool:
    def __init__(self, exe, launcher=None):
        self.exe = os.path.abspath(exe)
        self.launcher = os.path.abspath(launcher) if launcher else None
        self.mode = "wine" if launcher else "native"
        self.base_env = wine_prepare() if launcher else dict(os.environ)
        self.winpaths = {}
        self.exe_arg = self.host_arg(self.exe)

    def host_arg(self, path):
        if self.mode == "native":
            return path
        path = os.path.abspath(path)
        # winepath once per folder; below a known folder the path maps one to
        # one, so fresh case folders cost no extra Wine start.
        for known, win in self.winpaths.items():
            if path == known:
                return win
            if path.startswith(known + "/"):
                rest = path[len(known) + 1:]
                return win.rstrip("\\") + "\\" + rest.replace("/", "\\")
        # winepath has been seen to exit with nothing said while the shared
        # wineserver was busy; another try then answers.
        for attempt in range(3):
            r = subprocess.run(["winepath", "-w", path], env=self.base_env,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=WINE_TIMEOUT)
            got = r.stdout.decode("utf-8").strip()
            if r.returncode == 0 and got:
                break
            time.sleep(0.5)
        else:
            raise Failure("winepath -w %s failed (exit %d): %r" % (path, r.returncode, r.stderr))
        if os.path.isdir(path):
            self.winpaths[path] = got
        return got

    def command(self, args, env_pairs):
        """The command line and environment of one run."""
        if self.mode == "native":
            env = dict(self.base_env)
            for k, v in env_pairs.items():
                if v is None:
                    env.pop(k, None)
                else:
                    env[k] = v
            return [self.exe] + list(args), env
        env = dict(self.base_env)
        # Wine sets LOCALAPPDATA itself; the launcher sets every variable of
        # the case inside Windows ("NAME=" removes one).
        pairs = ["%s=%s" % (k, "" if v is None else v)
                 for k, v in env_pairs.items()]
        for k in env_pairs:
            env.pop(k, None)
        return ["wine", self.launcher] + pairs + ["--", self.exe_arg] + list(args), env


class Background:
    def __init__(self, proc, out_path, err_path):
        self.proc = proc
        self.out_path = out_path
        self.err_path = err_path

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("still running after %ss" % timeout)
        with open(self.out_path, "rb") as f:
            out = f.read()
        with open(self.err_path, "rb") as f:
            err = f.read()
        return Result(out, err, code)

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()


class Session:
    def __init__(self, tool, root):
        self.tool = tool
        self.mode = tool.mode
        self.root = root
        self.docs = os.path.join(root, "docs")
        self.appdata = os.path.join(root, "appdata")
        os.makedirs(self.docs)
        os.makedirs(self.appdata)
        self.env = {"LOCALAPPDATA": self.host_arg(self.appdata),
                    "SCRIVLANE_NO_LINK": "1"}
        if self.mode == "native":
            home = os.path.join(root, "home")
            os.makedirs(home)
            self.env["HOME"] = home
            self.env["XDG_STATE_HOME"] = os.path.join(root, "state")
        self.may_have_relay = False
        self.outputs = 0
        self.background = []

    # -- files
    def path(self, name):
        return os.path.join(self.docs, *name.split("/"))

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(as_bytes(data))
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def host_arg(self, path):
        return self.tool.host_arg(path)

    def arg(self, name):
        if self.mode == "native":
            return self.path(name)
        return self.host_arg(self.docs) + "\\" + name.replace("/", "\\")

    def data_path(self, *parts):
        return os.path.join(self.appdata, *parts)

    def data_arg(self, *parts):
        sep = "\\" if self.mode == "wine" else "/"
        return sep.join([self.env["LOCALAPPDATA"]] + list(parts))

    # -- runs
    def prepare(self, args, env):
        args = list(args)
        if args and args[0] in RELAY_STARTERS:
            self.may_have_relay = True
        pairs = dict(self.env)
        pairs.update(env or {})
        cmd, proc_env = self.tool.command(args, pairs)
        # Output goes to files, not pipes: a process left behind (a relay)
        # cannot hold them open and stall the run.
        self.outputs += 1
        out_path = os.path.join(self.root, "out%d" % self.outputs)
        err_path = os.path.join(self.root, "err%d" % self.outputs)
        return cmd, proc_env, out_path, err_path

    def run(self, args, env=None):
        cmd, proc_env, out_path, err_path = self.prepare(args, env)
        timeout = WINE_TIMEOUT if self.mode == "wine" else NATIVE_TIMEOUT
        with open(out_path, "wb") as out_f, open(err_path, "wb") as err_f:
            try:
                p = subprocess.run(cmd, env=proc_env, cwd=self.docs,
                                   stdin=subprocess.DEVNULL, stdout=out_f,
                                   stderr=err_f, timeout=timeout)
            except subprocess.TimeoutExpired:
                raise Failure("timed out after %ds: %r" % (timeout, list(args)))
        with open(out_path, "rb") as f:
            out = f.read()
        with open(err_path, "rb") as f:
            err = f.read()
        return Result(out, err, p.returncode)

    def spawn(self, args, env=None):
        cmd, proc_env, out_path, err_path = self.prepare(args, env)
        with open(out_path, "wb") as out_f, open(err_path, "wb") as err_f:
            proc = subprocess.Popen(cmd, env=proc_env, cwd=self.docs,
                                    stdin=subprocess.DEVNULL, stdout=out_f,
                                    stderr=err_f)
        bg = Background(proc, out_path, err_path)
        self.background.append(bg)
        return bg

    def expect(self, args, out, code, env=None):
        r = self.run(args, env)
        out = as_bytes(out)
        problems = []
        if out is not None and r.out != out:
            problems.append("standard output differs\n    expected: %s\n    got:      %s"
                            % (show(out), show(r.out)))
        if code is not None and r.code != code:
            problems.append("exit code: expected %d, got %d" % (code, r.code))
        if problems:
            if r.err:
                problems.append("standard error: %s" % show(r.err))
            raise Failure("args %r\n  " % (args,) + "\n  ".join(problems))
        return r

    def stop_relay(self):
        return self.run(["stop-session"])

    def fail(self, message):
        raise Failure(message)


def resolve(value, s):
    return value(s) if callable(value) else value


def run_case(tool, case, scratch):
    root = tempfile.mkdtemp(prefix="case-", dir=scratch)
    s = Session(tool, root)
    try:
        for name, data in case.files.items():
            s.write(name, data)
        if case.run:
            case.run(s)
        else:
            r = s.expect(resolve(case.args, s), resolve(case.out, s), case.code,
                         case.env)
            if case.check:
                case.check(s, r)
    finally:
        stop = case.stop_relay
        if stop is None:
            stop = s.may_have_relay
        if stop:
            try:
                s.stop_relay()
            except Exception as e:  # teardown must not hide the case's result
                print("  (stop-session at teardown failed: %s)" % e)
        for bg in s.background:
            bg.kill()
        shutil.rmtree(root, ignore_errors=True)


def run_all(cases, run_one, name_filter=""):
    """Runs run_one(case) for each case whose name holds name_filter, prints a
    line per case and the closing "N passed, N failed" line, and exits 1 when
    any case failed or none ran."""
    passed = failed = 0
    for case in cases:
        if name_filter not in case.name:
            continue
        try:
            run_one(case)
            passed += 1
            print("ok   %s" % case.name)
        except Failure as e:
            failed += 1
            print("FAIL %s\n  %s" % (case.name, e))
        except Exception:
            failed += 1
            print("FAIL %s\n  %s" % (case.name, traceback.format_exc()))
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    sys.stdout.flush()
    sys.exit(1 if failed or passed == 0 else 0)


def main(cases, argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--launcher")
    ap.add_argument("--case", default="")
    opts = ap.parse_args(argv)
    tool = Tool(opts.exe, opts.launcher)
    names = set()
    for c in cases:
        if c.name in names:
            raise SystemExit("duplicate case name: %s" % c.name)
        names.add(c.name)
    scratch = tempfile.mkdtemp(prefix="scrivlane-e2e-")
    tool.host_arg(scratch)
    try:
        run_all(cases, lambda case: run_case(tool, case, scratch), opts.case)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
