#!/usr/bin/env bash
# Sets up, builds and starts a local session of the door in this terminal:
# the sysop at the keyboard, no caller on any line (a drop file for port 0),
# and a wall in a folder of its own that persists between sessions.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running the door need; the test tools come with
# scripts/test.sh. A build folder of its own, without tests or benchmarks.
bash scripts/install-deps.sh run
cmake -S . -B build-local -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMLET_TESTS=OFF \
  -DBRIMLET_BENCH=OFF >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake --build build-local -j "$jobs" --target brimlet

session="${XDG_DATA_HOME:-$HOME/.local/share}/brimlet/local-session"
mkdir -p "$session/drop" "$session/wall"
# A DORINFO1.DEF as a BBS would leave it, signed with the sysop's login name.
name="$(id -un 2>/dev/null || echo SYSOP)"
name="${name^^}"
printf '%s\r\n' "LOCAL BBS" "$name" "SYSOP" "COM0" "0 BAUD,N,8,1" "0" \
  "$name" "SYSOP" "LOCAL" "1" "100" "60" >"$session/drop/DORINFO1.DEF"

echo "Wall: $session/wall/brimlet.his"
status=0
build-local/brimlet "$session/drop" "$session/wall" || status=$?
echo "The door ended with exit code $status."
exit "$status"
