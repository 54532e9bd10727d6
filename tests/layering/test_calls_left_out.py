#!/usr/bin/env python3
"""The product defines, as a global, none of the functions and variables that
only tests use: they are built into the test seams alone. (The product's
constants of the same names are local.) Run as
test_calls_left_out.py NM EXECUTABLE SCANNER_ARCHIVE [--gc]: the executable holds
none of them, and the tag scanner's archive none of its test calls, since
which of its objects an executable pulls in changes with what calls it."""
import re
import subprocess
import sys

# Demangled names, matched whole (html_scan is not html_scan_tags).
SCANNER_CALLS = ["html_scan", "open_list_push", "open_list_close", "open_list_hash"]
LEFT_OUT = SCANNER_CALLS + [
    "os_setenv", "html_parser_test_allocs_left", "html_parser_test_seed",
    "os_thread_test_refuse", "body_test_allocs_left", "body_test_part_min",
    "body_test_processors",
]
# Calls only tests and benchmarks make, beside what the product uses in the
# same files: looked for with --gc, where the product's link drops their
# sections. The PE link keeps any function that its unwind table names, and
# a fuzz build's coverage tables name every function, so those still hold
# them.
GC_LEFT_OUT = ["os_send", "write_atomic", "write_whole_file"]


def defined(nm, path):
    out = subprocess.run([nm, "-C", "-g", "--defined-only", path], capture_output=True,
                         text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            # "name(args)" or "name": the name alone.
            names.add(re.split(r"[(\s]", parts[2], maxsplit=1)[0])
    if not names:
        sys.exit("no symbols read from %s: stripped?" % path)
    return names


def main():
    nm, exe, archive = sys.argv[1:4]
    failed = False
    exe_wanted = LEFT_OUT + (GC_LEFT_OUT if "--gc" in sys.argv[4:] else [])
    for path, wanted in ((exe, exe_wanted), (archive, SCANNER_CALLS)):
        names = defined(nm, path)
        shipped = [n for n in wanted if n in names]
        if shipped:
            print("%s defines what only tests use: %s" % (path, ", ".join(shipped)))
            failed = True
    sys.exit(1 if failed else 0)


main()
