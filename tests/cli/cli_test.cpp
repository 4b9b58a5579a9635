#include "cli/cli.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace kluva;
using kluva::testing::run_cli;

TEST(Usage, HelpWordsPrintUsageExactly)
{
    std::string const expected = std::string(cli::USAGE) + "\n";
    EXPECT_TRUE(cli::USAGE.starts_with("Kluva \xe2\x80\x94 prepare audio and MIDI for GarageBand\n\nUsage: kluva <command>\n\n  ui ["));
    EXPECT_TRUE(cli::USAGE.ends_with("[--format FMT]"));
    EXPECT_NE(cli::USAGE.find("\n               [--provider openai|"), std::string_view::npos);
    for (auto args : std::vector<std::vector<std::string>> { {}, { "help" }, { "-h" }, { "--help" }, { "help", "extra" } }) {
        auto run = run_cli(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Usage, VersionWordsPrintTheVersion)
{
    EXPECT_TRUE(cli::VERSION_LINE.starts_with("kluva-cli "));
    EXPECT_GT(cli::VERSION_LINE.size(), std::string_view("kluva-cli ").size());
    for (std::string word : { "version", "--version" }) {
        auto run = run_cli({ word });
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, std::string(cli::VERSION_LINE) + "\n");
        EXPECT_EQ(run.err, "");
    }
    // Neither word appears in the usage text, which stays as it was.
    EXPECT_EQ(cli::USAGE.find("version"), std::string_view::npos);
}

TEST(Usage, UnknownCommandsFailWithUsage)
{
    std::string const expected = "kluva: Unknown subcommand.\n" + std::string(cli::USAGE) + "\n";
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
