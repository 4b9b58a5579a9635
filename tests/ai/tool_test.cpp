/*
 * Follows a question put to a local command line tool: finding the program on an extended search
 * path, filling in its arguments, running it within size and time limits, and cleaning what it
 * prints. The lower steps are tested one by one first, then cli_call runs them together. The tools
 * are mostly small shell scripts written to a temporary folder, with PATH and HOME replaced for
 * the length of a scope so that the lookup finds them there.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace kluva;
namespace kt = kluva::testing;
using namespace kluva::ai_cli;
using kluva::testing::TempDir;
using kluva::testing::slurp;
using kluva::testing::write_script;
using kluva::testing::ScopedEnv;

namespace {

// A tool that records its arguments (one per line), its standard input and
// the PATH and NO_COLOR it sees, then prints `answer`.
std::string recording_tool(fs::path const& dir, std::string const& answer)
{
    // Quoting "$@" keeps an argument with spaces or line breaks whole. The paths and the answer
    // sit in single quotes, so they must not contain one themselves. Printing the answer through
    // %s leaves percent signs and backslashes in it untouched.
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args").string() + "'\n"
        + "cat > '" + (dir / "stdin").string() + "'\n"
        + "printf '%s|%s' \"$PATH\" \"$NO_COLOR\" > '" + (dir / "env").string() + "'\n"
        + "printf '%s' '" + answer + "'\n";
}

// No name is set, so error messages fall back to the command, as in "blank failed: no output".
Config cli_config(std::string cmd, std::string args)
{
    Config config;
    config.mode = "cli";
    config.cmd = std::move(cmd);
    config.args = std::move(args);
    return config;
}

}

TEST(AiTool, StripAnsi)
{
    struct Case {
        std::string_view in, out;
    };
    // An escape without a bracket loses only itself, so the letters after it stay; that literal is
    // split because b and c would otherwise be read as hex digits of the escape. An unfinished
    // sequence such as "\x1b[" is dropped up to the end. Carriage returns inside a sequence do not
    // break it up: "\x1b[3\r1m" goes as a whole. The last row shows that trimming also covers the
    // wide space U+3000.
    Case const cases[] = {
        { "\x1b[1;32mGreen\x1b[0m text\r\n", "Green text" },
        { "line1\r\nline2\r", "line1\nline2" },
        { "a\x1b" "bc", "abc" },
        { "tail\x1b", "tail" },
        { "\x1b[", "" },
        { "x\x1b[?25hy", "xy" },
        { "a\x1b\r[31mb\x1b[3\r1mc", "abc" },
        { "  \u3000 spaced \n\t", "spaced" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip_ansi(c.in), c.out);
    }
}

// PATH comes first, so the user's own choice of a tool wins, then the fixed folders, then those
// under HOME.
TEST(AiTool, SearchPathOrderAndHomeFolders)
{
    {
        ScopedEnv env({ { "PATH", "/p1:/p2" }, { "HOME", "/home/u" } });
        EXPECT_EQ(search_path(), "/p1:/p2:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"
                                 "/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.cargo/bin");
    }
    {
        ScopedEnv env({ { "PATH", std::nullopt }, { "HOME", std::nullopt } });
        // The result must not begin with a colon, since an empty entry in a search path means the
        // current folder.
        EXPECT_EQ(search_path(), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
    }
    {
        ScopedEnv env({ { "PATH", "/bin" }, { "HOME", "/home/a:b" } });
        // A colon cannot be escaped in a search path: "/home/a:b" would be read as two folders.
        // The result is then empty and not a partial list.
        EXPECT_EQ(search_path(), "");
    }
}

TEST(AiTool, ResolveFindsToolsInTheHomeFolderOnly)
{
    TempDir dir;
    write_script(dir / ".npm-global/bin/codex-kluva-test", "exit 0\n");
    ScopedEnv env({ { "PATH", "/usr/bin:/bin" }, { "HOME", dir.path().string() } });
    EXPECT_EQ(resolve("codex-kluva-test"), (dir / ".npm-global/bin/codex-kluva-test").string());
    // /usr/bin is listed before /bin, so the first match wins even where both hold a sh.
    EXPECT_EQ(resolve("sh"), "/usr/bin/sh");
    EXPECT_EQ(resolve((dir / "missing").string()), std::nullopt);
    // A relative path with slashes is refused although that file exists below HOME; only bare
    // names are looked up in the folders.
    EXPECT_EQ(resolve(".npm-global/bin/codex-kluva-test"), std::nullopt);
    EXPECT_EQ(resolve("no-such-tool-kluva"), std::nullopt);
    // A folder of that name is not a tool.
    fs::create_directories(dir / ".local/bin/dirtool");
    // Folders normally carry the execute permission too, so testing that permission alone would
    // accept this one.
    EXPECT_EQ(resolve("dirtool"), std::nullopt);
}

TEST(AiTool, RunBoundsAndCleansOutput)
{
    // Writes 3,000,000 bytes, which has to exceed OUTPUT_CAP for the cut to show; a cap above that
    // would fail the size check. The byte 377 (octal) on standard error is not valid UTF-8 and
    // comes back as U+FFFD.
    Command big { "/bin/sh", { "-c", "head -c 3000000 /dev/zero | tr '\\0' x; printf 'bad\\377' >&2" }, {} };
    auto result = run(big, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->out.size(), OUTPUT_CAP);
    EXPECT_EQ(result->err, "bad\uFFFD");

    // A nonzero exit is not an error of run: the output is kept and only success turns false. An
    // error is returned when the program cannot be started, as with the missing one below.
    Command echo { "/bin/sh", { "-c", "cat; exit 3" }, {} };
    result = run(echo, "to stdin");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "to stdin");
    EXPECT_FALSE(result->success);

    // With no input given, cat must meet the end of input at once; otherwise it would wait and
    // "end" would never be printed.
    Command no_input { "/bin/sh", { "-c", "cat; printf end" }, {} };
    EXPECT_EQ(run(no_input, std::nullopt)->out, "end");

    auto missing = run(Command { "/nonexistent/ai-tool", {}, {} }, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// exec makes sleep take the place of the shell, so the process being stopped is the sleeping one
// and no child of it is left behind.
TEST(AiTool, RunStopsAToolThatNeverExits)
{
    // The tool would outlast the test's own timeout if it were waited for.
    auto result = run(Command { "/bin/sh", { "-c", "exec sleep 3600" }, {} }, std::nullopt, std::chrono::seconds(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "The AI took longer than 1s and was stopped");
}

TEST(AiTool, CliCallPassesThePromptAsConfigured)
{
    TempDir dir;
    ScopedEnv env({ { "PATH", "/usr/bin:/bin" }, { "HOME", dir.path().string() } });
    write_script(dir / ".npm-global/bin/kluva-test-codex", recording_tool(dir.path(), "\x1b[32mAnswer\x1b[0m\r\n"));
    // The question itself holds quotes and "{model}", which must reach the tool unchanged in every
    // row.
    std::string const full = "SYSTEM\n\nUser: what \"key\" {model}?";

    struct Case {
        std::string args;
        std::string model;
        std::string expected_args;
        std::string expected_stdin;
    };
    // Without {prompt} in the arguments the text goes to standard input; with it, standard input
    // stays empty. Arguments are split before the placeholders are filled, so the prompt in the
    // second row remains one argument despite its spaces and quotes. In the last row only the
    // configured {model} becomes "m", not the one inside the question.
    Case const cases[] = {
        { "exec -", "", "exec\n-\n", full },
        { "-p \"{prompt}\" --fast", "", "-p\n" + full + "\n--fast\n", "" },
        { "run {model}", "llama3", "run\nllama3\n", full },
        { "x{prompt}{model}", "m", "x" + full + "m\n", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        Config config = cli_config("kluva-test-codex", c.args);
        config.model = c.model;
        auto answer = cli_call(config, "SYSTEM", "what \"key\" {model}?");
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
        EXPECT_EQ(*answer, "Answer");
        EXPECT_EQ(slurp(dir / "args"), c.expected_args);
        EXPECT_EQ(slurp(dir / "stdin"), c.expected_stdin);
        // The tool sees the extended search path and no colours.
        EXPECT_EQ(slurp(dir / "env"), search_path() + "|1");
    }
}

TEST(AiTool, CliCallFailures)
{
    TempDir dir;
    ScopedEnv env({ { "PATH", (dir / "bin").string() }, { "HOME", dir.path().string() } });
    // Exits with 0 but prints only white space, which counts as no answer. The error then takes
    // the last line of standard error without its colours: "quota exceeded", not "warming up".
    write_script(dir / "bin/blank", "printf '  \\n\\t'; printf 'warming up\\nquota \\033[31mexceeded\\033[0m\\r\\n' >&2\n");
    write_script(dir / "bin/silent", "exit 0\n");
    // Prints something usable but exits with 2, so the failure must win over the partial output.
    write_script(dir / "bin/crash", "echo partial; echo boom >&2; exit 2\n");
    kt::write_file(dir / "bin/noexec", "#!/bin/sh\necho hi\n");

    struct Case {
        Config config;
        std::string error;
    };
    Config named = cli_config("crash", "");
    named.name = "My tool";
    // A set name replaces the command in the message, hence "My tool failed: boom". The noexec
    // file is found but cannot be started, so the system's own error is passed on instead of "was
    // not found".
    Case const cases[] = {
        { cli_config("blank", ""), "blank failed: quota exceeded" },
        { cli_config("silent", ""), "silent failed: no output" },
        { named, "My tool failed: boom" },
        { cli_config("nothere", ""), "CLI command \"nothere\" was not found" },
        { cli_config((dir / "bin/absent").string(), ""), "CLI command \"" + (dir / "bin/absent").string() + "\" was not found" },
        { cli_config("blank", "-p \"x"), "Unclosed quote in arguments" },
        { cli_config("noexec", ""), "Permission denied (os error 13)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.config.cmd);
        auto answer = cli_call(c.config, "S", "q");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().text(), c.error);
    }
}
