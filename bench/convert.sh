#!/usr/bin/env bash
# Whole commands side by side: `kluva-cli convert` and `kluva-cli inspect` of a
# 4-minute stereo MP3 (44.1 kHz) against a bare `ffmpeg -i in.mp3 -c:a
# pcm_s24le out.wav` of the same file, measured alternately in one run, so the
# ratios hold on a shared, noisy machine. Peak memory of `convert` is compared
# with 1.5 × the size of its 32-bit float decode plus 64 MB.
#
#   bash bench/convert.sh BUILD_DIR [BASE_BUILD_DIR]
#
# BUILD_DIR is a Release build; ROUNDS=7 by default. With BASE_BUILD_DIR (for
# example a build of an earlier commit) its `convert` and `inspect` join the
# same rotation, so a change is measured before and after in one run.
set -euo pipefail
build=${1:-build-release}
cli="$build/kluva-cli"
[[ -x "$cli" ]] || { echo "bench/convert.sh: no $cli (build it first)" >&2; exit 1; }
base_cli=
if [[ -n "${2:-}" ]]; then
    base_cli="$2/kluva-cli"
    [[ -x "$base_cli" ]] || { echo "bench/convert.sh: no $base_cli (build it first)" >&2; exit 1; }
fi
ffmpeg=${KLUVA_FFMPEG:-/usr/bin/ffmpeg}
rounds=${ROUNDS:-7}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# Clicks at 120 BPM over two tones, one per side.
expr='0.5*lt(mod(t\,0.5)\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*220*t)|0.5*lt(mod(t\,0.5)\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*330*t)'
"$ffmpeg" -v error -nostdin -y -f lavfi -i "aevalsrc=$expr:s=44100:d=240" -c:a libmp3lame -b:a 192k "$work/in.mp3"
# The float decode at the target rate that `convert` holds in memory.
"$ffmpeg" -v error -nostdin -y -i "$work/in.mp3" -c:a pcm_f32le "$work/float.wav"
float_bytes=$(stat -c %s "$work/float.wav")
rm -f "$work/float.wav"

HOME="$work/home" python3 - "$cli" "$ffmpeg" "$work" "$rounds" "$float_bytes" "$base_cli" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time

cli, ffmpeg, work, rounds, float_bytes, base_cli = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
source = os.path.join(work, "in.mp3")

def measure(args):
    """Wall seconds and peak resident kilobytes of one command, run in a fresh child."""
    probe = ("import resource, subprocess, sys, time\n"
             "start = time.perf_counter()\n"
             "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode\n"
             "wall = time.perf_counter() - start\n"
             "print(wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, code)\n")
    out = subprocess.run([sys.executable, "-c", probe] + args, capture_output=True, text=True, check=True).stdout.split()
    if out[2] != "0":
        sys.exit("command failed: " + " ".join(args))
    return float(out[0]), int(out[1])

commands = {
    "ffmpeg": lambda i: [ffmpeg, "-v", "error", "-nostdin", "-y", "-i", source, "-c:a", "pcm_s24le", os.path.join(work, f"bare-{i}.wav")],
    "convert": lambda i: [cli, "convert", source, "--out", os.path.join(work, f"out-{i}")],
    "inspect": lambda i: [cli, "inspect", source],
}
if base_cli:
    commands["base convert"] = lambda i: [base_cli, "convert", source, "--out", os.path.join(work, f"base-out-{i}")]
    commands["base inspect"] = lambda i: [base_cli, "inspect", source]
walls = {name: [] for name in commands}
peaks = {name: [] for name in commands}
measure(commands["convert"]("warm"))  # page cache and tool start-up, not counted
for i in range(rounds):
    # Alternate, and rotate the order each round so no command always runs first.
    names = list(commands)
    order = names[i % len(names):] + names[:i % len(names)]
    for name in order:
        wall, peak = measure(commands[name](i))
        walls[name].append(wall)
        peaks[name].append(peak)
    shutil.rmtree(os.path.join(work, f"out-{i}"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, f"base-out-{i}"), ignore_errors=True)
    os.remove(os.path.join(work, f"bare-{i}.wav"))

base = statistics.median(walls["ffmpeg"])
print(f"rounds: {rounds}, source: 240 s stereo MP3 at 44100 Hz")
print(f"bare ffmpeg to 24-bit WAV: median {base:.3f} s")
for name in [n for n in commands if n != "ffmpeg"]:
    median = statistics.median(walls[name])
    print(f"kluva-cli {name}: median {median:.3f} s, ratio {median / base:.3f} (target <= 1.25)")
peak = max(peaks["convert"]) * 1024
bound = 1.5 * float_bytes + 64e6
if base_cli:
    print(f"base convert peak memory: {max(peaks['base convert']) * 1024 / 1e6:.1f} MB")
print(f"convert peak memory: {peak / 1e6:.1f} MB; bound 1.5 x {float_bytes / 1e6:.1f} MB float decode + 64 MB = {bound / 1e6:.1f} MB; ratio {peak / bound:.3f} (target <= 1)")
PY
