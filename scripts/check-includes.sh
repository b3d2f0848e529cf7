#!/usr/bin/env bash
# Every room of the house compiles against the headers of the rooms it may
# see (CMakeLists.txt, brimlet_room). A quoted include that climbs out of its
# own folder ("../x.h") is found next to the including file, not on that
# path, and would pass into any room unseen: none is allowed.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard '*.cpp' '*.h'
else
  find . \( -path ./build -o -path ./build-asan -o -path ./build-fuzz -o -path ./build-bench \) -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -print0
fi | { found=$(xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?\.\./' || true)
  if [ -n "$found" ]; then
    echo "Includes that climb out of their folder (name the header from the top, as \"platform/pc/x.h\"):"
    echo "$found"
    exit 1
  fi; }
