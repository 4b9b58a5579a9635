/*
 * Runs kluva-cli and ffmpeg through process::run and manages the files that tests put on disk. A
 * program that cannot be started is recorded as a test failure, and the run functions then return
 * status -1 with empty output, so the caller still gets a CliRun. Creating folders and writing
 * files throw on failure instead.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kluva::testing {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the pointer
    // it returns points into pattern.
    std::string pattern = (fs::temp_directory_path() / "kluva-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made);
}

TempDir::~TempDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string cli_path() { return KLUVA_CLI_PATH; }

CliRun run_cli(std::vector<std::string> const& args, Env const& env, std::optional<std::string> input)
{
    process::Options options;
    options.env = env;
    // Sanitizer reports should fail the run loudly, not be mistaken for output.
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=99");
    if (input) {
        options.input = process::Input::Buffer;
        options.stdin_data = *input;
    }
    auto outcome = process::run(cli_path(), args, options);
    if (!outcome) {
        ADD_FAILURE() << "cannot start kluva-cli: " << outcome.error().text();
        return { -1, "", "" };
    }
    return { outcome->status, outcome->out, outcome->err };
}

CliRun run_cli_in(fs::path const& dir, std::vector<std::string> const& args, Env const& env)
{
    process::Options options;
    options.env = env;
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=99");
    // The shell only changes folder; the arguments reach kluva-cli untouched.
    std::vector<std::string> shell { "-c", "cd \"$0\" && exec \"$@\"", dir.string(), cli_path() };
    // sh takes dir as $0 and cli_path() as $1, so "$@" is the program followed by args. exec
    // replaces the shell, so the status is that of kluva-cli; if cd fails, the shell's own
    // non-zero status comes back.
    shell.insert(shell.end(), args.begin(), args.end());
    auto outcome = process::run("/bin/sh", shell, options);
    if (!outcome) {
        ADD_FAILURE() << "cannot start kluva-cli: " << outcome.error().text();
        return { -1, "", "" };
    }
    return { outcome->status, outcome->out, outcome->err };
}

void write_file(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string test_name(std::string name)
{
    // "same-2.mid" becomes "same_2_mid". The cast matters because isalnum is undefined for
    // negative char values.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

void ffmpeg(std::vector<std::string> const& args)
{
    char const* override_path = std::getenv("KLUVA_FFMPEG");
    std::string program = override_path ? override_path : "/usr/bin/ffmpeg";
    std::vector<std::string> full { "-v", "error", "-y", "-nostdin" };
    full.insert(full.end(), args.begin(), args.end());
    auto outcome = process::run(program, full);
    // ASSERT leaves only this function, so the calling test goes on after a failure unless it
    // checks for one.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    ASSERT_EQ(outcome->status, 0) << "ffmpeg failed: " << outcome->err;
}

}
