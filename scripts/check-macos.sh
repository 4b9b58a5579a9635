#!/usr/bin/env bash
# Type-checks the macOS build on any machine with clang-16: configures the
# project as a macOS arm64 cross build against the SDK header tree named by
# KLUVA_MAC_SDK (cmake/macos-check.toolchain.cmake) and runs every compile
# command of that build (the program, the tests, the fuzz targets and the
# Objective-C++ companion) with -fsyntax-only. Nothing is linked or run.
#
#   KLUVA_MAC_SDK=/path/to/MacOSX.sdk bash scripts/check-macos.sh [build-dir] [jobs]
#
# The SDK's headers are Apple's: keep the tree outside the repository.
# GoogleTest's headers and FFmpeg's headers come from the host (Debian's
# packages); they are plain C and C++ and stand in for Homebrew's.
set -euo pipefail

if [[ -z "${KLUVA_MAC_SDK:-}" ]]; then
  echo "macOS check skipped: KLUVA_MAC_SDK is not set (it names a macOS SDK header tree; see the README's macOS section)"
  exit 0
fi
sdk=$(cd "$KLUVA_MAC_SDK" && pwd)
if [[ ! -f "$sdk/usr/include/TargetConditionals.h" || ! -d "$sdk/System/Library/Frameworks" ]]; then
  echo "check-macos: $sdk is not a macOS SDK tree (usr/include and System/Library/Frameworks are needed)" >&2
  exit 1
fi

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src/build-macos}
jobs=${2:-${JOBS:-4}}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# Host headers the cross build may see, each through its own link so that the
# rest of /usr/include (Linux's C library) stays out of the search path.
extra=$build/host-headers
rm -rf "$extra"
mkdir -p "$extra/include" "$extra/lib"
host_include() {
  local name=$1 dir
  for dir in /usr/include "/usr/include/$(gcc -dumpmachine 2>/dev/null || echo none)"; do
    if [[ -d "$dir/$name" ]]; then ln -s "$dir/$name" "$extra/include/$name"; return 0; fi
  done
  echo "check-macos: host headers '$name' not found (run scripts/deps.sh)" >&2
  return 1
}
for h in gtest gmock libavformat libavcodec libavutil libswresample; do host_include "$h"; done
# FindGTest and FindCURL want library files; nothing is linked, so empty stand-ins do.
for l in gtest gtest_main gmock gmock_main; do : > "$extra/lib/lib$l.a"; done
: > "$extra/lib/libcurl.tbd"

cmake -S "$src" -B "$build" -G Ninja --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/macos-check.toolchain.cmake" \
  -DKLUVA_MAC_SDK="$sdk" \
  -DCMAKE_BUILD_TYPE=Debug -DKLUVA_SANITIZE=OFF -DKLUVA_TESTS=ON -DKLUVA_BENCH=OFF \
  -DGTEST_INCLUDE_DIR="$extra/include" \
  -DGTEST_LIBRARY="$extra/lib/libgtest.a" -DGTEST_MAIN_LIBRARY="$extra/lib/libgtest_main.a" \
  -DGMOCK_LIBRARY="$extra/lib/libgmock.a" -DGMOCK_MAIN_LIBRARY="$extra/lib/libgmock_main.a" \
  -DKLUVA_AVFORMAT_INCLUDE="$extra/include" \
  -DCURL_INCLUDE_DIR="$sdk/usr/include" -DCURL_LIBRARY="$extra/lib/libcurl.tbd" \
  >/dev/null

exec python3 - "$build" "$jobs" "$src" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
entries = json.load(open(os.path.join(build, "compile_commands.json")))

# Sources made at build time (the embedded page) are produced first, by their
# own custom commands only: building them through ninja would also compile
# and archive the libraries they are ordered after.
missing = sorted({os.path.relpath(e["file"], build) for e in entries if not os.path.exists(e["file"])})
if missing:
    chain = subprocess.run(["ninja", "-C", build, "-t", "commands", *missing],
                           check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in chain.splitlines():
        if line.startswith("cd "):
            subprocess.run(["bash", "-c", line], check=True, stdout=subprocess.DEVNULL)

def check(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    done = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry["file"], done.returncode, done.stdout

with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    results = list(pool.map(check, entries))

failed = 0
for path, code, output in sorted(results):
    if output:
        sys.stdout.write(output)
    failed += code != 0
kinds = {}
for e in entries:
    rel = os.path.relpath(e["file"], src)
    generated = os.path.commonpath([e["file"], build]) == build
    top = "generated" if generated or rel.startswith("..") else rel.split(os.sep)[0] + "/"
    kinds[top] = kinds.get(top, 0) + 1
summary = ", ".join(f"{n} in {k}" for k, n in sorted(kinds.items()))
print(f"check-macos: {len(entries)} files type-checked for macOS ({summary}): "
      + ("all passed" if not failed else f"{failed} failed"))
sys.exit(1 if failed else 0)
PY
