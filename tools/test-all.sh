#!/usr/bin/env bash
# Builds and runs every test: the native build, the sanitizer build, the
# thread sanitizer's build of the unit tests of the code that runs threads,
# the package build, the Windows cross build under Wine and the fuzz build;
# then tools/demo.sh on a freshly made minimal Debian 12 root ("fresh",
# tests/fresh/run.sh). A test that a build left out for want of a tool is a
# failure here.
# On a fresh Debian 12 machine run it as root: it installs what it needs
# with apt-get first.
# Exit code 0 only when every build and every test passed.
#
#   SCRIVLANE_PRESETS="native windows" tools/test-all.sh   runs only those
#   (the steps: native sanitize threads package windows fuzz fresh)
set -u
cd "$(dirname "$0")/.."
root_dir=$(pwd)

packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev nettle-dev
          g++-mingw-w64-x86-64 wine wine64 clang libclang-rt-14-dev chromium firefox-esr xvfb
          libx11-dev x11-utils xdotool python3 python3-websockets dpkg-dev file lintian desktop-file-utils
          nlohmann-json3-dev libgumbo-dev debootstrap git)
# Node.js and npm may come from outside Debian's packages (a machine's own
# install conflicts with Debian's npm); Debian's are installed only when the
# commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
presets=(${SCRIVLANE_PRESETS:-native sanitize threads package windows fuzz fresh})
port=47615

install_packages() {
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "test-all: not root, so not installing: ${missing[*]}"
        return 0
    fi
    echo "test-all: installing ${missing[*]}"
    apt-get update &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

port_open() {
    /usr/bin/python3 - "$port" <<'EOF'
import socket, sys
s = socket.socket()
s.settimeout(1)
sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
EOF
}

# One Wine prefix for the whole run, created once; a persistent wineserver,
# and the prefix's system services started here with stdio on /dev/null so
# that no Wine process holds a test's output pipe open.
wine_started=0
start_wine() {
    export WINEPREFIX="${SCRIVLANE_WINEPREFIX:-${TMPDIR:-/tmp}/scrivlane-wine-$(id -u)}"
    export WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1
    wine_started=1
}
stop_wine() {
    if [ "$wine_started" = 1 ]; then
        wineserver -k </dev/null >/dev/null 2>&1
        wine_started=0
    fi
}
trap stop_wine EXIT

start=$(date +%s)
failed=()
install_packages || { echo "test-all: package installation failed"; exit 1; }
# The MCP client the server is tested against, exactly as the lock file pins it.
if ! (cd tests/mcp && npm ci --prefer-offline --no-audit --no-fund); then
    failed+=("MCP client (npm ci in tests/mcp)")
fi
# parse5, the HTML parser the body text is tested against, as its lock file pins it.
if ! (cd tests/parse5 && npm ci --prefer-offline --no-audit --no-fund); then
    failed+=("parse5 (npm ci in tests/parse5)")
fi
# puppeteer-core, which drives firefox-esr over WebDriver BiDi for the app
# server's test, as its lock file pins it.
if ! (cd tests/browser/firefox && npm ci --prefer-offline --no-audit --no-fund); then
    failed+=("Firefox driver (npm ci in tests/browser/firefox)")
fi
export LANG=${LANG:-C.UTF-8}

# The browser app's editor bundle: npm ci (the only step that needs the
# network, and only while app/node_modules is missing or older than the
# lock; npm's cache makes a repeat cheap) and esbuild.
echo "=== app: editor bundle"
if ! tools/app.sh --build; then
    failed+=("app bundle (tools/app.sh --build)")
fi

if port_open; then
    echo "test-all: warning: something already listens on 127.0.0.1:$port; relay tests will fail"
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
summaries=""

# The demo on a fresh root: on its own, after every other test, since its
# relay takes the machine's port.
run_fresh() {
    echo "=== fresh: tools/demo.sh on a fresh minimal Debian 12 root"
    if port_open; then
        failed+=("fresh (something listens on 127.0.0.1:$port, so the demo's relay cannot start)")
        summaries+="--- fresh: not run, port $port in use"$'\n'
        return
    fi
    local out rc
    out=$(tests/fresh/run.sh 2>&1)
    rc=$?
    printf '%s\n' "$out"
    summaries+="--- fresh"$'\n'"$(printf '%s\n' "$out" | grep '^fresh-root demo:' | tail -n 1)"$'\n'
    case $rc in
        0) ;;
        77) ;;   # could not run here; the line above says why
        *) failed+=("fresh (tools/demo.sh on a fresh Debian 12 root)") ;;
    esac
}

for preset in "${presets[@]}"; do
    if [ "$preset" = fresh ]; then
        continue
    fi
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset"; then
        failed+=("$preset (configure)")
        summaries+="--- $preset: configure failed"$'\n'
        continue
    fi
    # Tests a missing tool left out (one line each, said by the configure).
    left_out=$(cat "build/$preset/tests-left-out.txt" 2>/dev/null)
    if [ -n "$left_out" ]; then
        while IFS= read -r line; do
            failed+=("$preset (test left out: $line)")
        done <<<"$left_out"
    fi
    if ! cmake --build --preset "$preset"; then
        failed+=("$preset (build)")
        summaries+="--- $preset: build failed"$'\n'
        continue
    fi
    [ "$preset" = windows ] && start_wine
    echo "=== $preset: test"
    log="build/$preset/ctest-summary.log"
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    [ "$preset" = windows ] && stop_wine
    # ctest's own summary: from the "% tests passed" line to the end.
    summaries+="--- $preset"$'\n'"$(sed -n '/% tests passed/,$p' "$log")"$'\n'
    [ "$status" -eq 0 ] || failed+=("$preset (tests)")
done

# A test that leaves a relay behind is a failure; stop it so that nothing
# stays listening.
if port_open; then
    failed+=("something was left listening on 127.0.0.1:$port")
    tmp=$(mktemp -d)
    LOCALAPPDATA="$tmp" ./build/native/scrivlane stop-session || true
    rm -rf "$tmp"
fi

for preset in "${presets[@]}"; do
    [ "$preset" = fresh ] && run_fresh
done

echo
echo "=== summary ($(( $(date +%s) - start )) s)"
printf '%s' "$summaries"
if [ ${#failed[@]} -ne 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "all passed"
