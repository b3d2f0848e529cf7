#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh short        each target ~20 s from the seed corpus (CI)
#   scripts/fuzz.sh long [SECS]  each target SECS (default 600) s, all at once,
#                                growing a working corpus in build-fuzz/corpus
# A crash leaves its input as build-fuzz/crash-*; it becomes a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
secs=${2:-600}
[ "$mode" = short ] && secs=20
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMLET_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "${BRIMLET_JOBS:-$(nproc)}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
names=()
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # A private temp folder per target keeps file-based targets apart.
  (cd build-fuzz && TMPDIR=$(mktemp -d) "../$bin" -max_total_time="$secs" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="crash-$name-" \
      "${dirs[@]/#/../}" >"log-$name.txt" 2>&1) &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/log-${names[$i]}.txt" | awk '{print $2}') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED (see build-fuzz/log-${names[$i]}.txt)"
    tail -40 "build-fuzz/log-${names[$i]}.txt"
    status=1
  fi
done
exit $status
