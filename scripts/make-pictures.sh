#!/usr/bin/env bash
# Makes the README's and the guide's pictures from a real session: runs the end-to-end mirror
# check with BRIMLET_TEST_PNG_DIR set (the door over a socket pair, its local
# screen saved as a PNG at every resting point) and keeps three of them, and
# one of the two-board echomail check, and the wall's bulletins.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target brimlet brimlet-wall snapshot-png test_mirror_vterm test_echomail_e2e \
  test_keeping_e2e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
BRIMLET_TEST_PNG_DIR="$dir" build/tests/test_mirror_vterm \
  --gtest_filter='MirrorEndToEnd.FullWallSession*' >/dev/null
# The wall of a board holding lines from two boards, in the who-wrote-what
# view, from the two-board echomail check (crashmail and binkd on loopback).
BRIMLET_TEST_PNG_DIR="$dir" build/tests/test_echomail_e2e \
  --gtest_filter='EchoMailEndToEnd.OneLinersTravelBothWays*' >/dev/null
# The wall's bulletins: the .ans as libvterm shows it, and the HTML page in
# Chromium (the browser test's own wall, hostile text included).
BRIMLET_TEST_PNG_DIR="$dir" build/tests/test_keeping_e2e \
  --gtest_filter='Bulletins.ASaveWritesEveryBulletin*' >/dev/null
bash tests/browser/run.sh build/tests/browser bulletin_test.js build/keeper/brimlet-wall \
  "$dir/bulletin-html.png" >/dev/null
mkdir -p docs
cp "$dir/full-01-main.png" docs/main-screen.png
cp "$dir/full-11-alias-typed.png" docs/entry-dialog.png
cp "$dir/full-13-credits.png" docs/credits.png
cp "$dir/echomail-wall.png" docs/echomail-wall.png
cp "$dir/bulletin-ans.png" docs/bulletin-ans.png
cp "$dir/bulletin-html.png" docs/bulletin-html.png
ls -l docs/main-screen.png docs/entry-dialog.png docs/credits.png docs/echomail-wall.png \
  docs/bulletin-ans.png docs/bulletin-html.png
