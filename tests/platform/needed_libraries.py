#!/usr/bin/python3
"""The executable needs no shared library but the C library's own (each one
the loader maps costs every command's start-up); X11 is opened at run time,
so it is never among them.

    needed_libraries.py PATH-TO-EXECUTABLE"""
import re
import subprocess
import sys

# glibc's parts: the C library, and the loader itself.
ALLOWED = {"libc.so.6", "ld-linux-x86-64.so.2"}


def main():
    exe = sys.argv[1]
    r = subprocess.run(["readelf", "--dynamic", exe], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("readelf failed: %s" % r.stderr)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)
    extra = [n for n in needed if n not in ALLOWED]
    if not needed or extra:
        print("needs %r; only %r allowed" % (needed, sorted(ALLOWED)))
        sys.exit(1)
    print("needs only %r" % needed)


if __name__ == "__main__":
    main()
