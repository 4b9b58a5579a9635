/*
 * Checks the table computed from audio samples, which has 60 rows of 16 bytes for each second of
 * sound. The signals are synthesized with sine() and concat(), passed to the table function and
 * unpacked by frames() into named values. Row counts, silence flags and the all-zero case are
 * compared exactly, while the levels of tones and clicks are held against bounds.
 */
#include "audio_telemetry/telemetry.h"
#include "files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

using namespace kluva::testing::files;
namespace telemetry = kluva::audio_telemetry;

namespace {

// One row of the table. frames() copies raw bytes into it, so the fields have to keep the order of
// the table and add up to 16 bytes without padding.
struct Frame {
    float bass, transient, tilt, silence;
};

std::vector<Frame> frames(std::string const& table)
{
    // ASSERT cannot be used in a function that returns a value. If the length is off, this records
    // a failure and the division below drops the remainder, so the copy stays within both buffers.
    EXPECT_EQ(table.size() % 16, 0u);
    std::vector<Frame> out(table.size() / 16);
    std::memcpy(out.data(), table.data(), out.size() * 16);
    return out;
}

// Each call starts at phase zero. The phase is worked out from the index in double precision, so
// no rounding error builds up over long signals.
std::vector<float> sine(std::size_t count, double hz, double amplitude, std::uint32_t rate = 44100)
{
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns decibels relative to full scale into an amplitude factor: −20 gives 0.1 and −50 about
// 0.00316.
double db(double level) { return std::pow(10.0, level / 20); }

}

TEST(Telemetry, FrameCount)
{
    // 44.1 kHz: blocks of 4 samples, 183.75 blocks per frame. A remainder
    // under half a frame (91.875 blocks) is dropped; half a frame or more
    // makes one more frame.
    struct Case {
        char const* name;
        std::size_t samples;
        std::uint32_t rate;
        std::size_t frames;
    } const cases[] = {
        { "one second at 44.1 kHz", 44100, 44100, 60 },
        { "91 blocks over", 44100 + 4 * 91, 44100, 60 },
        { "92 blocks over", 44100 + 4 * 92, 44100, 61 },
        { "91 blocks and a short one over", 44100 + 4 * 91 + 1, 44100, 61 },
        { "one second at 48 kHz", 48000, 48000, 60 },
        { "one second at 22.05 kHz", 22050, 22050, 60 },
        { "two seconds at 96 kHz", 192000, 96000, 120 },
        { "a single sample", 1, 44100, 0 },
        { "one sample per second", 3, 1, 3 },
    };
    // The case with one sample more than 91 blocks shows that a short last block counts as a whole
    // one: 365 extra samples make 92 blocks, which is past the mark of 91.875 and adds frame 61.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const table = telemetry::table(sine(c.samples, 440, 0.5, c.rate), c.rate);
        EXPECT_EQ(table.size(), c.frames * 16);
    }

    // The same through a 44.1 kHz stereo 16-bit file: 960 bytes.
    auto const stereo = sine(2 * 44100, 440, 0.5);
    // Read as interleaved pairs, the 88200 values last one second.
    EXPECT_EQ(telemetry::table(wav16(stereo, 44100, 2)).size(), 960u);
    EXPECT_EQ(telemetry::table(std::span<float const>(), 44100), "");
    EXPECT_EQ(telemetry::table(stereo, 0), "");
}

TEST(Telemetry, DigitalSilence)
{
    auto const table = frames(telemetry::table(std::vector<float>(3 * 44100, 0.0f), 44100));
    ASSERT_EQ(table.size(), 180u);
    // With no energy in the mid band there is nothing to compare, and tilt rests at its midpoint
    // of 0.5. The silence flag is set from the very first row.
    for (auto const& f : table) {
        EXPECT_EQ(f.silence, 1.0f);
        EXPECT_EQ(f.bass, 0.0f);
        EXPECT_EQ(f.transient, 0.0f);
        EXPECT_EQ(f.tilt, 0.5f);
    }
}

TEST(Telemetry, SilenceHysteresis)
{
    std::size_t const frame = 735; // samples per frame at 44.1 kHz
    // The peak of a sine is √2 times its RMS level, so the factor sqrt2 puts the quiet tones at
    // −50 dB RMS, inside the band where the flag holds. In the last case frames 10 to 17 are
    // silent, 18 to 37 lie in that band and silence returns at 38. The flag rises at 48, the
    // eleventh quiet frame of the new run. Had the timer kept the earlier eight frames, it would
    // rise at 40.
    struct Case {
        char const* name;
        std::vector<float> samples;
        std::vector<std::pair<std::size_t, float>> expected; // frame index, flag
    } const cases[] = {
        { "loud then silent: 11 quiet frames before the flag",
            concat({ sine(60 * frame, 440, 0.5), std::vector<float>(30 * frame, 0.0f) }),
            { { 0, 0 }, { 59, 0 }, { 60, 0 }, { 69, 0 }, { 70, 1 }, { 89, 1 } } },
        { "quiet start stays silent until the first loud frame",
            concat({ sine(20 * frame, 440, db(-50) * std::numbers::sqrt2), sine(5 * frame, 440, 0.5) }),
            { { 0, 1 }, { 19, 1 }, { 20, 0 }, { 24, 0 } } },
        { "between -52 and -48 dB the flag holds and the timer restarts",
            concat({ sine(10 * frame, 440, 0.5), std::vector<float>(8 * frame, 0.0f), sine(20 * frame, 440, db(-50) * std::numbers::sqrt2),
                std::vector<float>(12 * frame, 0.0f) }),
            { { 17, 0 }, { 18, 0 }, { 37, 0 }, { 47, 0 }, { 48, 1 }, { 49, 1 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const table = frames(telemetry::table(c.samples, 44100));
        for (auto [index, flag] : c.expected) {
            SCOPED_TRACE(index);
            // Stops before an index past the end of a table that came out too short.
            ASSERT_LT(index, table.size());
            EXPECT_EQ(table[index].silence, flag);
        }
    }
}

TEST(Telemetry, LevelsFollowTheSound)
{
    // Takes the row halfway through the tone, away from the onset, where the levels have settled.
    auto middle = [](std::vector<float> const& samples) {
        auto const table = frames(telemetry::table(samples, 44100));
        return table.at(table.size() / 2);
    };
    Frame const bass = middle(sine(44100, 60, 0.5));
    Frame const low_mid = middle(sine(44100, 300, 0.5));
    Frame const presence = middle(sine(44100, 2000, 0.5));
    Frame const treble = middle(sine(44100, 8000, 0.5));

    EXPECT_GT(bass.bass, 0.8f);
    EXPECT_LT(presence.bass, 0.2f);
    EXPECT_LT(treble.bass, 0.2f);
    // Tilt: above one half when the 600–2400 Hz part dominates the mid band.
    EXPECT_GT(presence.tilt, 0.6f);
    EXPECT_LT(low_mid.tilt, 0.45f);
    for (Frame const& f : { bass, low_mid, presence, treble }) {
        EXPECT_EQ(f.silence, 0.0f);
        EXPECT_LT(f.transient, 0.1f); // a steady tone has no attack
        for (float v : { f.bass, f.transient, f.tilt })
            EXPECT_TRUE(v >= 0 && v <= 1);
    }
}

TEST(Telemetry, TransientMarksAttacks)
{
    // Clicks twice a second over a steady tone: once a click has faded, the
    // slow follower has caught up with the fast one and nothing is marked.
    std::vector<float> clicks = sine(2 * 44100, 440, 0.2);
    // A click every 22050 samples falls on rows 0, 30, 60 and 90. Each one decays by a factor of e
    // every 40 samples and is cut after 200, when less than one percent is left.
    for (std::size_t start = 0; start < clicks.size(); start += 22050)
        for (std::size_t i = 0; i < 200; ++i)
            clicks[start + i] += static_cast<float>(0.7 * std::exp(-static_cast<double>(i) / 40));
    auto const table = frames(telemetry::table(clicks, 44100));
    ASSERT_EQ(table.size(), 120u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        // Rows 1 to 10 after a click are left unchecked because the marking is still fading there,
        // and so is row 29, next to the following click.
        if (i % 30 == 0) {
            EXPECT_GT(table[i].transient, 0.4f);
        } else if (i % 30 > 10 && i % 30 < 29) {
            EXPECT_EQ(table[i].transient, 0.0f);
        }
    }
}

TEST(Telemetry, NonFiniteSamplesCountAsZero)
{
    auto samples = sine(44100, 440, 0.5);
    auto zeroed = samples;
    for (std::size_t i = 1000; i < 44100; i += 1000) {
        // Odd multiples of 1000 become NaN and even ones infinity. Equal tables show that a bad
        // sample does not spread into later rows, as a NaN would in any running average.
        samples[i] = i % 2000 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        zeroed[i] = 0;
    }
    EXPECT_EQ(telemetry::table(samples, 44100), telemetry::table(zeroed, 44100));
}
