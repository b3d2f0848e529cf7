#!/usr/bin/env bash
# Runs the spy's browser test: installs its npm packages (npm ci, from the
# committed package-lock.json) into WORK, then runs spy_test.js with them.
#   run.sh WORK DOOR SPY [PICTURE.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/installed-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed-lock.json"
fi
NODE_PATH="$work/node_modules" exec node "$here/spy_test.js" "$@"
