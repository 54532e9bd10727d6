#!/usr/bin/env bash
# Serves the browser app's sources (app/) on http://127.0.0.1:47617, the
# loopback address only, for work on the app itself: `scrivlane app` serves
# the app as built into the tool on port 47616. It prints the origin that
# the relay must be given so that it lets this copy in. Stop it with Ctrl+C.
#
# The app's editor comes from npm (app/package.json, pinned by
# app/package-lock.json) and is bundled with esbuild into app/dist/; the
# first run installs Debian's nodejs and npm when they are missing (as root),
# runs `npm ci` and builds the bundle; later runs rebuild it only when its
# sources or the lock file changed.
#
#   tools/app.sh           builds the bundle when needed, then serves the app
#   tools/app.sh --build   only builds it (the tests and CI use this)
set -eu
cd "$(dirname "$0")/../app"
port=47617
origin="http://127.0.0.1:$port"

if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "app: needs nodejs and npm to build the editor (sudo apt-get install nodejs npm)" >&2
        exit 1
    fi
    echo "app: installing nodejs and npm"
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y nodejs npm
fi

# npm ci when the installed packages are missing or older than the lock
# (npm writes node_modules/.package-lock.json when it installs).
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "app: installing the editor's packages (npm ci)"
    npm ci --no-audit --no-fund --prefer-offline
fi
# Two bundles: the app's page (index.html) and its preview frame
# (preview.html); `npm run build` makes both.
if [ ! -f dist/app.bundle.js ] || [ ! -f dist/preview.bundle.js ] ||
   [ -n "$(find src package.json package-lock.json -newer dist/app.bundle.js -print -quit)" ] ||
   [ -n "$(find src package.json package-lock.json -newer dist/preview.bundle.js -print -quit)" ]; then
    echo "app: bundling app/src into app/dist/app.bundle.js and app/dist/preview.bundle.js"
    npm run --silent build
fi
[ "${1:-}" = --build ] && exit 0

cat <<MSG
Scrivlane app (sources): open $origin/ in a Chromium-based browser (Chromium, Chrome, Edge).
The relay accepts the app only from its origin; give the agent's commands
  SCRIVLANE_ALLOWED_ORIGIN=$origin
e.g.  export SCRIVLANE_ALLOWED_ORIGIN=$origin
(a relay that already runs keeps its origin: run 'scrivlane stop-session' first).
Serving $(pwd) on $origin (Ctrl+C stops)
MSG
exec python3 -m http.server "$port" --bind 127.0.0.1
