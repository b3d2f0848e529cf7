#!/usr/bin/env bash
# Builds the door and every benchmark optimised, runs each benchmark for
# BENCH_ROUNDS rounds (default 3) in one go, and prints the table of
# bench/README.md: every figure as min / median / max over the rounds, each
# taken side by side with its yardstick where it has one. A benchmark that
# cannot run here (no strace, no Chromium) leaves its rows out.
#   BENCH_ROUNDS=N    rounds of each benchmark
#   BENCH_ONLY=REGEX  only the benchmark programs whose names match
#   BENCH_BUILD=DIR   the build folder (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${BENCH_ROUNDS:-3}
build=${BENCH_BUILD:-build-bench}
only=${BENCH_ONLY:-.}
jobs=${BRIMLET_JOBS:-4}
out=$(mktemp -d /tmp/brimlet-bench-run-XXXXXX)
trap 'rm -rf "$out"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRIMLET_TESTS=OFF >"$out/build.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" >>"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }

programs="bench_saves bench_line_idle bench_emu bench_echomail bench_wall_file bench_spy bench_door bench_console"
for p in $programs; do
  [[ $p =~ $only ]] || continue
  echo "running $p ($rounds rounds)" >&2
  "$build/bench/$p" --benchmark_repetitions="$rounds" --benchmark_out="$out/$p.json" \
    --benchmark_out_format=json >"$out/$p.log" 2>&1 || echo "$p failed: see its log" >&2
done

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
# Changes to the text of the documentation change no figure.
dirty=$(git status --porcelain --untracked-files=no 2>/dev/null | grep -v '\.md$' | head -1 || true)
python3 bench/table.py "$out" "$rounds" "$commit${dirty:+ (with changes)}"
