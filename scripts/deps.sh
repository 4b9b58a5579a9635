#!/usr/bin/env bash
# Installs every build, runtime and test dependency of Kluva. Safe to run again:
# when everything is present it only checks and returns.
set -euo pipefail

debian_packages=(
  # build
  cmake ninja-build g++ clang-16 libclang-rt-16-dev pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libsecret-1-dev
  # runtime: decoders, HTTP client, desktop hand-off
  ffmpeg curl xdg-utils libglib2.0-bin
  # benchmarks: peak memory and CPU of whole commands
  time
  # tests: a real Secret Service, a real ALSA sequencer client, a real D-Bus
  dbus dbus-x11 gnome-keyring libsecret-tools alsa-utils python3 procps
  # in-process decoding (loaded with dlopen on first use)
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # menu-bar companion (tray front end) and its test under Xvfb
  libgtk-3-dev libayatana-appindicator3-dev libcurl4-openssl-dev
  xvfb xfce4-panel imagemagick xdotool
  # the shells the completion scripts are tested in, and what the Debian
  # package is checked and installed with (make package, scripts/test-package.sh)
  bash zsh fish dpkg-dev fakeroot lintian man-db desktop-file-utils gzip
  # the web page's tests: a real browser driven from Node, and a Japanese
  # font so that the page's Japanese texts render (and can be measured)
  chromium nodejs fonts-noto-cjk
  # benchmarks: the local server against nginx under wrk (the analysis
  # accuracy benchmark also needs fluidsynth and fluid-soundfont-gm, which it
  # names when they are missing; the tests never do)
  wrk nginx
)

if [[ "$(uname -s)" == "Darwin" ]]; then
  command -v brew >/dev/null || { echo "Homebrew is required: https://brew.sh" >&2; exit 1; }
  want=(cmake ninja googletest google-benchmark ffmpeg llvm)
  missing=()
  for p in "${want[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
  ((${#missing[@]} == 0)) || brew install "${missing[@]}"
  exit 0
fi

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# NodeSource's nodejs carries npm itself and conflicts with Debian's npm
# package; Debian's own nodejs needs it separately.
if ! command -v npm >/dev/null; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The page's browser tests: the exact packages of tests/web/package-lock.json
# (playwright-core drives the chromium package above; no browser is
# downloaded). Reinstalled only when the lock changed since the last install.
web_tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/web"
if [[ -f "$web_tests/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$web_tests/package-lock.json" | cut -d' ' -f1)
  stamp="$web_tests/node_modules/.kluva-lock-sha256"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
    echo "deps: npm ci in tests/web"
    (cd "$web_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$stamp"
  fi
fi
