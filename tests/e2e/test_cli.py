#!/usr/bin/python3
"""Entry point and dispatch: usage text, exit codes, line ends, UTF-8 arguments."""
import harness
from harness import Case, USAGE

CASES = [
    Case("no arguments", args=[], out=USAGE, code=2),
]

if __name__ == "__main__":
    harness.main(CASES)
