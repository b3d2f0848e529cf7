#!/usr/bin/env bash
# Runs a browser test: installs its npm packages (npm ci, from the committed
# package-lock.json) into WORK, then runs the test script with them: the
# spy's (spy_test.js) unless another script of this folder is named.
#   run.sh WORK DOOR SPY [PICTURE.png]
#   run.sh WORK bulletin_test.js TOOL [PICTURE.png]
#   run.sh WORK first_screen_test.js DOOR [PICTURE.png]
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
script=spy_test.js
if [[ "${1:-}" == *.js ]]; then
  script=$1
  shift
fi
NODE_PATH="$work/node_modules" exec node "$here/$script" "$@"
