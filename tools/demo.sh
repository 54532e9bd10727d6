#!/usr/bin/env bash
# A short demo of the main job: an agent's whole cycle on the sample document
# in examples/ through scrivlane: read, find, replace, a replacement refused
# because the person saved meanwhile (with what changed), the retry, and the
# end of the session. Builds the tool alone first (the `demo` preset, in
# build/demo: a Release build without the tests, so that nothing only the
# tests need is wanted); on a fresh Debian 12 machine run it as root so that
# it can install what building the tool needs.
# The demo works on a copy of the document in a temporary folder, with its own
# LOCALAPPDATA and SCRIVLANE_NO_LINK=1 (no browser app is opened), and stops
# the relay that the document commands start.
set -eu
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ nettle-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    else
        echo "demo: not root, so not installing: ${missing[*]}"
    fi
fi

cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null
tool=$(pwd)/build/demo/scrivlane

work=$(mktemp -d)
export LOCALAPPDATA="$work/appdata" SCRIVLANE_NO_LINK=1
mkdir -p "$LOCALAPPDATA"
cp examples/field-notes.html "$work/"
cleanup() {
    "$tool" stop-session >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Shows the command line as one would type it, then runs it; its output is
# kept in $last for the next steps.
last=
step() {
    local line="scrivlane" a
    for a in "$@"; do
        case "$a" in
            ''|*[!A-Za-z0-9._/=-]*) line+=" '${a//\'/\'\\\'\'}'" ;;
            *) line+=" $a" ;;
        esac
    done
    printf '\n$ %s\n' "$line"
    local rc=0
    last=$("$tool" "$@") || rc=$?
    [ -z "$last" ] || printf '%s\n' "$last"
    [ "$rc" -eq 0 ] || echo "(exit code $rc)"
}
# The version that the last step printed (read, find or a replacement).
version() { printf '%s\n' "$last" | sed -n 's/^\(ok \)\{0,1\}version \([0-9a-f]\{16\}\).*/\2/p'; }

echo "scrivlane demo: the agent's side, on a copy of examples/field-notes.html"
step
step read field-notes.html
v=$(version)
step find field-notes.html Tuesday
step replace field-notes.html --base "$v" --old Tuesday --new Wednesday
v=$(version)

echo
echo "(meanwhile the person saves the document in the browser: \"a notebook\" becomes \"two notebooks\")"
sed -i 's/a notebook/two notebooks/' field-notes.html
step replace field-notes.html --base "$v" --old boots --new 'boots & gloves'

# The agent looks again and retries against what the file is now.
step find field-notes.html boots
v=$(version)
step replace field-notes.html --base "$v" --old boots --new 'boots & gloves'
step stop-session
