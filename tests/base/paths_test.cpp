/*
 * Exercises the folders derived from HOME, the staging folders that remove themselves, and the
 * replacement of files through atomic(), all on real temporary directories. stage_names() is the
 * common check that no staging folder is left behind. HOME, resource limits and signal handlers
 * belong to the whole process, so tests that change them put them back. The two StageEnd tests run
 * their work in a child process and report through its exit code.
 */
#include "base/console.h"
#include "base/paths.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kluva;
using kluva::testing::TempDir;

namespace {

// Looks only at direct children of the folder, which has to exist, since the iterator throws
// otherwise.
std::vector<std::string> stage_names(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".kluva-"))
            names.push_back(entry.path().filename().string());
    return names;
}

// Puts HOME back when the test ends, also when an ASSERT returns early. An empty optional records
// that the variable was unset, which is a different state from an empty value.
struct HomeGuard {
    std::optional<std::string> saved;
    HomeGuard()
    {
        if (char const* h = std::getenv("HOME"))
            saved = h;
    }
    ~HomeGuard()
    {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

}

TEST(Folders, FollowHome)
{
    HomeGuard guard;
    ::setenv("HOME", "/Users/ada", 1);
    EXPECT_EQ(output_dir().value(), fs::path("/Users/ada/Music/Kluva"));
    EXPECT_EQ(state_dir().value(), fs::path("/Users/ada/Library/Application Support/Kluva"));
    ::setenv("HOME", "", 1);
    // An empty HOME counts as set and leads to a relative path. Only a missing variable is an
    // error.
    EXPECT_EQ(output_dir().value(), fs::path("Music/Kluva"));
    ::unsetenv("HOME");
    for (auto result : { home(), output_dir(), state_dir() }) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "HOME is unset");
    }
}

TEST(StageTest, NamesCountUpAndSkipLeftovers)
{
    TempDir dir;
    std::string const prefix = ".kluva-" + std::to_string(::getpid()) + "-";
    auto first = Stage::create(dir.path()).value();
    auto name = first.path().filename().string();
    ASSERT_TRUE(name.starts_with(prefix));
    // The starting number is read from the first stage and not assumed, since other tests in the
    // same process may already have moved the counter.
    auto n = std::stoull(name.substr(prefix.size()));
    auto second = Stage::create(dir.path()).value();
    EXPECT_EQ(second.path().filename().string(), prefix + std::to_string(n + 1));

    // A leftover with the next name is skipped: the counter advances by two.
    fs::create_directory(dir / (prefix + std::to_string(n + 2)));
    auto third = Stage::create(dir.path()).value();
    EXPECT_EQ(third.path().filename().string(), prefix + std::to_string(n + 3));

    struct stat st {};
    ASSERT_EQ(::stat(third.path().c_str(), &st), 0);
    // Only the owner may enter a stage. The mask strips the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StageTest, CreatesParentsAndRemovesEverythingOnDrop)
{
    TempDir dir;
    fs::path parent = dir / "a" / "b" / "c";
    fs::path staged;
    {
        auto stage = Stage::create(parent).value();
        staged = stage.path();
        fs::create_directories(stage / "sub" / "deeper");
        kluva::testing::write_file(stage / "sub" / "deeper" / "file", "x");
        kluva::testing::write_file(stage / "top", "y");
        // Moving hands over the folder: the object moved from must not delete it, and the new
        // owner removes it with its contents at the end of the block.
        Stage moved = std::move(stage);
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    // The parent folders made along the way stay, only the stage goes.
    EXPECT_TRUE(fs::is_directory(parent));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(stage_names(parent).empty());
}

TEST(StageTest, ParentThatIsAFileFails)
{
    TempDir dir;
    kluva::testing::write_file(dir / "file", "");
    auto stage = Stage::create(dir / "file" / "below");
    ASSERT_FALSE(stage.has_value());
    // The message ends with the system's error number in brackets. Which error it is stays open.
    EXPECT_TRUE(stage.error().text().ends_with(")"));
    EXPECT_TRUE(stage.error().os_error().has_value());
}

TEST(Atomic, WritesReplacesAndCreatesFolders)
{
    TempDir dir;
    fs::path target = dir / "new" / "folder" / "state.json";
    ASSERT_TRUE(atomic(target, "first").has_value());
    EXPECT_EQ(kluva::testing::slurp(target), "first");
    ASSERT_TRUE(atomic(target, "second, longer").has_value());
    EXPECT_EQ(kluva::testing::slurp(target), "second, longer");
    EXPECT_TRUE(stage_names(target.parent_path()).empty());
}

TEST(Atomic, RefusesPathWithoutParent)
{
    // The standard library gives "/" as its own parent, so looking for an empty parent path would
    // not catch this case.
    auto result = atomic("/", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "No parent directory");
}

TEST(Atomic, FailedWriteKeepsOldFileAndLeavesNoStage)
{
    TempDir dir;
    fs::path target = dir / "state.json";
    ASSERT_TRUE(atomic(target, "old").has_value());
    // A file size limit makes the write fail the way a full disk would.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered, which lets the process raise it again afterwards without
    // privileges.
    struct rlimit small = saved;
    small.rlim_cur = 4;
    // By default this signal ends the process. Once it is ignored, the write returns an error
    // instead.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after the limit and the handler are back, because a failing
    // ASSERT leaves the test at once and would leave later tests with a limit of 4 bytes.
    auto result = atomic(target, "a new content that does not fit");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "File too large (os error 27)");
    EXPECT_EQ(kluva::testing::slurp(target), "old");
    EXPECT_TRUE(stage_names(dir.path()).empty());
}

// Each runs in a process of its own: ending the staging is for good.
[[noreturn]] void end_while_a_thread_works(fs::path const& dir)
{
    auto busy = Stage::create(dir).value();
    // A thread still at work keeps adding files to its stage.
    std::atomic<bool> going { true };
    std::thread worker([&] {
        for (int i = 0; going.load(); ++i) {
            // Opening fails once the folder is gone, and the loop just carries on until it is told
            // to stop.
            if (std::FILE* file = std::fopen((busy.path() / std::to_string(i)).c_str(), "w"))
                std::fclose(file);
        }
    });
    // Waits for the first file, so that the end of staging really meets a folder that is being
    // filled.
    while (!fs::exists(busy.path() / "0"))
        std::this_thread::yield();
    end_staging();
    // Both answers are taken while the worker is still running. The folder is looked for once more
    // after the join, in case a late file brought it back.
    bool const refused = !Stage::create(dir).has_value();
    bool const gone = !fs::exists(busy.path());
    going.store(false);
    worker.join();
    // _Exit runs no destructors, so busy cannot tidy up here and hide a stage that end_staging()
    // missed.
    std::_Exit(refused && gone && stage_names(dir).empty() ? 0 : 1);
}

TEST(StageEnd, NoStageOutlivesTheEndNorIsCreatedAfterIt)
{
    TempDir dir;
    EXPECT_EXIT(end_while_a_thread_works(dir.path()), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void fail_a_removal_then_retry(fs::path const& dir)
{
    // Held in an optional so that reset() can trigger the removal at the exact moment when no
    // descriptor is free.
    std::optional<Stage> stage;
    stage.emplace(Stage::create(dir).value());
    kluva::testing::write_file(*stage / "upload", "kept while it cannot be removed");
    fs::path const leftover = stage->path();
    // The terminal's writer thread is made while that is still possible: the
    // sanitizers cannot start a thread without descriptors.
    console::line(STDERR_FILENO, "stage made");
    console::flush(std::chrono::seconds(5));
    // No descriptor is left to list the stage with.
    rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // A low limit keeps the number of files opened below small: at most 64 until open fails.
    rlimit low { 64, saved.rlim_max };
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    // The removal has to list the folder, which takes a descriptor, so it fails and the folder
    // stays.
    stage.reset();
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Proves that the removal did fail. Without this the retry below could pass with nothing to
    // do.
    bool const kept = fs::exists(leftover / "upload");
    // The next stage to go takes the leftover with it.
    Stage::create(dir).value();
    // The report has to reach stderr before _Exit, since the parent matches its text.
    console::flush(std::chrono::seconds(5));
    std::_Exit(kept && stage_names(dir).empty() ? 0 : 1);
}

TEST(StageEnd, AFailedRemovalIsReportedAndTriedAgain)
{
    TempDir dir;
    // The pattern is matched against what the child process wrote to stderr, so both the message
    // and the exit code have to be right.
    EXPECT_EXIT(fail_a_removal_then_retry(dir.path()), ::testing::ExitedWithCode(0),
        "could not remove the staging folder .*kluva-.*: Too many open files");
}
