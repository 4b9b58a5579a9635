#!/usr/bin/env bash
# Runs test binaries of a ThreadSanitizer build (`make tsan`), a few at a
# time: scripts/tsan.sh BUILD JOBS test_name[:gtest_filter]...
# Every report, whether in a test or in a kluva-cli that a test started, is
# written to a file of its own, so that none is lost with a process that a
# test kills; any report fails the run, as does any failing test.
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/reports" "$work/logs"
export TSAN_OPTIONS="log_path=$work/reports/tsan second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
# ThreadSanitizer's shadow memory needs the usual address layout, which a
# kernel with more randomisation bits breaks; turn randomisation off where
# the system lets us.
wrap=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  wrap=(setarch "$(uname -m)" -R)
fi

run() {
  local name=${1%%:*} filter=* binary
  [ "$name" = "$1" ] || filter=${1#*:}
  binary=$(find "$build/tests" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$binary" ]; then
    echo "tsan: $name was not built" >"$work/logs/$name.failed"
    return
  fi
  if (cd "$(dirname "$binary")" && "${wrap[@]}" "$binary" --gtest_brief=1 "--gtest_filter=$filter") >"$work/logs/$name" 2>&1; then
    echo "tsan: $name passed"
  else
    mv "$work/logs/$name" "$work/logs/$name.failed"
    echo "tsan: $name FAILED"
  fi
}

running=0
for name in "$@"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
wait

status=0
for log in "$work"/logs/*.failed; do
  [ -e "$log" ] || continue
  echo "==== $(basename "$log" .failed)"
  cat "$log"
  status=1
done
for report in "$work"/reports/*; do
  [ -e "$report" ] || continue
  echo "==== ThreadSanitizer report ($(basename "$report"))"
  cat "$report"
  status=1
done
[ "$status" -eq 0 ] && echo "tsan: no report, every test passed"
exit "$status"
