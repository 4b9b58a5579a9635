/*
 * Checks bridge::open against a shell script that takes the place of the system opener. The script
 * is named through the KLUVA_OPEN environment variable and writes its arguments to a log. The
 * tests read the log back to see what was passed on, or take its absence as proof that nothing was
 * started.
 */
#include "bridge/bridge.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace kluva;
using namespace kluva::testing;

namespace {

// A stand-in for /usr/bin/open that records its arguments, one per line, and
// exits with the status given (or fails only for "-a" requests, like a Mac
// without GarageBand).
class FakeOpener {
public:
    explicit FakeOpener(fs::path const& dir, std::string const& exit_rule = "exit 0")
        : script_(dir / "open"), log_(dir / "open.log")
    {
        // A single > makes the log hold just the latest run. The exit rule comes after the printf,
        // so an opener that fails still records its arguments.
        write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log_.string() + "\"\n" + exit_rule + "\n");
        ::chmod(script_.c_str(), 0755);
        ::setenv("KLUVA_OPEN", script_.c_str(), 1);
    }
    ~FakeOpener() { ::unsetenv("KLUVA_OPEN"); }

    bool ran() const { return fs::exists(log_); }
    std::vector<std::string> args() const
    {
        std::vector<std::string> out;
        std::string text = slurp(log_);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            // The script ends each argument with a newline, so find succeeds on each pass and end
            // + 1 is where the next argument starts.
            at = end + 1;
        }
        return out;
    }
    // The first case calls this before a log exists, and remove then simply returns false.
    void reset() const { fs::remove(log_); }

private:
    fs::path script_;
    fs::path log_;
};

}

TEST(Bridge, OpenAndRevealPassTheCanonicalPath)
{
    TempDir dir;
    FakeOpener opener(dir.path());
    write_file(dir / "out" / "take.wav", "x");
    fs::create_symlink(dir / "out" / "take.wav", dir / "link.wav");
    // The relative cases resolve against this directory; the dotted one leaves it and comes back
    // in.
    ASSERT_EQ(::chdir((dir / "out").c_str()), 0);

    struct Case {
        char const* name;
        fs::path path;
        bool reveal;
        std::vector<std::string> args;
    };
    // This equals the resolved path only if the temporary directory's own path holds no symbolic
    // link.
    std::string canonical = (dir / "out" / "take.wav").string();
    std::vector<Case> cases {
        { "relative path opened", "take.wav", false, { "-a", "GarageBand", canonical } },
        { "dotted path revealed", "../out/./take.wav", true, { "-R", canonical } },
        { "link resolved", dir / "link.wav", false, { "-a", "GarageBand", canonical } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        opener.reset();
        auto opened = bridge::open(c.path, c.reveal);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_EQ(opener.args(), c.args);
    }
}

TEST(Bridge, MissingFileStartsNothing)
{
    TempDir dir;
    FakeOpener opener(dir.path());
    write_file(dir / "gone.wav", "x");
    fs::remove(dir / "gone.wav");
    for (bool reveal : { true, false }) {
        auto opened = bridge::open(dir / "gone.wav", reveal);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
        EXPECT_FALSE(opener.ran());
    }
}

TEST(Bridge, FailingOpenerIsReported)
{
    TempDir dir;
    write_file(dir / "take.wav", "x");
    // No GarageBand: "-a" fails while revealing still works.
    FakeOpener opener(dir.path(), "[ \"$1\" = -a ] && exit 1\nexit 0");
    auto opened = bridge::open(dir / "take.wav", false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "macOS handoff failed. Check GarageBand or Finder.");
    EXPECT_TRUE(bridge::open(dir / "take.wav", true).has_value());

    // Built in the same directory, so it overwrites the first script. The shell kills itself
    // through $$, its own process id, which ends it by a signal and leaves no exit status.
    FakeOpener killed(dir.path(), "kill -9 $$");
    EXPECT_EQ(bridge::open(dir / "take.wav", true).error().text(), "macOS handoff failed. Check GarageBand or Finder.");
}

TEST(Bridge, OpenerThatCannotStartIsTheSystemError)
{
    TempDir dir;
    // The file exists, so the error below comes from starting the opener and not from resolving
    // the path.
    write_file(dir / "take.wav", "x");
    ::setenv("KLUVA_OPEN", (dir / "no-such-opener").c_str(), 1);
    auto opened = bridge::open(dir / "take.wav", false);
    ::unsetenv("KLUVA_OPEN");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
}
