#!/usr/bin/python3
"""Relay benchmark (not a test): PING round trips/s with 1, 4 and 16 clients,
MSG fan-out to 31 apps (messages/s), and the relay's peak memory (VmHWM)
after each phase, to show that it does not grow with connections or messages.

  unshare -n bash -c 'ip link set lo up; bench/relay_bench.py --exe build/x/scrivlane \\
      --load build/x/bench/relay_load'
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "relay"))
from relay_proc import Relay, request  # noqa: E402

ORIGIN = "https://app.bench.example"


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--exe", required=True)
    p.add_argument("--load", required=True, help="the relay_load program")
    p.add_argument("--seconds", type=float, default=3.0)
    a = p.parse_args()
    r = Relay(a.exe)
    try:
        r.start(env={"SCRIVLANE_ALLOWED_ORIGIN": ORIGIN})
        pid = r.proc.pid
        rows = [("started", vm_hwm(pid))]

        def load(*args):
            out = subprocess.run([a.load] + [str(x) for x in args], capture_output=True,
                                 text=True)
            print(out.stdout.strip())
            if out.returncode != 0:
                raise SystemExit("relay_load failed: " + out.stdout + out.stderr)

        load("hold", 32, 300)
        rows.append(("32 idle connections held", vm_hwm(pid)))
        load("fanout", 1, 0.2, ORIGIN)
        rows.append(("first app handshake (SHA-1 init)", vm_hwm(pid)))
        for clients in (1, 4, 16):
            load("ping", clients, a.seconds)
            rows.append(("ping, %d clients" % clients, vm_hwm(pid)))
        load("fanout", 31, a.seconds, ORIGIN)
        rows.append(("fan-out to 31 apps", vm_hwm(pid)))
        load("fanout", 31, a.seconds * 3, ORIGIN)
        rows.append(("fan-out to 31 apps, 3x longer", vm_hwm(pid)))
        load("ping", 16, a.seconds * 3)
        rows.append(("ping, 16 clients, 3x longer", vm_hwm(pid)))
        print("relay peak memory (VmHWM):")
        for name, kb in rows:
            print("  %-32s %6d kB" % (name, kb))
        assert request(b"STOP\n") == b"BYE\n"
        r.wait_exit()
    finally:
        r.cleanup()


if __name__ == "__main__":
    main()
