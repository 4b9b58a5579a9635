/*
 * Picks the handler for a command line by comparing its first word, exactly, with a fixed table,
 * and passes the remaining words on. Help and version are answered before the table is searched.
 * An unknown word gives an error that carries the whole usage text, so nothing is printed here for
 * it.
 */
#include "cli/cli.h"

#include "ai/ai.h"
#include "catalog/catalog.h"
#include "cli/completion.h"
#include "convert/commands.h"
#include "midi_out/midi_out.h"
#include "ui/server.h"
#include "watch/watch.h"

namespace kluva::cli {

// Ends without a line break: `run` adds one when it prints this as help, and appends the text as
// it is to the error for an unknown word.
std::string_view const USAGE =
    "Kluva \u2014 prepare audio and MIDI for GarageBand\n"
    "\n"
    "Usage: kluva <command>\n"
    "\n"
    "  ui [--port 8765] [--out DIR] [--open]\n"
    "  inspect FILE [--json] [--analysis standard|precise]   Inspect format, tempo, key and beat offset\n"
    "  convert FILE|DIR ... [--rate 44100|48000] [--out DIR] [--normalize-peak] [--analysis standard|precise] [--dry-run] [--json]\n"
    "  index FOLDER           Build the local Kluva catalog\n"
    "  search QUERY ...       e.g. bass bpm:120 key:am\n"
    "  watch [DIR] [--out DIR] [--rate 44100|48000] [--normalize-peak] [--analysis standard|precise] [--reveal] [--open-garageband] [--once]\n"
    "  midi-ports\n"
    "  midi-out FILE.mid [--wait SECS] [--loop]\n"
    "  ai configure [--mode default|api|cli] [--preset codex|claude|gemini|ollama] [--name LABEL] [--cmd COMMAND] [--args 'ARGS'] [--model ID]\n"
    "               [--provider openai|anthropic|google|xai|custom] [--endpoint URL] [--api-key-stdin | KLUVA_AI_API_KEY=...] [--clear-key]\n"
    "  ai status | ai clear | ai ask 'PROMPT' [--file NAME] [--bpm N] [--key KEY] [--format FMT]";

std::string_view const VERSION_LINE = "kluva-cli " KLUVA_VERSION;

namespace {

struct Command {
    std::string_view name;
    Handler handler;
};

// Each command is registered by the module that owns its work.
constexpr Command COMMANDS[] = {
    { "ui", &ui::ui_command },
    { "inspect", &convert::inspect_command },
    { "convert", &convert::convert_command },
    { "ai", &ai_cli::cli },
    { "index", &catalog::index_command },
    { "search", &catalog::search_command },
    { "watch", &watch::watch_command },
    { "midi-ports", &midi_out::midi_ports_command },
    { "midi-out", &midi_out::midi_out_command },
    { "completion", &completion_command },
};

}

Result<void> run(Args const& args)
{
    if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help")
        return print(std::string(USAGE) + "\n");
    if (args[0] == "version" || args[0] == "--version")
        return print(std::string(VERSION_LINE) + "\n");
    // The empty list has returned above, so `begin() + 1` is valid. `search bass key:am` calls the
    // search handler with {"bass", "key:am"}; `search` alone passes an empty list.
    for (auto const& command : COMMANDS) {
        if (command.name == args[0])
            return command.handler(Args(args.begin() + 1, args.end()));
    }
    return fail("Unknown subcommand.\n" + std::string(USAGE));
}

}
