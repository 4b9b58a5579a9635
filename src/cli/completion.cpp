/*
 * Generates completion scripts for bash, zsh and fish from one set of constant tables. Each
 * generator walks the same command table and translates the value kind of every option and the
 * operand kind of every command into its shell's syntax, so a new option is entered once and a new
 * kind needs a case in all three. The result is plain text that the user's shell runs later. The
 * tables are separate from the dispatcher's, so a new command has to be entered in both places.
 */
#include "cli/completion.h"

#include <span>

namespace kluva::cli {

namespace {

// Joins texts in one allocation-friendly pass. (Chains of `+` starting from
// a literal also trip GCC 12's -Wrestrict with false overlap warnings.)
template<typename... Parts>
std::string cat(Parts const&... parts)
{
    // The comma fold appends the parts from left to right. Each must convert to a string_view, so
    // a single char is not accepted.
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// What an option's value is, for the shell to offer.
enum class Value { None, Folder, File, Program, Text, Choice };

// The name keeps its leading dashes: bash and zsh use it whole, fish cuts them off. In the zsh
// script the help text stands between square brackets inside single quotes, so it must hold
// neither a closing bracket nor a single quote.
struct Option {
    std::string_view name;
    Value value;
    std::string_view help;
    std::string_view choices = {}; // words separated by spaces, for Value::Choice
};

// What a command's plain arguments are.
enum class Operand { None, Sound, SoundOrFolder, Midi, Folder, AiAction, ShellName };

// The span does not own its options; it has to view an array that lives as long as the table, as
// the constant arrays below do. `{}` stands for a command without options.
struct Command {
    std::string_view name;
    std::string_view help;
    Operand operand;
    std::span<Option const> options;
};

// The extensions a conversion takes: the export classification's list.
constexpr std::string_view AUDIO_EXTENSIONS = "wav wave aif aiff aifc flac mp3 ogg m4a aac";
// Exactly one space between words: `zsh_files` splits at every space, so a doubled one would put
// an empty alternative into its pattern.
constexpr std::string_view MIDI_EXTENSIONS = "mid midi";

// Options that more than one command takes are defined once and copied into each command's array,
// so their help and choices stay the same everywhere.
constexpr Option RATE { "--rate", Value::Choice, "Sample rate of the result", "44100 48000" };
constexpr Option ANALYSIS { "--analysis", Value::Choice, "Tempo and key method", "standard precise" };
constexpr Option OUT { "--out", Value::Folder, "Output folder" };
constexpr Option NORMALIZE { "--normalize-peak", Value::None, "Normalise the peak to -1 dBFS" };
constexpr Option JSON { "--json", Value::None, "Print JSON" };

constexpr Option UI_OPTIONS[] {
    { "--port", Value::Text, "Port on 127.0.0.1" },
    OUT,
    { "--open", Value::None, "Open the page in the browser" },
};
constexpr Option INSPECT_OPTIONS[] { JSON, ANALYSIS };
constexpr Option CONVERT_OPTIONS[] {
    RATE, OUT, NORMALIZE, ANALYSIS, { "--dry-run", Value::None, "Show where results would go" }, JSON,
};
constexpr Option WATCH_OPTIONS[] {
    OUT,
    RATE,
    NORMALIZE,
    ANALYSIS,
    { "--reveal", Value::None, "Reveal each result" },
    { "--open-garageband", Value::None, "Open each result in GarageBand" },
    { "--once", Value::None, "Prepare what is there, then stop" },
};
constexpr Option MIDI_OUT_OPTIONS[] {
    { "--wait", Value::Text, "Seconds to wait before playing" },
    { "--loop", Value::None, "Play again and again" },
};
// `ai configure` and `ai ask` share one list: the shells see the action word
// before the options, and no option name means two things.
constexpr Option AI_OPTIONS[] {
    { "--mode", Value::Choice, "Where answers come from", "default api cli" },
    { "--preset", Value::Choice, "A known AI command-line tool", "codex claude gemini ollama" },
    { "--name", Value::Text, "Label of the AI tool" },
    { "--cmd", Value::Program, "AI command-line tool" },
    { "--args", Value::Text, "Arguments of the AI tool" },
    { "--model", Value::Text, "Model identifier" },
    { "--provider", Value::Choice, "HTTP AI service", "openai anthropic google xai custom" },
    { "--endpoint", Value::Text, "Address of the HTTP service" },
    { "--api-key-stdin", Value::None, "Read the API key from standard input" },
    { "--clear-key", Value::None, "Forget the stored API key" },
    { "--file", Value::File, "Sound the question is about" },
    { "--bpm", Value::Text, "Tempo of the sound" },
    { "--key", Value::Text, "Key of the sound" },
    { "--format", Value::Text, "Format of the sound" },
};

// `help` and `version` are listed although the dispatcher's table lacks them, because `run`
// answers both itself. A name must not hold a colon, which separates it from its help in the zsh
// script.
constexpr Command COMMANDS[] {
    { "ui", "Start the local web page", Operand::None, UI_OPTIONS },
    { "inspect", "Show format, tempo, key and beat offset", Operand::Sound, INSPECT_OPTIONS },
    { "convert", "Prepare sounds and MIDI for GarageBand", Operand::SoundOrFolder, CONVERT_OPTIONS },
    { "index", "Build the local Kluva catalog", Operand::Folder, {} },
    { "search", "Search the catalog", Operand::None, {} },
    { "watch", "Prepare whatever lands in a folder", Operand::Folder, WATCH_OPTIONS },
    { "midi-ports", "List MIDI ports", Operand::None, {} },
    { "midi-out", "Play a MIDI file through the virtual port", Operand::Midi, MIDI_OUT_OPTIONS },
    { "ai", "Configure and ask the AI assistant", Operand::AiAction, AI_OPTIONS },
    { "completion", "Print a shell completion script", Operand::ShellName, {} },
    { "help", "Show the usage", Operand::None, {} },
    { "version", "Show the version", Operand::None, {} },
};

// Separated by spaces because the three shells split such a list there: bash in `compgen -W`, zsh
// inside parentheses, fish in the argument of `-a`.
constexpr std::string_view AI_ACTIONS = "configure status clear ask";
constexpr std::string_view SHELLS = "bash zsh fish";

std::string extensions_of(Operand operand)
{
    switch (operand) {
    case Operand::Sound:
    case Operand::SoundOrFolder:
        return cat(AUDIO_EXTENSIONS, " ", MIDI_EXTENSIONS);
    case Operand::Midi:
        return std::string(MIDI_EXTENSIONS);
    // The generators ask only for the three file kinds above; the other operands have no
    // extensions.
    default:
        return {};
    }
}

std::string command_names()
{
    std::string out;
    for (auto const& command : COMMANDS)
        out += cat((out.empty() ? "" : " "), command.name);
    return out;
}

// Single quotes for a shell word; none of the table's texts holds one.
std::string single(std::string_view text) { return cat("'", text, "'"); }

// The fixed text is cut in the middle of a line, right after the opening quote of `compgen -W "`,
// so that the command names land inside the quotes. A raw string ends at the first closing
// parenthesis followed by a double quote, so shell text added to one must not contain that pair.
std::string bash()
{
    std::string s = R"(# bash completion for kluva-cli                          -*- shell-script -*-
# Load it with: source <(kluva-cli completion bash)

# Offers files whose extension (any case) is one of "$1", and folders to go into.
_kluva_cli_files()
{
    local cur=$2 f e lower
    local -a extensions
    read -r -a extensions <<< "$1"
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    for f in $(compgen -f -- "$cur"); do
        if [[ -d $f ]]; then
            COMPREPLY+=("$f")
            continue
        fi
        lower=$(printf '%s' "$f" | tr '[:upper:]' '[:lower:]')
        for e in "${extensions[@]}"; do
            if [[ $lower == *.$e ]]; then
                COMPREPLY+=("$f")
                break
            fi
        done
    done
}

_kluva_cli_folders()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$1"))
}

_kluva_cli()
{
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W ")";
    s += command_names();
    s += R"(" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}
    case $command in
)";
    // Each branch tries three things in order: a value for the option before the cursor, option
    // names when the word begins with "-", then the operand. The first two return, so operand
    // files are not mixed into their offers.
    for (auto const& command : COMMANDS) {
        s += cat("    ", command.name, ")\n");
        std::string words;
        std::string values;
        for (auto const& option : command.options) {
            words += cat((words.empty() ? "" : " "), option.name);
            std::string action;
            switch (option.value) {
            case Value::None:
                // Skips only the value line: the name is already in `words`. After a flag the
                // script goes on to the option names and the operand.
                continue;
            case Value::Folder:
                action = "_kluva_cli_folders \"$cur\"";
                break;
            case Value::File:
                action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
                break;
            case Value::Program:
                action = "COMPREPLY=($(compgen -c -- \"$cur\"))";
                break;
            case Value::Text:
                // The shell's no-op. The line `--port) :; return ;;` leaves COMPREPLY empty, so no
                // file is offered where free text belongs.
                action = ":";
                break;
            case Value::Choice:
                // For `--rate` this gives `COMPREPLY=($(compgen -W "44100 48000" -- "$cur"))`.
                action = cat("COMPREPLY=($(compgen -W \"", option.choices, "\" -- \"$cur\"))");
                break;
            }
            values += cat("        ", option.name, ") ", action, "; return ;;\n");
        }
        // Either block is left out when it would be empty: `index` has no options, so its branch
        // holds the folder line alone.
        if (!values.empty())
            s += cat("        case $prev in\n", values, "        esac\n");
        if (!words.empty())
            s += cat("        if [[ $cur == -* ]]; then\n            COMPREPLY=($(compgen -W \"", words, "\" -- \"$cur\"))\n            return\n        fi\n");
        switch (command.operand) {
        case Operand::Sound:
        case Operand::SoundOrFolder:
        case Operand::Midi:
            // The position is not checked, so files are offered for every plain argument, also for
            // a command that takes just one.
            s += cat("        _kluva_cli_files \"", extensions_of(command.operand), "\" \"$cur\"\n");
            break;
        case Operand::Folder:
            s += "        _kluva_cli_folders \"$cur\"\n";
            break;
        case Operand::AiAction:
            // COMP_CWORD counts from the program name at 0, so 2 is the word right after `ai`;
            // later words get no action offered.
            s += cat("        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W \"", AI_ACTIONS, "\" -- \"$cur\"))\n");
            break;
        case Operand::ShellName:
            s += cat("        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W \"", SHELLS, "\" -- \"$cur\"))\n");
            break;
        // A branch may end up empty, as for `midi-ports`; a shell `case` accepts that.
        case Operand::None:
            break;
        }
        s += "        ;;\n";
    }
    s += R"(    esac
}
complete -F _kluva_cli kluva-cli
)";
    return s;
}

// Turns the extension list into a zsh glob: "mid midi" becomes `_files -g "*.(#i)(mid|midi)(-.)"`.
// `(#i)` ignores case and `(-.)` keeps to regular files, links followed. The double quotes matter,
// since the callers put the result inside single quotes.
std::string zsh_files(Operand operand)
{
    std::string patterns;
    std::string extensions = extensions_of(operand);
    for (std::size_t start = 0; start < extensions.size();) {
        std::size_t end = extensions.find(' ', start);
        // The last word has no space after it; its end is the end of the text, and `start` then
        // lands past it and stops the loop.
        if (end == std::string::npos)
            end = extensions.size();
        patterns += cat((patterns.empty() ? "" : "|"), extensions.substr(start, end - start));
        start = end + 1;
    }
    return cat("_files -g \"*.(#i)(", patterns, ")(-.)\"");
}

std::string zsh()
{
    std::string s = R"(#compdef kluva-cli
# zsh completion for kluva-cli. Install it as _kluva-cli in a folder of
# $fpath, or load it with: source <(kluva-cli completion zsh)

_kluva_cli()
{
    local -a commands
    commands=(
)";
    // `_describe` splits an entry at its colon into word and description, as in 'ui:Start the
    // local web page'.
    for (auto const& command : COMMANDS)
        s += cat("        ", single(cat(command.name, ":", command.help)), "\n");
    // `shift words` drops the program name, so `_arguments` sees the command as the first word and
    // counts operands after it. CURRENT has to go down with it, or it would no longer point at the
    // word under the cursor.
    s += R"(    )
    if ((CURRENT == 2)); then
        _describe -t commands 'kluva-cli command' commands
        return
    fi
    local command=${words[2]}
    shift words
    ((CURRENT--))
    case $command in
)";
    for (auto const& command : COMMANDS) {
        // Every spec that follows begins with a backslash and a line break, so the call stays one
        // shell command however many there are, and is complete with none.
        s += cat("    ", command.name, ")\n        _arguments -s -S");
        for (auto const& option : command.options) {
            // The opening quote is set here and the closing one after the switch, so the cases can
            // extend the spec: `'--rate[Sample rate of the result]:value:(44100 48000)'`.
            std::string spec = cat("'", option.name, "[", option.help, "]");
            switch (option.value) {
            case Value::None:
                break;
            case Value::Folder:
                spec += ":folder:_files -/";
                break;
            case Value::File:
                spec += ":file:_files";
                break;
            case Value::Program:
                spec += ":command:_command_names -e";
                break;
            case Value::Text:
                // The action is a lone space: zsh shows that a value is expected but offers no
                // matches.
                spec += ":value: ";
                break;
            case Value::Choice:
                spec += cat(":value:(", option.choices, ")");
                break;
            }
            s += cat(" \\\n            ", spec, "'");
        }
        switch (command.operand) {
        case Operand::Sound:
        case Operand::Midi:
            s += cat(" \\\n            '1:file:", zsh_files(command.operand), "'");
            break;
        // `*:` covers every remaining operand, since `convert` takes several paths; the `1:` of
        // the other kinds covers the first operand only.
        case Operand::SoundOrFolder:
            s += cat(" \\\n            '*:file or folder:", zsh_files(command.operand), "'");
            break;
        case Operand::Folder:
            s += " \\\n            '1:folder:_files -/'";
            break;
        case Operand::AiAction:
            s += cat(" \\\n            '1:action:(", AI_ACTIONS, ")'");
            break;
        case Operand::ShellName:
            s += cat(" \\\n            '1:shell:(", SHELLS, ")'");
            break;
        case Operand::None:
            break;
        }
        s += "\n        ;;\n";
    }
    // Autoloaded from $fpath, the file is itself the body of the function being called, so it must
    // complete at once; when sourced, it only registers the function.
    s += R"(    esac
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _kluva_cli "$@"
else
    compdef _kluva_cli kluva-cli
fi
)";
    return s;
}

// Fish needs no dispatching function: each option and operand becomes a `complete` line of its
// own, with a condition that ties it to its command. The line `complete -c kluva-cli -f` switches
// file offers off for the program, so lines that want files have to ask for them.
std::string fish()
{
    std::string s = R"(# fish completion for kluva-cli. Install it as kluva-cli.fish in a folder of
# $fish_complete_path, or load it with: kluva-cli completion fish | source

# Files whose extension (any case) is one of the arguments, and folders.
function __kluva_cli_files
    set -l token (commandline -ct)
    set -l pattern '\.('(string join '|' $argv)')$'
    for line in (__fish_complete_path $token)
        # Each line is the path, a tab and a description.
        set -l path (string split -f1 \t -- $line)
        if string match -q -- '*/' $path; or string match -qri -- $pattern $path
            echo $line
        end
    end
end

complete -c kluva-cli -f
)";
    // These names are offered only until a subcommand has been typed; the lines of the second loop
    // apply after that.
    for (auto const& command : COMMANDS)
        s += cat("complete -c kluva-cli -n __fish_use_subcommand -a ", command.name, " -d ", single(command.help), "\n");
    for (auto const& command : COMMANDS) {
        std::string const when = cat("-n '__fish_seen_subcommand_from ", command.name, "'");
        for (auto const& option : command.options) {
            // Fish wants a long option without its dashes: `--rate` becomes `-l rate`. This relies
            // on every name in the tables beginning with "--"; a short option such as `-x` would
            // come out empty.
            s += cat("complete -c kluva-cli ", when, " -l ", option.name.substr(2));
            switch (option.value) {
            case Value::None:
                break;
            case Value::Folder:
                s += " -x -a '(__fish_complete_directories (commandline -ct))'";
                break;
            case Value::File:
                // `-r` requires a value and `-F` allows files again for this option.
                s += " -r -F";
                break;
            case Value::Program:
                s += " -x -a '(__fish_complete_command)'";
                break;
            case Value::Text:
                // `-x` requires a value and rules out files, so nothing is offered for free text.
                s += " -x";
                break;
            case Value::Choice:
                s += cat(" -x -a ", single(option.choices));
                break;
            }
            s += cat(" -d ", single(option.help), "\n");
        }
        switch (command.operand) {
        case Operand::Sound:
        case Operand::SoundOrFolder:
        case Operand::Midi:
            // The single quotes delay the substitution until completion time. The extensions
            // arrive as separate arguments, which the helper joins into a pattern such as
            // `\.(mid|midi)$`.
            s += cat("complete -c kluva-cli ", when, " -a '(__kluva_cli_files ", extensions_of(command.operand), ")'\n");
            break;
        case Operand::Folder:
            s += cat("complete -c kluva-cli ", when, " -a '(__fish_complete_directories (commandline -ct))'\n");
            break;
        case Operand::AiAction:
            s += cat("complete -c kluva-cli ", when, " -a ", single(AI_ACTIONS), "\n");
            break;
        case Operand::ShellName:
            s += cat("complete -c kluva-cli ", when, " -a ", single(SHELLS), "\n");
            break;
        case Operand::None:
            break;
        }
    }
    return s;
}

}

// The match is exact and case-sensitive: "Bash" gives no shell.
std::optional<Shell> shell_named(std::string_view name)
{
    if (name == "bash")
        return Shell::Bash;
    if (name == "zsh")
        return Shell::Zsh;
    if (name == "fish")
        return Shell::Fish;
    return std::nullopt;
}

std::string completion_script(Shell shell)
{
    switch (shell) {
    case Shell::Bash:
        return bash();
    case Shell::Zsh:
        return zsh();
    case Shell::Fish:
        return fish();
    }
    // Reached only by a value that matches no case. Without a default label, a compiler can warn
    // when Shell gains a value that is not handled here.
    return {};
}

Result<void> completion_command(Args const& args)
{
    // No argument, or more than one, is treated like an unknown name and ends in the usage error.
    auto shell = args.size() == 1 ? shell_named(args[0]) : std::nullopt;
    if (!shell)
        return fail("Usage: kluva completion bash|zsh|fish");
    // Each script already ends with a line break, so none is added.
    return print(completion_script(*shell));
}

}
