#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build, then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, then short fuzz runs.
# BRIMLET_JOBS sets how many build and test jobs run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${BRIMLET_JOBS:-$(nproc)}

# Every tracked source file is formatted as .clang-format says.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h'
else
  find . -path ./build -prune -o -path ./build-asan -prune -o -path ./build-fuzz -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -print0
fi | xargs -0 clang-format --dry-run -Werror

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# ctest runs each test in a process of its own; here every test program runs
# all its tests in one process, in shuffled order, so state one test leaves
# behind for the next shows up. Two fixed seeds and one new one each run (a
# failure prints its seed: --gtest_random_seed=N repeats the order).
random_seed=$(( (RANDOM % 99998) + 3 ))
echo "Shuffled runs: seeds 1, 2 and $random_seed"
for seed in 1 2 "$random_seed"; do
  for src in tests/test_*.cpp; do
    echo "build/tests/$(basename "$src" .cpp) $seed"
  done
done | xargs -P "$jobs" -L 1 sh -c \
  'log=$(mktemp); if "$0" --gtest_shuffle --gtest_random_seed="$1" >"$log" 2>&1; then rm -f "$log";
   else echo "FAILED: $0 --gtest_shuffle --gtest_random_seed=$1"; tail -30 "$log"; rm -f "$log"; exit 255; fi'

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIMLET_SANITIZE=ON -DBRIMLET_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh short
fi

# The README's install blocks, as pasted, on a fresh Debian root (root only:
# debootstrap and chroot). A machine that reaches no Debian mirror skips it
# with a line; BRIMLET_FRESH_INSTALL=off skips it too.
if [ "${BRIMLET_FRESH_INSTALL:-on}" = off ]; then
  echo "Fresh install: skipped (BRIMLET_FRESH_INSTALL=off)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "Fresh install: skipped (needs root: sudo bash scripts/fresh-install.sh)"
else
  status=0
  bash scripts/fresh-install.sh || status=$?
  if [ "$status" -eq 3 ]; then
    echo "Fresh install: skipped (no Debian mirror answered)"
  elif [ "$status" -ne 0 ]; then
    echo "Fresh install: FAILED"
    exit "$status"
  fi
fi
echo "All tests passed."
