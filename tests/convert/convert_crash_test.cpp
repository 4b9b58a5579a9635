// A conversion killed at any moment leaves no visible partial file and no
// sidecar without its whole result; only hidden staging folders may remain.
#include "convert_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kluva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts kluva-cli in a process group of its own, so that it and the decoders
// it started can be killed together.
pid_t start_cli(std::vector<std::string> const& args, fs::path const& home)
{
    std::vector<std::string> env_text { "HOME=" + home.string() };
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("HOME="))
            env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text { cli_path() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0);
    return pid;
}

void kill_group(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

bool present(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class ConvertCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(tmp / "home");
        // Long enough that the kills land in every phase: 48 kHz converted at
        // 44100 Hz takes three decodes, writing, reading back and analysis.
        input = export_file(tmp / "Long.wav", 10.0, 48000, { "-c:a", "pcm_s16le" });
        auto started = Clock::now();
        auto run = run_cli(args(tmp / "reference"), { { "HOME", (tmp / "home").string() } });
        duration = Clock::now() - started;
        ASSERT_EQ(run.status, 0) << run.err;
        result = slurp(tmp / "reference" / "Long.wav");
        document = slurp(tmp / "reference" / "Long.wav.kluva.json");
        ASSERT_FALSE(result.empty());
    }

    std::vector<std::string> args(fs::path const& out) const { return { "convert", input.string(), "--out", out.string() }; }

    // The sidecar the reference run would have written under another folder.
    std::string document_in(fs::path const& out, std::string const& name) const
    {
        std::string expected = document;
        std::string from = "\"path\":\"" + (tmp / "reference" / "Long.wav").string() + "\"";
        expected.replace(expected.find(from), from.size(), "\"path\":\"" + (out / name).string() + "\"");
        return expected;
    }

    // What a killed conversion may leave, and that the next one skips it.
    void check_after_kill(fs::path const& out)
    {
        bool result_left = false;
        for (auto const& name : entries(out)) {
            SCOPED_TRACE(name);
            if (name.starts_with(".kluva-")) {
                EXPECT_TRUE(fs::is_directory(out / name));
            } else if (name == "Long.wav") {
                result_left = true;
                EXPECT_EQ(slurp(out / name), result); // whole and verified, never partial
            } else if (name == "Long.wav.kluva.json") {
                EXPECT_TRUE(present(out / "Long.wav"));
                EXPECT_EQ(slurp(out / name), document_in(out, "Long.wav"));
            } else {
                ADD_FAILURE() << "unexpected file in the output folder";
            }
        }
        auto run = run_cli(args(out), { { "HOME", (tmp / "home").string() } });
        ASSERT_EQ(run.status, 0) << run.err;
        std::string name = result_left ? "Long-2.wav" : "Long.wav";
        EXPECT_TRUE(run.out.starts_with((out / name).string() + "\n")) << run.out;
        EXPECT_EQ(slurp(out / name), result);
        EXPECT_EQ(slurp(out / (name + ".kluva.json")), document_in(out, name));
    }

    TempDir tmp;
    fs::path input;
    Clock::duration duration {};
    std::string result;
    std::string document;
};

TEST_F(ConvertCrash, KilledAtAnyMomentLeavesNoPartialFile)
{
    for (int percent : { 5, 30, 60, 90 }) {
        SCOPED_TRACE(percent);
        fs::path out = tmp / ("out-" + std::to_string(percent));
        pid_t pid = start_cli(args(out), tmp / "home");
        std::this_thread::sleep_for(duration * percent / 100);
        kill_group(pid);
        check_after_kill(out);
    }
}

TEST_F(ConvertCrash, KilledWhilePublishing)
{
    // Kill as soon as the result's name appears: between the two links, or
    // just after the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::path out = tmp / ("publish-" + std::to_string(attempt));
        pid_t pid = start_cli(args(out), tmp / "home");
        auto deadline = Clock::now() + duration * 5;
        while (!present(out / "Long.wav") && Clock::now() < deadline)
            std::this_thread::yield();
        kill_group(pid);
        check_after_kill(out);
    }
}

}
}
