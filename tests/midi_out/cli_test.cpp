// `kluva-cli midi-out` and `midi-ports` as real processes, with the message
// log standing in for the virtual source.
#include "midi_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. spawn_cli copies the variables from it.
extern char** environ;

namespace kluva::midi_out {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::midi::Logged;
using testing::midi::note_off;
using testing::midi::note_on;
using testing::midi::read_log;
using testing::midi::silencing;
using testing::midi::smf;
using testing::midi::tempo;

// Generous for a loaded machine running sanitizer builds in parallel; a
// message must never be early, so the lower bounds stay tight.
constexpr double LATE = 0.15;

// Each test gets a directory of its own, which serves as HOME and holds both the song and the log,
// so nothing carries over between tests.
class MidiOutCommand : public ::testing::Test {
protected:
    std::filesystem::path log_path() const { return dir_ / "midi.log"; }
    // Writes to one fixed name, so a second call in the same test replaces the first song.
    std::string song(std::string const& bytes)
    {
        auto path = dir_ / "song.mid";
        testing::write_file(path, bytes);
        return path.string();
    }
    testing::Env env() const { return { { "KLUVA_MIDI_LOG", log_path().string() }, { "HOME", dir_.path().string() } }; }
    // Leaves out the times and keeps the order of sending, for tests where only the sequence
    // matters.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : read_log(log_path()))
            lines.push_back(entry.bytes);
        return lines;
    }

    TempDir dir_;
};

TEST_F(MidiOutCommand, SendsEachNoteAtItsTimeAfterTheLeadIn)
{
    // The numbers are deltas. The first 480 ticks run at 500,000 microseconds per quarter, so 0.5
    // s; the tempo then doubles and the next 480 take 1 s, which puts the third note at 1.5 s. The
    // three note offs share that tick and must keep their order.
    auto file = song(smf(1, 480, {
        { { 0, tempo(500'000) }, { 480, tempo(1'000'000) } },
        { { 0, note_on(0, 60) }, { 480, note_on(0, 62) }, { 480, note_on(0, 64) }, { 0, note_off(0, 60) },
            { 0, note_off(0, 62) }, { 0, note_off(0, 64) } },
    }));
    double launched = testing::midi::monotonic_now();
    auto run = testing::run_cli({ "midi-out", file, "--wait", "1" }, env());
    double ended = testing::midi::monotonic_now();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    auto entries = read_log(log_path());
    // Six notes, then two controllers on each of 16 channels.
    ASSERT_EQ(entries.size(), 6u + 32u);
    double first = entries[0].seconds;
    // Never before the lead-in; how much later depends on the process start.
    EXPECT_GE(first, launched + 1.0);
    // Times are taken relative to the first note, so the start-up of the process does not count
    // against them.
    struct Expected {
        std::string bytes;
        double after_first;
    };
    std::vector<Expected> expected {
        { "90 3c 64", 0 }, { "90 3e 64", 0.5 }, { "90 40 64", 1.5 }, { "80 3c 00", 1.5 }, { "80 3e 00", 1.5 },
        { "80 40 00", 1.5 },
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].bytes);
        EXPECT_EQ(entries[i].bytes, expected[i].bytes);
        double offset = entries[i].seconds - first;
        // A hundredth of a second is allowed downwards, against LATE upwards.
        EXPECT_GE(offset, expected[i].after_first - 0.01);
        EXPECT_LT(offset, expected[i].after_first + LATE);
    }
    // Nothing sounds at the end: the drop only resets the controllers.
    std::vector<std::string> tail;
    for (std::size_t i = 6; i < entries.size(); ++i)
        tail.push_back(entries[i].bytes);
    EXPECT_EQ(tail, silencing());
    // The silencing has to be logged before the process is gone.
    EXPECT_LE(entries.back().seconds, ended);
}

TEST_F(MidiOutCommand, SysExIsNeverSent)
{
    auto file = song(smf(0, 480, {
        { { 0, { 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7 } }, { 0, note_on(9, 36) }, { 240, { 0xF0, 0x02, 0x43, 0xF7 } },
            { 0, note_off(9, 36) } },
    }));
    // A leading plus sign is accepted in the number of seconds.
    auto run = testing::run_cli({ "midi-out", file, "--wait", "+0" }, env());
    ASSERT_EQ(run.status, 0) << run.err;
    // Both SysEx messages are gone without a trace. 99 is a note on for channel 9, and 24 is note
    // 36 in hexadecimal.
    std::vector<std::string> expected { "99 24 64", "89 24 00" };
    auto drop = silencing();
    expected.insert(expected.end(), drop.begin(), drop.end());
    EXPECT_EQ(logged(), expected);
}

// Starts kluva-cli without waiting for it, so that the test can signal it.
pid_t spawn_cli(std::vector<std::string> args, std::vector<std::string> overrides)
{
    // The path is the program's own first argument and also what posix_spawn starts, which does
    // not search PATH.
    args.insert(args.begin(), testing::cli_path());
    // Holds pointers into the strings of args, so args must not change from here on.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        bool replaced = false;
        // Compares only the part before the equals sign, so an inherited HOME is dropped when an
        // override sets HOME, whatever its value. Otherwise the child would get both.
        for (auto const& override_entry : overrides)
            replaced = replaced || text.substr(0, text.find('=')) == override_entry.substr(0, override_entry.find('='));
        if (!replaced)
            environment.emplace_back(text);
    }
    // Has to be finished before envp is filled: growing the vector moves the strings and would
    // leave the pointers dangling.
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // Failure is a nonzero return value. Callers must check the pid before using it, because
    // kill() with -1 addresses every process the user may signal.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

TEST_F(MidiOutCommand, InterruptOrHangUpEndsPlaybackSuccessfullyAndSilencesTheSoundingNotes)
{
    // Two notes start at once; their note offs lie a minute away.
    auto file = song(smf(0, 480, {
        { { 0, note_on(0, 60) }, { 0, note_on(4, 67) }, { 115'200, note_off(0, 60) }, { 0, note_off(4, 67) } },
    }));
    // Ctrl-C, and the terminal closing under the command.
    for (int signal : { SIGINT, SIGHUP }) {
        // The log is removed for each round, or the wait for two lines would be met at once by
        // those of the round before.
        SCOPED_TRACE(signal);
        fs::remove(log_path());
        pid_t pid = spawn_cli({ "midi-out", file, "--wait", "0" },
            { "KLUVA_MIDI_LOG=" + log_path().string(), "HOME=" + dir_.path().string() });
        ASSERT_GT(pid, 0);
        auto deadline = std::chrono::steady_clock::now() + 120s;
        // Two lines mean that both notes are sounding. A signal sent earlier would meet fewer
        // notes and change the expected silencing.
        while (read_log(log_path()).size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = 0;
        pid_t reaped = 0;
        // With WNOHANG the call gives 0 while the child still runs, so a command that ignores the
        // signal cannot hang the test.
        while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // The child is killed and reaped before the test fails, so that it does not play on.
        if (reaped == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "midi-out did not end after the signal";
        }
        // A normal exit shows that the command handled the signal; the default action would have
        // ended it by the signal itself.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);

        std::vector<std::string> expected { "90 3c 64", "94 43 64" };
        // Note offs are given per channel: note 60 is 3c on channel 0, and note 67 is 43 on
        // channel 4.
        auto drop = silencing({ { 0, { "80 3c 00" } }, { 4, { "84 43 00" } } });
        expected.insert(expected.end(), drop.begin(), drop.end());
        EXPECT_EQ(logged(), expected);
    }
}

TEST_F(MidiOutCommand, LoopPlaysAgainAfterSilencing)
{
    // The second note starts at tick 240 and the track ends 240 later, so a pass lasts 480 ticks,
    // or 0.5 s at the default tempo. Neither note has a note off, so both still sound when the
    // pass ends.
    auto file = song(smf(0, 480, { { { 0, note_on(0, 60) }, { 240, note_on(1, 61) } } }, 240));
    pid_t pid = spawn_cli({ "midi-out", file, "--loop", "--wait", "0" },
        { "KLUVA_MIDI_LOG=" + log_path().string(), "HOME=" + dir_.path().string() });
    ASSERT_GT(pid, 0);
    // Pass, silencing (two note offs and 32 controllers), second pass.
    std::size_t const wanted = 2 + 34 + 2;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<Logged> entries;
    while ((entries = read_log(log_path())).size() < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // More lines than wanted are fine, since playback goes on until the signal arrives and then
    // silences again. Only the first 38 are compared.
    ASSERT_GE(entries.size(), wanted);

    std::vector<std::string> expected { "90 3c 64", "91 3d 64" };
    auto between = silencing({ { 0, { "80 3c 00" } }, { 1, { "81 3d 00" } } });
    expected.insert(expected.end(), between.begin(), between.end());
    expected.insert(expected.end(), { "90 3c 64", "91 3d 64" });
    std::vector<std::string> got;
    for (std::size_t i = 0; i < wanted; ++i)
        got.push_back(entries[i].bytes);
    EXPECT_EQ(got, expected);
    // The second pass starts one duration (0.5 s) after the first.
    EXPECT_GE(entries[36].seconds - entries[0].seconds, 0.5 - 0.01);
    EXPECT_LT(entries[36].seconds - entries[0].seconds, 0.5 + LATE);
    // The 240 ticks between the two notes take 0.25 s, in the second pass as in the first.
    EXPECT_GE(entries[37].seconds - entries[36].seconds, 0.25 - 0.01);
}

TEST_F(MidiOutCommand, RefusesBadArgumentsAndFilesWithTheirTexts)
{
    // Parses without error but holds nothing to play. The option errors below win over that
    // message, so the arguments are checked first.
    auto tempo_only = song(smf(1, 480, { { { 0, tempo(400'000) } } }));
    // The waits cover a sign, an empty text and 18446744073709551616, which is 2^64 and so one
    // more than an unsigned 64-bit number can hold.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } const cases[] = {
        { { "midi-out" }, "Expected MIDI file" },
        { { "midi-out", tempo_only, "--wait", "-1" }, "invalid digit found in string" },
        { { "midi-out", tempo_only, "--wait", "" }, "cannot parse integer from empty string" },
        { { "midi-out", tempo_only, "--wait", "18446744073709551616" }, "number too large to fit in target type" },
        { { "midi-out", tempo_only, "--wait" }, "Missing wait in seconds" },
        { { "midi-out", tempo_only, "--loop", "--fast" }, "Unknown option --fast" },
        { { "midi-out", tempo_only }, "Aucun \u00e9v\u00e9nement MIDI \u00e0 lire dans ce fichier." },
        { { "midi-out", (dir_ / "none.mid").string() }, "No such file or directory (os error 2)" },
        { { "midi-ports", "--all" }, "Usage: kluva midi-ports" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.args.back());
        auto run = testing::run_cli(test.args, env());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Compares the whole of stderr, so an extra warning would fail as well.
        EXPECT_EQ(run.err, "kluva: " + test.error + "\n");
    }
    // Nothing was played, so no source was ever opened.
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(MidiOutCommand, FailedSendEndsThePlaybackAndTheDropReportsItsOwnFailure)
{
    // Every write to /dev/full fails, so the first message fails, and so does
    // the silencing of the drop, which can only report it.
    auto file = song(smf(0, 480, { { { 0, note_on(0, 60) } } }));
    // Passes its own environment instead of env(), because the log has to point at the full
    // device.
    auto run = testing::run_cli({ "midi-out", file, "--wait", "0" },
        { { "KLUVA_MIDI_LOG", "/dev/full" }, { "HOME", dir_.path().string() } });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The line without the "kluva: " prefix comes first: the source is dropped and reports its
    // failure before the command prints the error that ended playback.
    EXPECT_EQ(run.err, "No space left on device (os error 28)\nkluva: No space left on device (os error 28)\n");
}

// The wait is 2^64 - 1 seconds. A clock counting nanoseconds in 64 bits spans a few hundred years,
// so adding the wait to the current time would overflow.
TEST_F(MidiOutCommand, WaitAcceptsTheLargestWholeNumberAndStillStopsOnInterrupt)
{
    auto file = song(smf(0, 480, { { { 0, note_on(0, 60) } } }));
    pid_t pid = spawn_cli({ "midi-out", file, "--wait", "18446744073709551615" },
        { "KLUVA_MIDI_LOG=" + log_path().string(), "HOME=" + dir_.path().string() });
    ASSERT_GT(pid, 0);
    // The log file appears when the source is opened, just before the lead-in.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(log_path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The interrupt hook is in place before the log is opened, so the
    // interrupt ends the wait whenever it lands.
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The wait never ended, so no note was sent, yet dropping the source still resets the
    // controllers on all channels.
    EXPECT_EQ(logged(), silencing());
}

}
}
