/*
 * Runs real programs through process::run and checks the captured streams, exit status,
 * environment, input modes, output limit and deadline. Scripts go through the sh helper, while the
 * tests of argument passing, start failure and path lookup call run directly. The tests that flood
 * an output or leave input unread set a deadline, so a blocked child shows as timed_out and does
 * not hang the suite.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace kluva;
using namespace std::chrono_literals;

namespace {

// A failed start is recorded and replaced by a default Outcome, so the caller's own checks still
// run.
process::Outcome sh(std::string script, process::Options options = {})
{
    auto outcome = process::run("/bin/sh", { "-c", script }, options);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
    return outcome.value_or(process::Outcome {});
}

}

TEST(Process, CapturesBothStreamsAndStatus)
{
    auto outcome = sh("printf out; printf err >&2; exit 3");
    EXPECT_EQ(outcome.out, "out");
    EXPECT_EQ(outcome.err, "err");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_FALSE(outcome.success());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell)
{
    auto outcome = process::run("/bin/echo", { "$HOME", "a b", ";", "`id`" }).value();
    EXPECT_EQ(outcome.out, "$HOME a b ; `id`\n");
}

TEST(Process, StartFailureIsTheSystemError)
{
    auto outcome = process::run("/nonexistent/tool", {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentChanges)
{
    ::setenv("KLUVA_TEST_REMOVED", "present", 1);
    process::Options options;
    options.env = { { "KLUVA_TEST_SET", "one two" }, { "KLUVA_TEST_REMOVED", std::nullopt } };
    // Without a colon, ${NAME-unset} gives "unset" only when the variable is absent, so one merely
    // emptied would fail.
    auto outcome = sh("printf '%s|%s' \"$KLUVA_TEST_SET\" \"${KLUVA_TEST_REMOVED-unset}\"", options);
    EXPECT_EQ(outcome.out, "one two|unset");
}

TEST(Process, TheAiKeyNeverReachesAChild)
{
    ::setenv("KLUVA_AI_API_KEY", "sk-secret-value", 1);
    auto outcome = sh("env");
    ::unsetenv("KLUVA_AI_API_KEY");
    EXPECT_EQ(outcome.out.find("sk-secret-value"), std::string::npos);
    EXPECT_EQ(outcome.out.find("KLUVA_AI_API_KEY"), std::string::npos);
    // Shows that the rest of the environment did arrive; empty output would satisfy the two checks
    // above.
    EXPECT_NE(outcome.out.find("PATH="), std::string::npos);
}

TEST(Process, StandardInputModes)
{
    process::Options options;
    options.input = process::Input::Buffer;
    options.stdin_data = std::string(1 << 20, 'x');
    // Searched for, not compared, because some versions of wc pad the count with spaces.
    EXPECT_EQ(sh("wc -c", options).out.find(std::to_string(1 << 20)) != std::string::npos, true);

    // stdin_data is still filled from the step above, yet cat must meet the end of input at once.
    options.input = process::Input::Null;
    EXPECT_EQ(sh("cat; echo end", options).out, "end\n");

    options.input = process::Input::Closed;
    EXPECT_NE(sh("cat 2>/dev/null; echo $?", options).out, "0\n");
}

TEST(Process, FloodOfStandardErrorDoesNotDeadlock)
{
    // 4 MiB on standard error before anything on standard output: a reader
    // that waited on standard output alone would block the child for ever.
    process::Options options;
    options.deadline = 20s;
    auto outcome = sh("head -c 4194304 /dev/zero >&2; echo done", options);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out, "done\n");
    EXPECT_EQ(outcome.err.size(), 4194304u);
}

TEST(Process, OutputIsCappedAndTheChildStillEnds)
{
    process::Options options;
    options.out_limit = 1000;
    options.deadline = 20s;
    auto outcome = sh("yes", options);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out.size(), 1000u);
    // `yes` dies of the broken pipe once the parent stops reading.
    EXPECT_FALSE(outcome.success());
}

TEST(Process, DeadlineKillsAndReaps)
{
    process::Options options;
    // exec puts sleep in the shell's own process, so killing that process ends the sleep as well.
    options.deadline = 300ms;
    // The child would outlast the test's own timeout if it were waited for.
    auto outcome = sh("echo started; exec sleep 3600", options);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.success());
}

TEST(Process, ChildThatIgnoresItsInputDoesNotHurtTheParent)
{
    process::Options options;
    options.input = process::Input::Buffer;
    // 8 MiB is more than a pipe normally holds, so the parent is still writing when the child
    // exits. A write to a closed pipe raises SIGPIPE, which by default would end the test program.
    options.stdin_data = std::string(8 << 20, 'y');
    options.deadline = 20s;
    auto outcome = sh("exit 0", options);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.success());
}

TEST(Process, BareNamesAreFoundInPath)
{
    auto outcome = process::run("echo", { "found" }).value();
    EXPECT_EQ(outcome.out, "found\n");
}
