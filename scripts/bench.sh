#!/usr/bin/env bash
# Runs every benchmark of a Release build, then the whole-command comparisons.
set -euo pipefail
build=${1:-build-release}
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*.sh; do
  [[ -f "$s" ]] || continue
  echo "== $s"
  bash "$s" "$build"
done
