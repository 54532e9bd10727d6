#!/usr/bin/env bash
# tools/demo.sh as a new user meets it: on a freshly made minimal Debian 12
# root (debootstrap --variant=minbase bookworm, nothing else installed), as
# root there, on a copy of the committed tree (git archive HEAD). Passes when
# the demo installs what it needs, builds the tool and runs the agent's whole
# cycle to "relay stopped" with exit code 0, and when the native preset, tests
# included, then still configures and builds the tool with none of the test
# tools there, leaving those tests out with a line each.
#
# The root shares this machine's network (the package registry is needed, as
# for the demo's own install), so the demo's relay takes this machine's port
# 47615: run this on its own, never beside other tests that use the port.
#
# Everything runs inside a mount and PID namespace of its own: /proc in the
# root and whatever debootstrap mounts are gone when the namespace ends, and
# so is any process left in the root. The root is deleted only after no
# mount under it is left, and never across a file system boundary.
#
# Exit codes: 0 passed, 1 failed, 77 could not run here (the reason is
# printed: not root, a tool missing, no registry).
set -u
cd "$(dirname "$0")/../.."
src=$(pwd)
mirror=${SCRIVLANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}

cannot() { echo "fresh-root demo: cannot run here: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || cannot "not root (debootstrap and chroot need root)"
for tool in debootstrap unshare chroot git; do
    command -v "$tool" >/dev/null 2>&1 || cannot "$tool is missing (install debootstrap, util-linux, coreutils, git)"
done
git rev-parse --verify -q HEAD >/dev/null || cannot "not a git checkout with a commit"
unshare --mount --pid --fork --propagation private true 2>/dev/null ||
    cannot "no mount and PID namespaces here (unshare --mount --pid failed)"

mkdir -p build
work=$(mktemp -d "$src/build/fresh.XXXXXX")
root=$work/root
log=$work/log

mounts_under() { awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts; }
cleanup() {
    # The namespace took its mounts with it; should one still show here
    # (an unshare that failed halfway), leave the folder rather than delete
    # through it.
    local left
    left=$(mounts_under "$root")
    if [ -n "$left" ]; then
        echo "fresh-root demo: left $work in place, since these are still mounted:"
        printf '  %s\n' $left
        return
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$(date +%s)
echo "fresh-root demo: debootstrap --variant=minbase bookworm ($mirror)"
if ! unshare --mount --propagation private \
        debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log"
    if grep -q -e 'Failure trying to run' -e 'Couldn.t download' -e 'Failed getting release file' \
            -e 'Temporary failure resolving' "$log"; then
        cannot "the package registry cannot be reached ($mirror)"
    fi
    echo "fresh-root demo: FAILED: debootstrap"
    exit 1
fi
echo "fresh-root demo: root made in $(( $(date +%s) - start )) s"

mkdir -p "$root/root/scrivlane"
git archive HEAD | tar -x -C "$root/root/scrivlane"

# A command as root in the fresh root, with a clean environment (only what a
# login shell there would have), in the tree's copy; its output to $2.
in_root() {
    timeout 900 unshare --mount --pid --fork --propagation private /bin/sh -c '
        mount -t proc proc "$1/proc" || exit 1
        chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd /root/scrivlane && $2"
        rc=$?
        umount "$1/proc"
        exit $rc' fresh "$root" "$1" >"$2" 2>&1
}

in_root tools/demo.sh "$log"
rc=$?
last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)
if [ "$rc" -ne 0 ] || [ "$last" != "relay stopped" ] || ! grep -q '^\$ scrivlane stop-session$' "$log"; then
    echo "fresh-root demo: FAILED after $(( $(date +%s) - start )) s (exit code $rc, last line: $last); the end of its output:"
    tail -n 40 "$log"
    exit 1
fi
echo "fresh-root demo: the demo ran the agent's whole cycle (\"relay stopped\", exit code 0)"

# With only what the demo installed, the test tools are missing: the native
# preset with its tests must still configure and build the tool, leaving
# the tests out with a line each.
in_root "cmake --preset native && cmake --build --preset native --target scrivlane" "$log"
rc=$?
left_out=$root/root/scrivlane/build/native/tests-left-out.txt
if [ "$rc" -ne 0 ] || ! grep -q '^the unit tests ' "$left_out" 2>/dev/null ||
        ! grep -q '^-- Left out: the unit tests (install libgtest-dev)$' "$log"; then
    echo "fresh-root demo: FAILED: the native preset without the test tools (exit code $rc); the end of its output:"
    tail -n 40 "$log"
    exit 1
fi
echo "fresh-root demo: passed in $(( $(date +%s) - start )) s; the native preset left out, and built the tool:"
sed 's/^/  /' "$left_out"
exit 0
