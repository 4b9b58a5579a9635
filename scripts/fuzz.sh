#!/usr/bin/env bash
# Runs each libFuzzer target for a while, starting from its seed corpus.
# Findings are written to build-fuzz/findings/.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-300}
only=${FUZZ_TARGET:-}
mkdir -p "$build/findings"
for f in "$build"/fuzz/fuzz_*; do
  [[ -x "$f" ]] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  [[ -z "$only" || "$only" == "$name" ]] || continue
  work="$build/corpus/$name"; mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -artifact_prefix="$build/findings/$name-" "$work" "fuzz/corpus/$name"
done
