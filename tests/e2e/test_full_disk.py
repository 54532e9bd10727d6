#!/usr/bin/python3
"""A full disk: each case puts a small tmpfs over the session's documents
folder or its data folder, in a mount namespace of this test's own (the
script starts itself again under `unshare -m`; it skips when no namespace
can be had, and under Wine, whose server would not see the mounts). A
replacement that does not fit fails cleanly and leaves nothing behind, so
the disk keeps the room it had; a snapshot that does not fit costs the
command nothing."""
import contextlib
import os
import subprocess
import sys

import harness
from harness import Case, snapshots, version

# Fits once, not twice: the temporary of its replacement cannot be whole.
DOC = b"<html><body><p>dog</p>" + b"x" * (1200 * 1024) + b"</body></html>\n"
V = version(DOC)


@contextlib.contextmanager
def small_disk(s, folder, size):
    """A tmpfs of `size` bytes over `folder` while the block runs; the relay,
    which may keep its log there, is stopped before it goes."""
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder]).returncode:
        s.fail("cannot mount a tmpfs on %s" % folder)
    try:
        yield
    finally:
        s.stop_relay()
        subprocess.run(["umount", folder])


def replace_that_does_not_fit(s):
    with small_disk(s, s.docs, 2 << 20):
        s.write("doc.html", DOC)
        for attempt in range(3):
            s.expect(["replace", s.arg("doc.html"), "--base", V, "--old", "dog", "--new", "fox"],
                     "error: cannot write %s\n" % s.arg("doc.html"), 2)
            if s.read("doc.html") != DOC:
                s.fail("attempt %d: the document changed" % attempt)
            left = sorted(os.listdir(s.docs))
            if left != ["doc.html"]:
                s.fail("attempt %d: left beside the document: %r" % (attempt, left))
        # The person's own save still fits beside the document, as it did
        # before the replacements.
        with open(s.path("saved.html"), "wb") as f:
            f.write(b"y" * (600 * 1024))


def snapshot_that_does_not_fit(s):
    # The data folder has room for the relay's log, not for the snapshot:
    # read goes on without it, and no part of it stays.
    data = b"<body>" + b"z" * (1100 * 1024) + b"</body>"
    s.write("doc.html", data)
    with small_disk(s, s.appdata, 512 << 10):
        s.expect(["read", s.arg("doc.html")],
                 b"version " + version(data).encode() + b"\n" + data + b"\n", 0)
        names = os.listdir(s.data_path("Scrivlane", "session"))
        if snapshots(s) or names:
            s.fail("the session folder holds %r" % names)


CASES = [
    Case("a replace that does not fit: cannot write, nothing left, room as before",
         run=replace_that_does_not_fit, stop_relay=False),
    Case("a snapshot that does not fit: read goes on, nothing left",
         run=snapshot_that_does_not_fit, stop_relay=False),
]


def in_mount_namespace():
    """Starts this script again in a mount namespace of its own, or returns
    False when none can be had."""
    env = dict(os.environ, SCRIVLANE_FULL_DISK_NS="1")
    for unshare in (["unshare", "-m", "--propagation", "private"],
                    ["unshare", "-r", "-m", "--propagation", "private"]):
        try:
            probe = subprocess.run(unshare + ["true"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            r = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=env, timeout=280)
            sys.exit(r.returncode)
    return False


if __name__ == "__main__":
    if "--launcher" in sys.argv:
        print("skipped: under Wine (its server would not see the mount)")
        sys.exit(0)
    if os.environ.get("SCRIVLANE_FULL_DISK_NS") != "1":
        in_mount_namespace()
        print("skipped: no mount namespace to be had")
        sys.exit(0)
    harness.main(CASES)
