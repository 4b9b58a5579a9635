#!/usr/bin/env bash
# The completion scripts of `kluva-cli completion SHELL`, each loaded into its
# real shell and asked for completions the way the shell asks when Tab is
# pressed: bash through its completion function, zsh through a real
# interactive shell on a pseudo-terminal (zpty), fish through `complete -C`.
#   completion_test.sh KLUVA_CLI
set -euo pipefail
cli=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p Stems/Sub
touch Groove.mp3 Take.WAV Song.mid notes.txt Stems/Pad.flac
failed=0
expect() { # label, wanted words (sorted, space-separated), got
    if [[ $2 != "$3" ]]; then
        echo "FAIL $1: wanted [$2] got [$3]" >&2
        failed=1
    else
        echo "ok   $1: $3"
    fi
}
sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

# bash: the function that `complete -p` names, called as readline would.
"$cli" completion bash > "$work/completion.bash"
bash_complete() {
    bash --norc --noprofile -c '
        source "$1"; shift
        function=$(complete -p kluva-cli | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$function" kluva-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$work/completion.bash" "$@" | tr '\n' ' ' | sorted
}
expect "bash commands" "completion convert" "$(bash_complete kluva-cli co)"
expect "bash convert options" "--dry-run" "$(bash_complete kluva-cli convert --d)"
expect "bash rate values" "44100 48000" "$(bash_complete kluva-cli convert --rate '')"
expect "bash analysis values" "precise standard" "$(bash_complete kluva-cli inspect x.wav --analysis '')"
expect "bash provider values" "openai" "$(bash_complete kluva-cli ai configure --provider o)"
expect "bash convert files" "Groove.mp3 Song.mid Stems Take.WAV" "$(bash_complete kluva-cli convert '')"
expect "bash midi-out files" "Song.mid Stems" "$(bash_complete kluva-cli midi-out '')"
expect "bash index folders" "Stems" "$(bash_complete kluva-cli index '')"
expect "bash nested files" "Stems/Pad.flac Stems/Sub" "$(bash_complete kluva-cli convert Stems/)"
expect "bash ai actions" "clear configure" "$(bash_complete kluva-cli ai c)"

# fish: `complete -C` prints what Tab would offer, one per line, a tab
# before any description.
"$cli" completion fish > "$work/completion.fish"
fish_complete() {
    fish --no-config -c "source $work/completion.fish; complete -C '$1'" | cut -f1 | tr '\n' ' ' | sorted
}
expect "fish commands" "completion convert" "$(fish_complete 'kluva-cli co')"
expect "fish rate values" "44100 48000" "$(fish_complete 'kluva-cli convert --rate ')"
expect "fish preset values" "claude codex" "$(fish_complete 'kluva-cli ai configure --preset c')"
expect "fish convert files" "Groove.mp3 Song.mid Stems/ Take.WAV" "$(fish_complete 'kluva-cli convert ')"
expect "fish options" "--normalize-peak" "$(fish_complete 'kluva-cli watch --norm')"

# zsh: an interactive zsh on a pseudo-terminal, with compinit and the script
# loaded; compadd is wrapped so every match the completion system adds is
# written to a file, and a post-completion hook marks the end. The test reads
# the file once the mark is there: it waits for that state, not for a time.
"$cli" completion zsh > "$work/_kluva-cli"
zsh_complete() {
    local out=$work/zsh.out
    rm -f "$out"
    zsh -f -c '
        zmodload zsh/zpty
        zpty -b z "zsh -f -i"
        zpty -w z "PROMPT=\"> \"; autoload -Uz compinit; compinit -u -D; source $1"
        zpty -w z "compadd() { local -a __m; builtin compadd -O __m \"\$@\"; print -l -- \$__m >> $2; builtin compadd \"\$@\"; }"
        zpty -w z "__kluva_done() { print END >> $2; }; comppostfuncs=(__kluva_done)"
        zpty -w -n z "$3"$'"'"'\t'"'"'
        for i in {1..300}; do
            [[ -f $2 ]] && grep -qx END $2 && break
            zpty -r -t z __ignored 2>/dev/null
            sleep 0.1
        done
        zpty -d z' _ "$work/_kluva-cli" "$out" "$1" >/dev/null 2>&1 || true
    [[ -f $out ]] && grep -qx END "$out" || { echo "(zsh gave no completion)"; return; }
    grep -vx END "$out" | tr '\n' ' ' | sorted
}
expect "zsh rate values" "44100 48000" "$(zsh_complete 'kluva-cli convert --rate ')"
expect "zsh shells" "bash fish zsh" "$(zsh_complete 'kluva-cli completion ')"
# zsh adds the slash of a folder as a suffix, not as part of the match.
expect "zsh convert files" "Groove.mp3 Song.mid Stems Take.WAV" "$(zsh_complete 'kluva-cli convert ')"
expect "zsh midi-out files" "Song.mid Stems" "$(zsh_complete 'kluva-cli midi-out ')"

# Unknown shells are refused with the usage.
if "$cli" completion tcsh >/dev/null 2>"$work/err"; then
    echo "FAIL tcsh was accepted" >&2; failed=1
fi
grep -q "Usage: kluva completion bash|zsh|fish" "$work/err" || { echo "FAIL tcsh message: $(cat "$work/err")" >&2; failed=1; }
exit $failed
