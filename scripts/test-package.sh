#!/usr/bin/env bash
# Tries the Debian package the way a user meets it: lintian, install with apt,
# use the installed program, its manual page and its completion, then remove
# it and check that nothing it installed is left behind. Needs root (or sudo),
# so CI runs it after `make test`, never the test suite itself.
#   bash scripts/test-package.sh [build-package]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
deb=$(ls "$dir"/kluva_*.deb | head -n 1)
[[ -f $deb ]] || { echo "test-package: no package in $dir (run make package)" >&2; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
step() { printf '\n== %s\n' "$*"; }

step "lintian $(basename "$deb")"
# Errors fail; warnings and notes are shown for the record.
lintian --fail-on error "$deb"
echo "lintian: no errors"

step "install with apt"
"${sudo_cmd[@]}" dpkg -r kluva >/dev/null 2>&1 || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-query -W -f='${Package} ${Version} ${Status}\n' kluva
dpkg-query -W -f='Depends: ${Depends}\nRecommends: ${Recommends}\n' kluva
installed=$(mktemp)
dpkg -L kluva > "$installed"

step "the installed program"
[[ $(command -v kluva-cli) == /usr/bin/kluva-cli ]] || { echo "kluva-cli is not /usr/bin/kluva-cli" >&2; exit 1; }
version=$(kluva-cli --version)
echo "$version"
[[ $version == "kluva-cli "* ]]

work=$(mktemp -d)
trap 'rm -rf "$work" "$installed"' EXIT
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=3" -ac 2 -ar 48000 -c:a pcm_s16le "$work/Tone.wav"
HOME=$work kluva-cli convert "$work/Tone.wav" --out "$work/out"
[[ -s $work/out/Tone.wav && -s $work/out/Tone.wav.kluva.json ]] || { echo "convert made no result" >&2; exit 1; }
head -c 4 "$work/out/Tone.wav" | grep -q RIFF

step "manual page"
page=$(man -w kluva-cli)
echo "$page"
[[ $page == /usr/share/man/man1/kluva-cli.1.gz ]]
MANPAGER=cat MANWIDTH=80 man kluva-cli 2>/dev/null | grep -q "prepare audio and MIDI for GarageBand"

step "bash completion"
bash --norc --noprofile -c '
  source /usr/share/bash-completion/completions/kluva-cli
  complete -p kluva-cli
  COMP_WORDS=(kluva-cli convert --rate ""); COMP_CWORD=3
  _kluva_cli
  [[ "${COMPREPLY[*]}" == "44100 48000" ]] || { echo "unexpected completion: ${COMPREPLY[*]}" >&2; exit 1; }'

step "remove"
"${sudo_cmd[@]}" apt-get purge -y -qq kluva >/dev/null
if dpkg-query -W kluva >/dev/null 2>&1 && [[ $(dpkg-query -W -f='${Status}' kluva) != "unknown ok not-installed" ]]; then
  echo "kluva is still registered: $(dpkg-query -W -f='${Status}' kluva)" >&2
  exit 1
fi
left=0
while IFS= read -r path; do
  # Shared folders (/usr/bin, /usr/share/man/man1, ...) stay; files and the
  # package's own folders must go.
  if [[ -e $path && ! -d $path ]]; then echo "left behind: $path" >&2; left=1; fi
  case $path in
    */doc/kluva) [[ -e $path ]] && { echo "left behind: $path" >&2; left=1; } ;;
  esac
done < "$installed"
((left == 0))
echo "package test: passed"
