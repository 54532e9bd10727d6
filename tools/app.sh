#!/usr/bin/env bash
# Serves the reference browser app (app/) on http://127.0.0.1:47616, the
# loopback address only, and prints the origin that the relay must be given
# so that it lets the app in. Stop it with Ctrl+C.
set -eu
cd "$(dirname "$0")/../app"
port=47616
origin="http://127.0.0.1:$port"

cat <<MSG
Scrivlane app: open $origin/ in a Chromium-based browser (Chromium, Chrome, Edge).
The relay accepts the app only from its origin; give the agent's commands
  SCRIVLANE_ALLOWED_ORIGIN=$origin
e.g.  export SCRIVLANE_ALLOWED_ORIGIN=$origin
(a relay that already runs keeps its origin: run 'scrivlane stop-session' first).
Serving $(pwd) on $origin (Ctrl+C stops)
MSG
exec python3 -m http.server "$port" --bind 127.0.0.1
