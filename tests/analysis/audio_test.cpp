#include "analysis/analysis.h"
#include "audio/audio.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace kluva;
using analysis::Analysis;

namespace {

constexpr std::size_t RATE = 22050;

// A 64-sample decaying 1 kHz burst every `spacing` samples from `first` on.
std::vector<float> clicks(std::size_t length, std::size_t first, std::size_t spacing)
{
    std::vector<float> out(length, 0.0f);
    for (std::size_t start = first; start < length; start += spacing)
        for (std::size_t i = 0; i < 64 && start + i < length; ++i)
            out[start + i] = static_cast<float>(0.8 * std::exp(-static_cast<double>(i) / 16.0)
                * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / RATE));
    return out;
}

std::vector<float> stereo(std::vector<float> const& left, std::vector<float> const& right)
{
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

// Notes of a C major triad plus a scale-wise melody, with a soft attack on
// every beat so there is both a key and a tempo to find.
std::vector<float> song(std::size_t length, double bpm)
{
    double const notes[] = { 261.63, 329.63, 392.00 };
    double const melody[] = { 523.25, 587.33, 659.26, 698.46, 783.99, 880.00, 987.77 };
    std::size_t const beat = static_cast<std::size_t>(RATE * 60 / bpm);
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        double const t = static_cast<double>(i) / RATE;
        double const since_beat = static_cast<double>(i % beat) / RATE;
        double const envelope = std::exp(-since_beat * 6);
        double v = 0;
        for (double f : notes)
            v += 0.15 * std::sin(2 * std::numbers::pi * f * t);
        v += 0.2 * envelope * std::sin(2 * std::numbers::pi * melody[(i / beat) % 7] * t);
        out[i] = static_cast<float>(v * (0.5 + 0.5 * envelope));
    }
    return out;
}

void expect_same(Analysis const& a, Analysis const& b)
{
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_EQ(a.bpm_confidence, b.bpm_confidence);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.key_confidence, b.key_confidence);
    EXPECT_EQ(a.beat_offset_seconds, b.beat_offset_seconds);
    EXPECT_TRUE(a.tempo_changes.empty());
    EXPECT_EQ(a.json(), b.json());
}

}

TEST(AudioAnalysis, ClickTrackAt120)
{
    auto const track = clicks(8 * RATE, RATE / 10, RATE / 2);
    for (unsigned channels : { 1u, 2u }) {
        SCOPED_TRACE(channels);
        auto const samples = channels == 1 ? track : stereo(track, track);
        Analysis const a = analysis::audio(samples, channels);
        ASSERT_TRUE(a.bpm);
        EXPECT_GE(*a.bpm, 119.5);
        EXPECT_LE(*a.bpm, 120.5);
        EXPECT_GT(a.bpm_confidence, 0.5);
        ASSERT_TRUE(a.beat_offset_seconds);
        EXPECT_NEAR(*a.beat_offset_seconds, 0.1, 0.02);
        expect_same(a, analysis::reference::audio(samples, channels));
    }
}

TEST(AudioAnalysis, OtherTempiStayInRange)
{
    // 240 and 45 BPM lie outside the search range: the octave choice folds
    // them to 120 and 90 rather than leaving the range.
    for (double bpm : { 45.0, 75.0, 150.0, 240.0 }) {
        SCOPED_TRACE(bpm);
        auto const track = clicks(10 * RATE, 0, static_cast<std::size_t>(RATE * 60 / bpm));
        Analysis const a = analysis::audio(track, 1);
        if (a.bpm) {
            EXPECT_GE(*a.bpm, 60);
            EXPECT_LE(*a.bpm, 180);
        }
        expect_same(a, analysis::reference::audio(track, 1));
    }
}

TEST(AudioAnalysis, NeedsEightySixFrames)
{
    // 43520 samples make 85 frames, too few for a tempo; one more sample
    // makes 86, and the same steady clicks then give one.
    auto track = clicks(43521, 0, 5512);
    Analysis const tried = analysis::audio(track, 1);
    EXPECT_TRUE(tried.bpm);
    expect_same(tried, analysis::reference::audio(track, 1));

    track.pop_back();
    Analysis const none = analysis::audio(track, 1);
    EXPECT_FALSE(none.bpm);
    EXPECT_EQ(none.bpm_confidence, 0);
    EXPECT_FALSE(none.beat_offset_seconds);
}

TEST(AudioAnalysis, BeatOnTheFirstFrameIsAtZero)
{
    // The first click sits in the first frame: its phase is within half a
    // frame of zero, so the offset is exactly 0 rather than almost a beat.
    auto const track = clicks(8 * RATE, 0, RATE / 2);
    Analysis const a = analysis::audio(track, 1);
    ASSERT_TRUE(a.bpm);
    ASSERT_TRUE(a.beat_offset_seconds);
    EXPECT_EQ(*a.beat_offset_seconds, 0.0);
}

TEST(AudioAnalysis, SilenceAndNothing)
{
    struct Case {
        char const* name;
        std::vector<float> samples;
        unsigned channels;
    } const cases[] = {
        { "no samples", {}, 1 },
        { "no stereo samples", {}, 2 },
        { "one float of a stereo frame", { 0.5f }, 2 },
        { "digital silence", std::vector<float>(5 * RATE, 0.0f), 1 },
        { "stereo silence", std::vector<float>(10 * RATE, 0.0f), 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis const a = analysis::audio(c.samples, c.channels);
        EXPECT_EQ(a, Analysis {});
        EXPECT_EQ(a.json(), Analysis {}.json());
    }
}

TEST(AudioAnalysis, KeyOfAChord)
{
    auto const samples = song(6 * RATE, 100);
    Analysis const a = analysis::audio(samples, 1);
    ASSERT_TRUE(a.key);
    EXPECT_EQ(*a.key, "C major");
    EXPECT_GT(a.key_confidence, 0);
    EXPECT_LE(a.key_confidence, 1);
    expect_same(a, analysis::reference::audio(samples, 1));
}

TEST(AudioAnalysis, IrregularOnsetsGiveNoTempo)
{
    // Onsets at random times: no steady period, so the tempo is withheld
    // together with the offset.
    std::mt19937 random(7);
    std::vector<float> samples(12 * RATE, 0.0f);
    std::uniform_int_distribution<std::size_t> position(0, samples.size() - 64);
    for (int n = 0; n < 40; ++n) {
        std::size_t const start = position(random);
        for (std::size_t i = 0; i < 64; ++i)
            samples[start + i] += static_cast<float>(0.5 * std::exp(-static_cast<double>(i) / 16.0));
    }
    Analysis const a = analysis::audio(samples, 1);
    EXPECT_FALSE(a.bpm);
    EXPECT_EQ(a.bpm_confidence, 0);
    EXPECT_FALSE(a.beat_offset_seconds);
    expect_same(a, analysis::reference::audio(samples, 1));
}

TEST(AudioAnalysis, SameAsReferenceOnVariedSignals)
{
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> white(9 * RATE);
    for (float& v : white)
        v = noise(random);
    auto left = song(7 * RATE + 333, 128);
    auto right = clicks(7 * RATE + 333, 4000, 9000);
    auto mixed = stereo(left, right);
    mixed.push_back(0.9f); // half a stereo frame at the end: ignored
    struct Case {
        char const* name;
        std::vector<float> samples;
        unsigned channels;
    } const cases[] = {
        { "white noise", white, 1 },
        { "song", song(9 * RATE, 93), 1 },
        { "stereo mix with a trailing float", mixed, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(analysis::audio(c.samples, c.channels), analysis::reference::audio(c.samples, c.channels));
    }
}

TEST(AudioAnalysis, LongSoundsMatchTheReference)
{
    // Long enough that the frames are shared out between threads; the
    // lengths put the range boundaries mid-frame and leave a partial last hop.
    auto const long_song = song(25 * RATE + 77, 104);
    auto mixed = stereo(song(13 * RATE + 511, 131), clicks(13 * RATE + 511, 300, 10000));
    struct Case {
        char const* name;
        std::vector<float> const& samples;
        unsigned channels;
    } const cases[] = {
        { "mono song", long_song, 1 },
        { "stereo song and clicks", mixed, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(analysis::audio(c.samples, c.channels), analysis::reference::audio(c.samples, c.channels));
    }
}

TEST(AudioAnalysis, WaveReadsItsDataChunk)
{
    auto const samples = stereo(song(4 * RATE, 110), clicks(4 * RATE, 100, RATE / 2));
    auto const wave = pcm::Wave::from_floats(samples, RATE, 2);
    expect_same(analysis::audio(wave), analysis::audio(samples, 2));
    auto const mono = pcm::Wave::from_floats(clicks(8 * RATE, RATE / 10, RATE / 2), RATE, 1);
    Analysis const a = analysis::audio(mono);
    ASSERT_TRUE(a.bpm);
    EXPECT_NEAR(*a.bpm, 120, 0.5);
}
