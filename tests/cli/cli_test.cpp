/*
 * Pins what the command-line program prints for usage, version and unknown commands, comparing
 * standard output, standard error and the exit status exactly. The expected usage is a separate
 * copy, so the program's text and the copy have to be edited together. The last test starts the
 * program directly instead of through run_cli, because it needs control over the descriptor the
 * child writes to.
 */
#include "cli/cli.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace kluva;
using kluva::testing::run_cli;

// The usage as a user reads it, written out here rather than taken from the
// program, so that any change to it is a deliberate one.
std::string const USAGE_TEXT = "Kluva \u2014 prepare audio and MIDI for GarageBand\n"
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

TEST(Usage, HelpWordsPrintUsageExactly)
{
    EXPECT_EQ(cli::USAGE, USAGE_TEXT);
    // The first entry is a run without arguments, which counts as asking for help. The last shows
    // that a word after help is ignored.
    for (auto args : std::vector<std::vector<std::string>> { {}, { "help" }, { "-h" }, { "--help" }, { "help", "extra" } }) {
        auto run = run_cli(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, USAGE_TEXT + "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Usage, VersionWordsPrintTheVersion)
{
    EXPECT_TRUE(cli::VERSION_LINE.starts_with("kluva-cli "));
    // Only the prefix and a non-empty rest are required, so a new version number needs no change
    // here.
    EXPECT_GT(cli::VERSION_LINE.size(), std::string_view("kluva-cli ").size());
    for (std::string word : { "version", "--version" }) {
        auto run = run_cli({ word });
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, std::string(cli::VERSION_LINE) + "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Usage, UnknownCommandsFailWithUsage)
{
    std::string const expected = "kluva: Unknown subcommand.\n" + USAGE_TEXT + "\n";
    // Matching is case-sensitive, and an empty word is unknown, unlike no word at all. The message
    // doesn't repeat the word, so the bytes that are not UTF-8 give the same text as the others.
    for (std::string word : { "Help", "HELP", "frobnicate", "", "\xff\xfe", "--HELP", "-v", "--Version" }) {
        auto run = run_cli({ word });
        EXPECT_EQ(run.status, 1) << word;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, expected);
    }
}

TEST(Usage, ClosedPipeIsAnErrorNotASignal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The child's standard output is a pipe nobody reads any more.
    process::Options options;
    options.out = process::Output::Inherit;
    // Inherit hands the child this process's own descriptor 1, so the pipe takes its place just
    // for the run. It has to be restored before the first assertion below, or the test's own
    // report would go into the broken pipe.
    int saved = ::dup(1);
    ::dup2(fds[1], 1);
    auto outcome = process::run(kluva::testing::cli_path(), { "help" }, options);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->signal, 0);
    EXPECT_EQ(outcome->status, 1);
    EXPECT_EQ(outcome->err, "kluva: Broken pipe (os error 32)\n");
}
