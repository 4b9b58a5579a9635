#include "base/progress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
// openpty: <pty.h> on Linux, <util.h> on the BSDs and macOS.
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

using namespace kluva;
using namespace kluva::testing;
using namespace std::chrono_literals;

namespace {

struct TerminalRun {
    int status = -1;
    std::string out;      // standard output: a pipe, as when piped into a file
    std::string terminal; // standard error: a pseudo-terminal
};

// Runs kluva-cli with standard error on a pseudo-terminal of `columns`
// columns and standard output on a pipe, and reads both until it ends.
TerminalRun run_on_terminal(std::vector<std::string> const& args, std::vector<std::string> const& env = {},
                            unsigned short columns = 100)
{
    int master = -1, slave = -1;
    struct winsize size { 24, columns, 0, 0 };
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        for (auto const& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv { const_cast<char*>(KLUVA_CLI_PATH) };
        for (auto const& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(KLUVA_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out[1]);
    TerminalRun run;
    pollfd fds[2] = { { master, POLLIN, 0 }, { out[0], POLLIN, 0 } };
    int open = 2;
    char buffer[4096];
    // Both ends close when the child ends (the pseudo-terminal reports EIO).
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.terminal : run.out).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(master);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto name : { "One.wav", "Two.wav", "Three.wav" })
            ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=330:duration=1", "-c:a", "pcm_s16le", (dir / name).string() });
        write_file(dir / "Broken.wav", "not a sound at all");
    }
    TempDir dir;
    std::string home = "HOME=" + (dir / "home").string();
};

}

// The line's figures and how it is cut to the terminal's width.
TEST(ProgressLine, FiguresAndWidth)
{
    std::chrono::seconds left = 48s;
    EXPECT_EQ(Progress::line(2, 200, "Groove.mp3", 12s, &left, 100, false),
              "[3/200] Groove.mp3 \u00b7 0:12 \u00b7 about 0:48 left");
    EXPECT_EQ(Progress::line(0, 3, "Groove.mp3", 0s, nullptr, 100, false), "[1/3] Groove.mp3 \u00b7 0:00");
    std::chrono::seconds long_left = 3723s;
    EXPECT_EQ(Progress::line(9, 12, "A", 61s, &long_left, 100, false), "[10/12] A \u00b7 1:01 \u00b7 about 1:02:03 left");
    // A long name is cut with an ellipsis so that the line stays one column
    // short of the width (a full line would wrap on many terminals); wide
    // characters count as two columns.
    std::string cut = Progress::line(0, 3, std::string(200, 'x'), 5s, nullptr, 40, false);
    EXPECT_EQ(cut, "[1/3] " + std::string(25, 'x') + "\u2026 \u00b7 0:05");
    std::string cut_left = Progress::line(0, 3, std::string(200, 'x'), 5s, &left, 40, false);
    EXPECT_EQ(cut_left, "[1/3] " + std::string(7, 'x') + "\u2026 \u00b7 0:05 \u00b7 about 0:48 left");
    std::string wide = Progress::line(0, 3, "\u97f3\u697d\u97f3\u697d\u97f3\u697d", 5s, nullptr, 20, false);
    EXPECT_EQ(wide, "[1/3] \u97f3\u697d\u2026 \u00b7 0:05");
    // Colour dims the figures only.
    EXPECT_EQ(Progress::line(0, 3, "A", 0s, nullptr, 100, true), "\x1b[2m[1/3] \x1b[0mA\x1b[2m \u00b7 0:00\x1b[0m");
    EXPECT_EQ(batch_summary(12, 1), "12 prepared, 1 failed");
    EXPECT_EQ(batch_summary(3, 0), "3 prepared");
}

TEST_F(Batch, ATerminalSeesProgressAndStandardOutputStaysClean)
{
    auto run = run_on_terminal({ "convert", (dir / "One.wav").string(), (dir / "Broken.wav").string(),
                                 (dir / "Two.wav").string(), (dir / "Three.wav").string(), "--out", (dir / "out").string() },
                               { home, "NO_COLOR=", "TERM=xterm" });
    EXPECT_EQ(run.status, 1);
    for (auto mark : { "[1/4] \x1b[0mOne.wav", "[2/4] \x1b[0mBroken.wav", "[4/4] \x1b[0mThree.wav" })
        EXPECT_NE(run.terminal.find(mark), std::string::npos) << mark << " in " << run.terminal;
    // The error of the broken file and the summary are whole lines after a
    // cleared progress line, and the line is cleared at the end.
    EXPECT_NE(run.terminal.find("\r\x1b[K" + (dir / "Broken.wav").string() + ": "), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find("\r\x1b[K3 prepared, 1 failed\r\n"), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find("kluva: One or more conversions failed"), std::string::npos);
    // Standard output has the three results and nothing of the terminal's.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    for (auto name : { "One.wav", "Two.wav", "Three.wav" })
        EXPECT_NE(run.out.find((dir / "out" / name).string() + "\n"), std::string::npos) << run.out;
}

TEST_F(Batch, NoColourNoTerminalAndJsonEachKeepTheirRule)
{
    std::vector<std::string> args { "convert", (dir / "One.wav").string(), (dir / "Two.wav").string(), "--out",
                                    (dir / "out").string() };
    // NO_COLOR: the same progress, without escape sequences for colour.
    auto plain = run_on_terminal(args, { home, "NO_COLOR=1" });
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.terminal.find("[2/2] Two.wav"), std::string::npos) << plain.terminal;
    EXPECT_EQ(plain.terminal.find("\x1b[2m"), std::string::npos);
    EXPECT_NE(plain.terminal.find("2 prepared\r\n"), std::string::npos);

    // A pipe gets no progress at all, only the summary line.
    auto piped = run_cli(args, { { "HOME", (dir / "home").string() } });
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "2 prepared\n");

    // --json: standard error stays silent even on a terminal.
    args.push_back("--json");
    auto json = run_on_terminal(args, { home });
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.terminal, "");
    EXPECT_EQ(json.out.front(), '[');

    // A single file is not a batch: no line, no summary.
    auto single = run_on_terminal({ "convert", (dir / "Three.wav").string(), "--out", (dir / "out").string() }, { home });
    EXPECT_EQ(single.status, 0);
    EXPECT_EQ(single.terminal, "");
}

TEST_F(Batch, IndexShowsProgressOnATerminalOnly)
{
    std::vector<std::string> env { home };
    auto run = run_on_terminal({ "index", dir.path().string() }, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Indexed 3 files\n");
    EXPECT_NE(run.terminal.find("[3/4]"), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find("Skipping " + (dir / "Broken.wav").string()), std::string::npos);
    auto piped = run_cli({ "index", dir.path().string() }, { { "HOME", (dir / "home").string() } });
    EXPECT_EQ(piped.out, "Indexed 3 files\n");
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}
