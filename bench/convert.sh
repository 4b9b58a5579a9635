#!/usr/bin/env bash
# Whole commands side by side with a bare ffmpeg, measured alternately in one
# run so the ratios hold on a shared, noisy machine:
#   - `convert` and `inspect` of a 4-minute stereo MP3 (44.1 kHz) against
#     `ffmpeg -i in.mp3 -c:a pcm_s24le out.wav`: wall time, CPU time and peak
#     memory (the kernel's account of the finished process, from wait4);
#   - `convert DIR` of 30 files of 30 s in mixed formats against 30 bare
#     ffmpeg conversions of the same files, one after another;
#   - `inspect` of a 30-second excerpt (absolute wall time);
#   - peak memory of `convert` of a 20-minute WAV (mono, so its float decode
#     stays under the 256 MiB limit) against that of the 4-minute MP3.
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
mkdir -p "$work/home" "$work/batch"

# Clicks at 120 BPM over two tones, one per side.
expr='0.5*lt(mod(t\,0.5)\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*220*t)|0.5*lt(mod(t\,0.5)\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*330*t)'
make() { "$ffmpeg" -v error -nostdin -y "$@"; }
make -f lavfi -i "aevalsrc=$expr:s=44100:d=240" -c:a libmp3lame -b:a 192k "$work/in.mp3"
make -i "$work/in.mp3" -t 30 -c:a libmp3lame -b:a 192k "$work/excerpt.mp3"
make -f lavfi -i "aevalsrc=$expr:s=44100:d=1200" -ac 1 -c:a pcm_s16le "$work/long.wav"
formats=("mp3:-c:a libmp3lame" "m4a:-c:a aac" "flac:" "ogg:-c:a libvorbis" "wav:-c:a pcm_s16le" "aiff:")
for i in $(seq 0 29); do
    spec=${formats[$((i % ${#formats[@]}))]}
    ext=${spec%%:*}
    # shellcheck disable=SC2086
    make -f lavfi -i "aevalsrc=$expr:s=44100:d=30" ${spec#*:} "$work/batch/take-$i.$ext"
done

HOME="$work/home" python3 - "$cli" "$ffmpeg" "$work" "$rounds" "$base_cli" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time

cli, ffmpeg, work, rounds, base_cli = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
source = os.path.join(work, "in.mp3")
batch = os.path.join(work, "batch")

def measure(args):
    """Wall seconds, CPU seconds (user + system, to the microsecond) and peak
    resident kilobytes of one command, from the kernel's account of it."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("command failed: " + " ".join(args) + "\n" + stderr.decode(errors="replace")[-2000:])
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss

def bare_batch(i):
    """30 bare conversions one after another, timed as one command."""
    out = os.path.join(work, f"bare-batch-{i}")
    os.makedirs(out, exist_ok=True)
    start = time.perf_counter()
    for name in sorted(os.listdir(batch)):
        subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-y", "-i", os.path.join(batch, name), "-c:a", "pcm_s24le",
                        os.path.join(out, name + ".wav")], check=True)
    return time.perf_counter() - start

commands = {
    "ffmpeg": lambda i: [ffmpeg, "-v", "error", "-nostdin", "-y", "-i", source, "-c:a", "pcm_s24le", os.path.join(work, f"bare-{i}.wav")],
    "convert": lambda i: [cli, "convert", source, "--out", os.path.join(work, f"out-{i}")],
    "inspect": lambda i: [cli, "inspect", source],
    "inspect 30 s": lambda i: [cli, "inspect", os.path.join(work, "excerpt.mp3")],
    "convert 20 min WAV": lambda i: [cli, "convert", os.path.join(work, "long.wav"), "--out", os.path.join(work, f"long-{i}")],
    "convert batch": lambda i: [cli, "convert", batch, "--out", os.path.join(work, f"batch-out-{i}")],
}
if base_cli:
    commands["base convert"] = lambda i: [base_cli, "convert", source, "--out", os.path.join(work, f"base-out-{i}")]
    commands["base inspect"] = lambda i: [base_cli, "inspect", source]
names = list(commands) + ["bare batch"]
walls = {name: [] for name in names}
cpus = {name: [] for name in commands}
peaks = {name: [] for name in commands}

measure(commands["convert"]("warm"))  # page cache and library loading, not counted
bare_batch("warm")
for i in range(rounds):
    # Alternate, and rotate the order each round so no command always runs first.
    order = names[i % len(names):] + names[:i % len(names)]
    for name in order:
        if name == "bare batch":
            walls[name].append(bare_batch(i))
            continue
        wall, cpu, peak = measure(commands[name](i))
        walls[name].append(wall)
        cpus[name].append(cpu)
        peaks[name].append(peak)
    for folder in os.listdir(work):
        if re.match(r"(out|long|batch-out|base-out|bare-batch)-", folder):
            shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
        elif folder.startswith("bare-"):
            os.remove(os.path.join(work, folder))

med = {name: statistics.median(values) for name, values in walls.items()}
cpu = {name: statistics.median(values) for name, values in cpus.items()}
peak = {name: max(values) / 1024 for name, values in peaks.items()}
def line(text, value, target):
    print(f"{text}: {value:.3f} (target {target})")
print(f"rounds: {rounds}, medians; source: 240 s stereo MP3 at 44100 Hz")
print(f"bare ffmpeg to 24-bit WAV: wall {med['ffmpeg']:.3f} s, CPU {cpu['ffmpeg']:.3f} s, peak memory {peak['ffmpeg']:.1f} MiB")
print(f"kluva-cli convert: wall {med['convert']:.3f} s, CPU {cpu['convert']:.3f} s, peak memory {peak['convert']:.1f} MiB")
print(f"kluva-cli inspect: wall {med['inspect']:.3f} s, CPU {cpu['inspect']:.3f} s, peak memory {peak['inspect']:.1f} MiB")
line("convert wall / bare ffmpeg", med["convert"] / med["ffmpeg"], "<= 1.15")
line("inspect wall / bare ffmpeg", med["inspect"] / med["ffmpeg"], "<= 1.10")
line("convert CPU / bare ffmpeg", cpu["convert"] / cpu["ffmpeg"], "<= 1.5")
line("convert peak memory / bare ffmpeg", peak["convert"] / peak["ffmpeg"], "<= 1.2")
print(f"batch of 30 x 30 s, mixed formats: convert DIR {med['convert batch']:.3f} s, 30 bare ffmpeg {med['bare batch']:.3f} s")
line("batch convert / 30 bare ffmpeg", med["convert batch"] / med["bare batch"], "<= 0.6")
line("inspect of a 30 s excerpt, seconds", med["inspect 30 s"], "< 0.25")
print(f"convert of a 20-minute mono WAV: peak memory {peak['convert 20 min WAV']:.1f} MiB")
line("20-minute WAV / 4-minute MP3 convert peak memory", peak["convert 20 min WAV"] / peak["convert"], "<= 1.3")
for name in ("base convert", "base inspect"):
    if name in med:
        print(f"{name}: wall {med[name]:.3f} s, CPU {cpu[name]:.3f} s, peak memory {peak[name]:.1f} MiB, wall ratio {med[name] / med['ffmpeg']:.3f}")
PY
