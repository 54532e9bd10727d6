#!/usr/bin/python3
"""The packages as a user gets them.

    test_package.py --package FILE --version V --source DIR --objdump PATH [--launcher PATH]

FILE is the .deb or the Windows zip that cpack made. The package is installed
into a fresh folder (dpkg -x, or the zip unpacked), its contents and metadata
are checked, and the agent's whole cycle (read, find, replace, a refused
replace against a stale version, stop-session) runs from the installed
executable: natively, or with --launcher under Wine (see tests/e2e/harness.py).
"""
import argparse
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
import harness  # noqa: E402
from harness import Case, change_report, escaped, version  # noqa: E402


# What Windows itself provides; a DLL beyond these would have to travel in the zip.
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "ws2_32.dll", "bcrypt.dll",
                "crypt32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll",
                "shlwapi.dll", "ucrtbase.dll"}
# The GNU C library's shared objects, all in Debian's libc6.
GLIBC_OBJECT = re.compile(r"(libc|libm|libdl|libpthread|librt|ld-linux-[\w-]+)\.so\.\d+")


def excerpt(data, at, length):
    start = at - 40 if at > 40 else 0
    return escaped(data[start:min(len(data), at + length + 40)], 200)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, timeout=300, **kw)
    if r.returncode != 0:
        raise harness.Failure("%s failed (%d):\n%s%s" % (
            " ".join(cmd), r.returncode, r.stdout.decode(errors="replace"),
            r.stderr.decode(errors="replace")))
    return r.stdout.decode("utf-8", errors="replace")


def agent_cycle(sample):
    """The agent's work on the sample document, with the person saving in
    between and the agent retrying, as the README shows it."""
    def cycle(s):
        name = "field-notes.html"
        s.write(name, sample)
        arg = s.arg(name)
        v0 = version(sample)
        s.expect(["read", arg], b"version %s\n%s" % (v0.encode(), sample)
                 + (b"" if sample.endswith(b"\n") else b"\n"), 0)

        # The body's Tuesday; the ones in the script and the comment are not text.
        at = sample.index(b"<p>The survey starts on Tuesday") + len(b"<p>The survey starts on ")
        s.expect(["find", arg, "Tuesday"],
                 b"version %s\nfound 1\nat %d: %s\n" % (v0.encode(), at, excerpt(sample, at, 7)), 0)

        edited = sample[:at] + b"Wednesday" + sample[at + 7:]
        v1 = version(edited)
        # read started the relay; no browser app is connected to it.
        s.expect(["replace", arg, "--base", v0, "--old", "Tuesday", "--new", "Wednesday"],
                 "ok version %s (app notified: OK 0)\n" % v1, 0)
        if s.read(name) != edited:
            s.fail("the replaced file is not the sample with the one Tuesday replaced")

        # The person saves in the browser; the agent's next replace names v1.
        saved = edited.replace(b"a notebook", b"two notebooks")
        s.write(name, saved)
        s.expect(["replace", arg, "--base", v1, "--old", "boots", "--new", "wellingtons"],
                 b"refused: %s changed since version %s (now %s)\n"
                 % (name.encode(), v1.encode(), version(saved).encode())
                 + change_report(edited, saved) + b"re-read or re-find, then retry\n", 1)
        if s.read(name) != saved:
            s.fail("the refused replace changed the file")
        # The retry names the version the refusal reported.
        retried = saved.replace(b"boots", b"wellingtons")
        s.expect(["replace", arg, "--base", version(saved), "--old", "boots",
                  "--new", "wellingtons"], "ok version %s (app notified: OK 0)\n" % version(retried), 0)
        if s.read(name) != retried:
            s.fail("the retried replace did not write the change")

        s.expect(["stop-session"], "relay stopped\n", 0)
        session = s.data_path("Scrivlane", "session")
        left = [f for f in os.listdir(session) if f.endswith(".html")]
        if left:
            s.fail("snapshots left after stop-session: %r" % left)
        if not os.path.isfile(s.data_path("Scrivlane", "logs", "relay.log")):
            s.fail("the installed relay wrote no log")
    return cycle


def mcp_session(sample):
    """The installed executable as an MCP server: initialize, the tool list
    and a find on the sample, then the end of its input."""
    def session(s):
        s.write("field-notes.html", sample)
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-11-25", "capabilities": {}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {
                "name": "find", "arguments": {"file": s.arg("field-notes.html"), "text": "Tuesday"}}},
        ]
        cmd, env, out_path, err_path = s.prepare(["mcp"], {})
        s.may_have_relay = True
        # Files, not pipes: the relay that find starts must not hold them.
        in_path = os.path.join(s.root, "mcp-input")
        with open(in_path, "wb") as f:
            f.write(b"".join(json.dumps(l).encode() + b"\n" for l in lines))
        with open(in_path, "rb") as i, open(out_path, "wb") as o, open(err_path, "wb") as e:
            p = subprocess.run(cmd, env=env, cwd=s.docs, stdin=i, stdout=o, stderr=e,
                               timeout=300)
        with open(out_path, "rb") as f:
            out = f.read()
        replies = [json.loads(l) for l in out.splitlines()]
        if p.returncode != 0 or [r.get("id") for r in replies] != [1, 2, 3]:
            s.fail("exit %d, replies %r" % (p.returncode, out[:1000]))
        tools = sorted(t["name"] for t in replies[1]["result"]["tools"])
        found = replies[2]["result"]["structuredContent"]
        at = sample.index(b"<p>The survey starts on Tuesday") + len(b"<p>The survey starts on ")
        if tools != ["edit", "find", "read", "replace", "stop_session"] or \
                found["version"] != version(sample) or \
                [o["offset"] for o in found["occurrences"]] != [at]:
            s.fail("tools %r, find %r" % (tools, found))
    return session


def same_bytes(s, installed, source):
    with open(installed, "rb") as a, open(source, "rb") as b:
        if a.read() != b.read():
            s.fail("%s differs from %s" % (installed, source))


# -- the Debian package

def deb_cases(opts, root):
    pkg = opts.package
    arch = run(["dpkg", "--print-architecture"]).strip()
    doc = "./usr/share/doc/scrivlane/"
    files = {"./usr/bin/scrivlane": "-rwxr-xr-x",
             doc + "README.md": "-rw-r--r--",
             doc + "agents.md": "-rw-r--r--",
             doc + "copyright": "-rw-r--r--",
             doc + "changelog.gz": "-rw-r--r--",
             "./usr/share/man/man1/scrivlane.1.gz": "-rw-r--r--",
             "./usr/share/applications/scrivlane-app.desktop": "-rw-r--r--"}

    def name(s):
        want = "scrivlane_%s_%s.deb" % (opts.version, arch)
        if os.path.basename(pkg) != want:
            s.fail("package file %s, expected %s" % (os.path.basename(pkg), want))

    def fields(s):
        out = run(["dpkg-deb", "--field", pkg])
        got = dict(re.findall(r"^([\w-]+): (.*)$", out, re.M))
        for key, value in (("Package", "scrivlane"), ("Version", opts.version),
                           ("Architecture", arch), ("Recommends", "xdg-utils, desktop-file-utils"),
                           ("Section", "utils")):
            if got.get(key) != value:
                s.fail("%s: %r, expected %r\n%s" % (key, got.get(key), value, out))
        # Statically linked but for the C library, which is all it may need.
        if not re.fullmatch(r"libc6 \(>= [0-9][0-9.]*\)", got.get("Depends", "")):
            s.fail("Depends: %r, expected only libc6 (>= version)" % got.get("Depends"))
        if not got.get("Maintainer"):
            s.fail("no Maintainer")

    def contents(s):
        entries = {}
        for line in run(["dpkg-deb", "--contents", pkg]).splitlines():
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path] = (perms, owner)
        got = {p: perm for p, (perm, _) in entries.items() if not p.endswith("/")}
        if got != files:
            s.fail("files %r\nexpected %r" % (got, files))
        for path, (perms, owner) in entries.items():
            if owner != "root/root":
                s.fail("%s owned by %s" % (path, owner))
            if path.endswith("/") and perms != "drwxr-xr-x":
                s.fail("folder %s has mode %s" % (path, perms))

    def lintian(s):
        r = subprocess.run(["lintian", "--fail-on", "error", "--display-info", pkg],
                           capture_output=True, timeout=600)
        if r.returncode != 0:
            s.fail("lintian:\n%s%s" % (r.stdout.decode(errors="replace"),
                                        r.stderr.decode(errors="replace")))
        if r.stdout.strip():
            print("  lintian notes:\n    " + "\n    ".join(r.stdout.decode().splitlines()))

    def installed_files(s):
        d = os.path.join(root, "usr", "share", "doc", "scrivlane")
        same_bytes(s, os.path.join(d, "README.md"), os.path.join(opts.source, "README.md"))
        same_bytes(s, os.path.join(d, "agents.md"),
                   os.path.join(opts.source, "docs", "agents.md"))
        with gzip.open(os.path.join(d, "changelog.gz")) as f:
            first = f.readline().decode()
        if not first.startswith("scrivlane (%s) " % opts.version):
            s.fail("changelog begins %r" % first)
        with gzip.open(os.path.join(root, "usr", "share", "man", "man1", "scrivlane.1.gz")) as f:
            page = f.read().decode()
        if ".B scrivlane mcp\n" not in page or "\n.B mcp\n" not in page:
            s.fail("the manual page does not describe the mcp command")
        exe = os.path.join(root, "usr", "bin", "scrivlane")
        needed = re.findall(r"^\s*NEEDED\s+(\S+)", run([opts.objdump, "-p", exe]), re.M)
        others = [n for n in needed if not GLIBC_OBJECT.fullmatch(n)]
        if others or not needed:
            s.fail("the executable needs %r; only the C library may remain" % needed)

    def link_opens_the_app(s):
        """xdg-open web+scrivlane:connect under Xvfb, the package's desktop
        entry found through XDG_DATA_DIRS, reaches `scrivlane app --link`,
        whose launch page the test browser (a desktop entry for text/html
        that records what it is given) takes to the app."""
        apps = os.path.join(root, "usr", "share", "applications")
        run(["update-desktop-database", apps])
        xdg = os.path.join(s.root, "xdg")
        mine = os.path.join(xdg, "data", "applications")
        config = os.path.join(xdg, "config")
        os.makedirs(mine)
        os.makedirs(config)
        record = os.path.join(xdg, "opened.txt")
        browser = os.path.join(xdg, "test-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
        os.chmod(browser, 0o755)
        with open(os.path.join(mine, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=text/html;\n" % browser)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ntext/html=test-browser.desktop\n")
        run(["update-desktop-database", mine])
        # A display nobody else uses: Xvfb picks it and says which.
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp",
                                 "-screen", "0", "800x600x24"], pass_fds=(wfd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ)
        env.update(s.env)
        env.pop("SCRIVLANE_NO_LINK", None)
        # The system's own folder stays last, for its MIME database.
        env.update({"DISPLAY": display, "XDG_DATA_DIRS": os.path.join(xdg, "data") + ":" +
                    os.path.join(root, "usr", "share") + ":/usr/share",
                    "XDG_CONFIG_HOME": config, "XDG_CURRENT_DESKTOP": "",
                    "PATH": os.path.join(root, "usr", "bin") + ":/usr/bin:/bin"})
        applog = s.data_path("Scrivlane", "logs", "app.log")
        chromium = None
        try:
            subprocess.run(["xdg-open", "web+scrivlane:connect"], env=env, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while not os.path.exists(record):
                if time.monotonic() > deadline:
                    s.fail("xdg-open reached no launch page")
                time.sleep(0.05)
            with open(record) as f:
                page_path = f.read().split()[0]
            if not re.search(r"/Scrivlane/app/launch-[0-9a-f]{32}\.html$", page_path):
                s.fail("the test browser was given %r" % page_path)
            from chromium import Chromium
            chromium = Chromium()
            page = chromium.open("file://" + page_path)
            page.wait("location.origin === 'http://127.0.0.1:47616' && !!window.scrivlane", 30,
                      what="the app in the test browser")
        finally:
            if chromium:
                chromium.close()
            xvfb.kill()
            xvfb.wait()
            try:
                with open(applog) as f:
                    for pid in re.findall(r"app server started on 127\.0\.0\.1:47616, process (\d+)",
                                          f.read()):
                        try:
                            os.kill(int(pid), signal.SIGTERM)
                        except ProcessLookupError:
                            pass
            except FileNotFoundError:
                pass

    return [Case("deb: file name", run=name),
            Case("deb: xdg-open web+scrivlane:connect under Xvfb opens the app",
                 run=link_opens_the_app),
            Case("deb: control fields", run=fields),
            Case("deb: files and modes", run=contents),
            Case("deb: lintian finds no error", run=lintian),
            Case("deb: installed documents and the executable's links", run=installed_files)]


# -- the Windows zip

def zip_cases(opts, root, top):
    pkg = opts.package
    want = {top + "/scrivlane.exe", top + "/README.md", top + "/docs/agents.md"}

    def name(s):
        if os.path.basename(pkg) != top + ".zip":
            s.fail("package file %s, expected %s.zip" % (os.path.basename(pkg), top))

    def contents(s):
        with zipfile.ZipFile(pkg) as z:
            got = {n for n in z.namelist() if not n.endswith("/")}
        if got != want:
            s.fail("files %r\nexpected %r" % (sorted(got), sorted(want)))
        base = os.path.join(root, top)
        same_bytes(s, os.path.join(base, "README.md"), os.path.join(opts.source, "README.md"))
        same_bytes(s, os.path.join(base, "docs", "agents.md"),
                   os.path.join(opts.source, "docs", "agents.md"))

    def imports(s):
        out = run([opts.objdump, "-p", os.path.join(root, top, "scrivlane.exe")])
        dlls = [d.lower() for d in re.findall(r"DLL Name: (\S+)", out)]
        if "kernel32.dll" not in dlls:
            s.fail("no import table found in:\n%s" % out[:2000])
        others = [d for d in dlls if d not in WINDOWS_DLLS and not d.startswith("api-ms-win-")]
        if others:
            s.fail("scrivlane.exe needs DLLs that Windows does not have: %r" % others)

    return [Case("zip: file name", run=name),
            Case("zip: files", run=contents),
            Case("zip: imports only Windows' own DLLs", run=imports)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--launcher")
    opts = ap.parse_args()
    with open(os.path.join(opts.source, "examples", "field-notes.html"), "rb") as f:
        sample = f.read()

    scratch = tempfile.mkdtemp(prefix="scrivlane-package-")
    try:
        root = os.path.join(scratch, "installed")
        os.makedirs(root)
        if opts.package.endswith(".deb"):
            subprocess.run(["dpkg", "-x", opts.package, root], check=True, timeout=300)
            cases = deb_cases(opts, root)
            exe = os.path.join(root, "usr", "bin", "scrivlane")
        else:
            top = "scrivlane-%s-win64" % opts.version
            with zipfile.ZipFile(opts.package) as z:
                z.extractall(root)
            cases = zip_cases(opts, root, top)
            exe = os.path.join(root, top, "scrivlane.exe")
        cases.append(Case("the agent's cycle from the installed executable",
                          run=agent_cycle(sample)))
        cases.append(Case("the MCP server from the installed executable",
                          run=mcp_session(sample)))
        tool = harness.Tool(exe, opts.launcher)
        work = os.path.join(scratch, "cases")
        os.makedirs(work)
        tool.host_arg(work)
        harness.run_all(cases, lambda case: harness.run_case(tool, case, work))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
