#!/usr/bin/python3
"""Replacement through a symbolic link under Wine, which cannot make one: the
link is made here on the host, test_store replaces the document through it
inside Wine, and the link must still be a link to a target with the new text.

    host_link.py EMULATOR TEST_STORE"""
import os
import shutil
import subprocess
import sys
import tempfile

CASE = "store.write_atomic_replaces_a_linked_document_at_its_target"


def main():
    emulator, test_store = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="scrivlane-host-link-")
    try:
        os.makedirs(os.path.join(root, "real"))
        target = os.path.join(root, "real", "doc.html")
        link = os.path.join(root, "link.html")
        with open(target, "wb") as f:
            f.write(b"old")
        os.symlink(target, link)
        env = dict(os.environ, SCRIVLANE_TEST_LINK="Z:" + link.replace("/", "\\"))
        r = subprocess.run([emulator, test_store, "--gtest_filter=" + CASE], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        out = r.stdout.decode("utf-8", "replace")
        print(out)
        problems = []
        if r.returncode != 0 or "[  PASSED  ] 1 test" not in out:
            problems.append("%s did not pass (exit %d)" % (CASE, r.returncode))
        if not os.path.islink(link):
            problems.append("the link was replaced by a plain file")
        with open(target, "rb") as f:
            if f.read() != b"new":
                problems.append("the link's target does not hold the new text")
        if problems:
            print("FAIL: " + "; ".join(problems))
            sys.exit(1)
        print("ok: replaced through the link, which is still a link")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
