// Scheduling of normalised files and playback through the message log, in
// process, where the stop and started flags can be watched.
#include "midi/midi.h"
#include "midi_fixtures.h"
#include "midi_out/midi_out.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace kluva::midi_out {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::midi::note_off;
using testing::midi::note_on;
using testing::midi::read_log;
using testing::midi::silencing;
using testing::midi::smf;
using testing::midi::tempo;

// Scheduling works on the normalised bytes, parsed a second time, so the times the tests expect
// come from the normalised form and not from the ticks they wrote.
Result<Schedule> schedule_of(std::string const& file)
{
    auto midi = TRY(convert::Midi::parse(file));
    auto normalized = TRY(midi.normalize());
    return schedule(TRY(convert::Midi::parse(normalized)));
}

// Renders each message in the notation of the log, so expected schedules are written like expected
// log lines, each paired with its time in microseconds.
std::vector<std::pair<std::uint64_t, std::string>> flatten(Schedule const& planned)
{
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto const& message : planned.events) {
        char text[16];
        std::string bytes;
        for (auto byte : message.bytes) {
            // Two hex digits for each byte, with a space before all but the first: 90 3C 64
            // becomes "90 3c 64".
            std::snprintf(text, sizeof text, "%s%02x", bytes.empty() ? "" : " ", byte);
            bytes += text;
        }
        out.emplace_back(message.time_us, bytes);
    }
    return out;
}

TEST(Schedule, FollowsTheTempoMapFromEachChangesOwnTick)
{
    // Conductor: 120 BPM, then 60 BPM at tick 480. Notes at 0, 480 and 960.
    auto file = smf(1, 480, {
        { { 0, tempo(500'000) }, { 480, tempo(1'000'000) } },
        { { 0, note_on(0, 60) }, { 480, note_on(0, 62) }, { 480, note_on(0, 64) }, { 480, note_off(0, 64) } },
    });
    // The first 480 ticks last 500,000 µs. From tick 480 a quarter takes 1,000,000 µs, so tick 960
    // falls at 1,500,000 and the note off at tick 1440 falls at 2,500,000. Applying the second
    // tempo from tick 0 would put the note at tick 480 at 1,000,000 instead.
    auto planned = schedule_of(file);
    ASSERT_TRUE(planned.has_value()) << planned.error().text();
    std::vector<std::pair<std::uint64_t, std::string>> expected {
        { 0, "90 3c 64" }, { 500'000, "90 3e 64" }, { 1'500'000, "90 40 64" }, { 2'500'000, "80 40 00" }
    };
    EXPECT_EQ(flatten(*planned), expected);
    EXPECT_EQ(planned->duration_us, 2'500'000u);
}

TEST(Schedule, RescalesThePpqAndKeepsTrackOrderWithinATick)
{
    // 96 PPQ: tick 96 is one quarter (0.5 s at 120 BPM); the end is two
    // quarters later. At one tick, track 1's events precede track 2's.
    auto file = smf(1, 96, {
        { { 96, { 0xB1, 0x07, 0x40 } } },
        { { 96, note_on(2, 0x30) }, { 0, { 0xF0, 0x03, 0x7E, 0x7F, 0xF7 } }, { 0, { 0xFF, 0x01, 0x01, 'x' } } },
    }, 192);
    // With no tempo event, 120 BPM applies. The system exclusive and text events share the tick
    // but are absent from the expected list, as only channel messages are scheduled. The duration
    // runs to the end of track at tick 288, three quarters in, and not just to the last message.
    auto planned = schedule_of(file);
    ASSERT_TRUE(planned.has_value()) << planned.error().text();
    std::vector<std::pair<std::uint64_t, std::string>> expected { { 500'000, "b1 07 40" }, { 500'000, "92 30 64" } };
    EXPECT_EQ(flatten(*planned), expected);
    EXPECT_EQ(planned->duration_us, 1'500'000u);
}

TEST(Schedule, RoundsEachTimeDownFromTheExactSum)
{
    // 500,001 µs per quarter: tick 1 lies at 1041.66… µs, tick 2 at 2083.33… µs.
    auto file = smf(1, 480, { { { 0, tempo(500'001) }, { 1, note_on(0, 1) }, { 1, note_on(0, 2) } } });
    // 1041 rules out rounding to the nearest, which would give 1042. 2083 rules out adding up
    // steps already rounded, which would give 1041 + 1041 = 2082.
    auto planned = schedule_of(file);
    ASSERT_TRUE(planned.has_value());
    ASSERT_EQ(planned->events.size(), 2u);
    EXPECT_EQ(planned->events[0].time_us, 1041u);
    EXPECT_EQ(planned->events[1].time_us, 2083u);
}

TEST(Schedule, FailsWithoutChannelMessagesOrBeyondSixtyFourBits)
{
    // A tempo and a time signature make a readable file, but neither is a channel message, so the
    // schedule would be empty and that is reported as an error.
    auto empty = schedule_of(smf(1, 480, { { { 0, tempo(600'000) }, { 0, { 0xFF, 0x58, 0x04, 3, 2, 24, 8 } } } }));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "Aucun \u00e9v\u00e9nement MIDI \u00e0 lire dans ce fichier.");

    // No file can spell such a tick (deltas stop below 2^28), so the model is
    // built directly: 2^60 ticks at 500,000 µs per quarter is far past 2^64 µs.
    convert::Midi huge;
    huge.tracks.push_back({ { { { 0x90, 0x3C, 0x64 }, std::uint64_t(1) << 60 } }, std::uint64_t(1) << 60 });
    // The overflow has to come back as an error, since a wrapped 64-bit time would look like an
    // ordinary early one.
    auto far = schedule(huge);
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().text(), "out of range integral type conversion attempted");
}

// Points KLUVA_MIDI_LOG at a file in this test's directory before the body runs, and clears it
// afterwards even when the body has changed it. The variable belongs to the whole process, so two
// of these tests must not run at once in one process.
class LoggedPlayback : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KLUVA_MIDI_LOG", log_path().c_str(), 1); }
    void TearDown() override { ::unsetenv("KLUVA_MIDI_LOG"); }

    std::filesystem::path log_path() const { return dir_ / "midi.log"; }
    // The name is fixed, so a test has one song on disk at a time.
    std::filesystem::path file(std::string const& bytes)
    {
        auto path = dir_ / "song.mid";
        testing::write_file(path, bytes);
        return path;
    }
    // Drops the times, so that tests of content and order do not depend on the machine's speed.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : read_log(log_path()))
            lines.push_back(entry.bytes);
        return lines;
    }

    TempDir dir_;
};

TEST_F(LoggedPlayback, FirstMessageWaitsForTheLeadIn)
{
    struct Case {
        std::chrono::milliseconds wait;
    } const cases[] = { { 0ms }, { 300ms } };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.wait.count());
        // Each case starts without a log, so the 34 entries counted below are its own.
        std::filesystem::remove(log_path());
        auto playback = prepare(file(smf(0, 480, { { { 0, note_on(0, 60) }, { 0, note_off(0, 60) } } })));
        ASSERT_TRUE(playback.has_value());
        std::atomic<bool> stop { false };
        std::atomic<bool> started { false };
        // Taken on the log's clock and before play is called, so the first message's distance from
        // it cannot be shorter than the lead-in. Only this lower bound is checked, as a busy
        // machine may add any delay.
        double before = testing::midi::monotonic_now();
        ASSERT_TRUE(std::move(*playback).play(test.wait, Looping::Off, stop, started).has_value());
        auto entries = read_log(log_path());
        // The note on and its note off, then two controller messages for each of 16 channels. The
        // file ended its own note, so silencing adds no note off. The log is complete here
        // although `playback` is still in scope, so the silencing has to happen before play
        // returns.
        ASSERT_EQ(entries.size(), 2u + 32u);
        double lead_in = std::chrono::duration<double>(test.wait).count();
        EXPECT_GE(entries[0].seconds - before, lead_in);
        EXPECT_TRUE(started.load());
    }
}

TEST_F(LoggedPlayback, StopDuringTheLeadInSendsNoMessage)
{
    auto playback = prepare(file(smf(0, 480, { { { 0, note_on(0, 60) } } })));
    ASSERT_TRUE(playback.has_value()) << playback.error().text();
    std::atomic<bool> stop { false };
    std::atomic<bool> started { false };
    // play blocks the test's thread, so the flag has to be raised from another one.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    // The 60 s lead-in leaves ample room for a stop after 100 ms to land inside it. Being stopped
    // counts as success, and `started` stays false because the first message was never reached.
    auto played = std::move(*playback).play(60s, Looping::Off, stop, started);
    stopper.join();
    EXPECT_TRUE(played.has_value());
    EXPECT_FALSE(started.load());
    // Only the drop's controller reset reaches the log.
    EXPECT_EQ(logged(), silencing());
}

TEST_F(LoggedPlayback, StopDuringAPassEndsPromptlyAndSilencesTheSoundingNote)
{
    // 48,000 ticks are 100 quarters, or 50 s at 120 BPM, so the stop arrives long before the
    // file's own note off is due.
    auto playback = prepare(file(smf(0, 480, { { { 0, note_on(3, 60) }, { 48'000, note_off(3, 60) } } })));
    ASSERT_TRUE(playback.has_value());
    std::atomic<bool> stop { false };
    std::atomic<bool> started { false };
    std::thread player([&] { EXPECT_TRUE(std::move(*playback).play(0s, Looping::Off, stop, started).has_value()); });
    // Stopping before `started` is seen could end playback ahead of the note on, and the expected
    // first line would be missing.
    while (!started.load(std::memory_order_acquire))
        std::this_thread::sleep_for(1ms);
    stop = true;
    player.join();
    // A pass that ran on would have sent its own note off a minute later,
    // before the silencing.
    std::vector<std::string> expected { "93 3c 64" };
    // The note off stands in its channel's place: after the controllers of channels 0 to 2 and
    // just before those of channel 3.
    auto drop = silencing({ { 3, { "83 3c 00" } } });
    expected.insert(expected.end(), drop.begin(), drop.end());
    EXPECT_EQ(logged(), expected);
}

TEST_F(LoggedPlayback, LoopSilencesBetweenPassesAndRestartsAfterTheDuration)
{
    // One note on at tick 0 that never ends, in a file lasting a quarter (0.5 s).
    auto playback = prepare(file(smf(0, 480, { { { 0, note_on(0, 60) } } }, 480)));
    ASSERT_TRUE(playback.has_value());
    std::atomic<bool> stop { false };
    std::atomic<bool> started { false };
    std::thread player([&] { EXPECT_TRUE(std::move(*playback).play(0s, Looping::On, stop, started).has_value()); });
    // Bounds the polling, so a loop that never restarts fails the size check below instead of
    // hanging.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<testing::midi::Logged> entries;
    while (std::chrono::steady_clock::now() < deadline) {
        entries = read_log(log_path());
        // One note on, then 33 silencing messages (a note off for the held note and 32
        // controllers), then the note on that opens the second pass.
        if (entries.size() >= 1 + 33 + 1)
            break;
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    player.join();
    ASSERT_GE(entries.size(), 1u + 33u + 1u);
    std::vector<std::string> pass { "90 3c 64" };
    auto between = silencing({ { 0, { "80 3c 00" } } });
    pass.insert(pass.end(), between.begin(), between.end());
    pass.push_back("90 3c 64");
    // Only the first 35 entries are compared, because the player may send more before it notices
    // the stop.
    std::vector<std::string> first(pass.size());
    for (std::size_t i = 0; i < pass.size(); ++i)
        first[i] = entries[i].bytes;
    EXPECT_EQ(first, pass);
    // Entry 34 is the second pass's note on. The distance covers the whole quarter, including the
    // 480 ticks of tail after the last event.
    double gap = entries[34].seconds - entries[0].seconds;
    // No later than a pass: how much later depends on the machine's load.
    EXPECT_GE(gap, 0.5 - 0.002);
}

TEST_F(LoggedPlayback, LoopingAZeroDurationFileFailsAfterItsFirstPass)
{
    auto playback = prepare(file(smf(0, 480, { { { 0, note_on(0, 60) }, { 0, note_off(0, 60) } } })));
    ASSERT_TRUE(playback.has_value());
    std::atomic<bool> stop { false };
    std::atomic<bool> started { false };
    // Both events lie at tick 0, so a loop would restart with no time between passes. The refusal
    // comes after the first pass has been sent, which is why `started` is true, and play returns
    // without anyone raising `stop`.
    auto played = std::move(*playback).play(0s, Looping::On, stop, started);
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error().text(), "Cannot loop a zero-duration sequence");
    EXPECT_TRUE(started.load());
    std::vector<std::string> expected { "90 3c 64", "80 3c 00" };
    // The file ended its own note, so neither silencing carries a note off: 2 + 32 + 32 lines in
    // all.
    auto reset = silencing();
    // Silenced between passes, then once more by the drop.
    expected.insert(expected.end(), reset.begin(), reset.end());
    expected.insert(expected.end(), reset.begin(), reset.end());
    EXPECT_EQ(logged(), expected);
}

TEST_F(LoggedPlayback, PrepareReportsLoaderAndSourceFailures)
{
    auto missing = prepare(dir_ / "absent.mid");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    auto garbage = prepare(file("RIFF...."));
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().text(), "Invalid MIDI chunk");

    // The track is named "Drums" and has notes on channels 0 and 1.
    auto drums = prepare(file(smf(1, 480, { { { 0, { 0xFF, 0x03, 0x05, 'D', 'r', 'u', 'm', 's' } }, { 0, note_on(0, 36) },
        { 0, note_on(1, 38) } } })));
    ASSERT_FALSE(drums.has_value());
    EXPECT_EQ(drums.error().text(), "Ambiguous multichannel drum track");

    ::setenv("KLUVA_MIDI_LOG", (dir_ / "no" / "such" / "log").c_str(), 1);
    // The song itself is playable, so the failure can only come from opening a log whose parent
    // directories do not exist. It is prepare that reports it, before any play.
    auto no_source = prepare(file(smf(0, 480, { { { 0, note_on(0, 60) } } })));
    ASSERT_FALSE(no_source.has_value());
    EXPECT_EQ(no_source.error().text(), "Impossible de d\u00e9marrer CoreMIDI. No such file or directory (os error 2)");
}

}
}
