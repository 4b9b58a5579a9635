#!/usr/bin/env bash
# Runs every test of a sanitizer build. Tests that need a session bus or a
# keyring start their own inside the test; nothing here is left running.
set -euo pipefail
build=${1:-build}
jobs=${2:-2}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
