#include "analysis/analysis.h"
#include "analysis/precise.h"
#include "audio/audio.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using namespace kluva;
using analysis::Analysis;
using analysis::Method;

namespace {

constexpr double RATE = 22050;

// A decaying sine burst of `length` samples at `seconds`.
void burst(std::vector<float>& out, double seconds, double amplitude, double frequency, int length = 64)
{
    auto const start = static_cast<std::size_t>(seconds * RATE);
    for (int i = 0; i < length && start + i < out.size(); ++i)
        out[start + i] += static_cast<float>(amplitude * std::exp(-4.0 * i / length) * std::sin(2 * std::numbers::pi * frequency * i / RATE));
}

// A 1 kHz click on every beat from 0.1 s on; with `sixteenths`, three
// softer 5 kHz ticks between the clicks.
std::vector<float> clicks(double bpm, bool sixteenths, double seconds = 12)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * RATE));
    double const beat = 60 / bpm;
    for (double t = 0.1; t < seconds; t += beat) {
        burst(out, t, 0.8, 1000);
        if (sixteenths)
            for (int k = 1; k < 4; ++k)
                burst(out, t + k * beat / 4, 0.25, 5000);
    }
    return out;
}

double hz(int note) { return 440 * std::exp2((note - 69) / 12.0); }

// Chords of a sawtooth-like tone (six harmonics falling as 1/n), the first
// note of each chord louder as a bass, two beats per chord at 100 BPM, each
// beat struck and decaying. `cents` detunes the whole band.
std::vector<float> progression(std::vector<std::vector<int>> const& chords, double cents = 0, double seconds = 12)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * RATE));
    double const beat = 0.6;
    double const tuning = std::exp2(cents / 1200);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double const t = static_cast<double>(i) / RATE;
        auto const b = static_cast<std::size_t>(t / beat);
        double const decay = std::exp(-(t - static_cast<double>(b) * beat) * 3);
        auto const& chord = chords[(b / 2) % chords.size()];
        double v = 0;
        for (std::size_t j = 0; j < chord.size(); ++j)
            for (int h = 1; h <= 6; ++h)
                v += (j == 0 ? 0.5 : 0.25) * decay / h * std::sin(2 * std::numbers::pi * hz(chord[j]) * tuning * h * t);
        out[i] = static_cast<float>(0.15 * v);
    }
    return out;
}

// Tonic and dominant in turn: the dominant's harmonics pull a plain profile
// match a fifth up.
std::vector<std::vector<int>> const D_MAJOR_I_V { { 50, 62, 66, 69 }, { 57, 61, 64, 69 } };
std::vector<std::vector<int>> const A_MINOR_I_V { { 45, 57, 60, 64 }, { 52, 56, 59, 64 } };
std::vector<std::vector<int>> const E_MINOR_I_IV_V_I { { 52, 64, 67, 71 }, { 57, 64, 69, 72 }, { 59, 63, 66, 71 }, { 52, 64, 67, 71 } };

bool within(std::optional<double> bpm, double truth, double share) { return bpm && std::abs(*bpm - truth) <= share * truth; }

}

TEST(AnalysisMethod, Names)
{
    EXPECT_EQ(analysis::method("standard").value(), Method::Standard);
    EXPECT_EQ(analysis::method("precise").value(), Method::Precise);
    for (char const* wrong : { "", "Precise", "fast", "precise ", "standard,precise" }) {
        SCOPED_TRACE(wrong);
        auto const m = analysis::method(wrong);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text(), "Analysis must be standard or precise");
    }
}

TEST(PreciseAnalysis, StandardStaysTheReference)
{
    // The precise method shares the frame loop; the standard figures must
    // not move by a bit, whichever way the method is asked for.
    auto const song = progression(D_MAJOR_I_V);
    auto const busy = clicks(140, true);
    for (auto const* samples : { &song, &busy }) {
        Analysis const reference = analysis::reference::audio(*samples, 1);
        EXPECT_EQ(analysis::audio(*samples, 1, Method::Standard).json(), reference.json());
        EXPECT_EQ(analysis::audio(*samples, 1).json(), reference.json());
    }
}

TEST(PreciseAnalysis, ClickTracks)
{
    for (double bpm : { 90.0, 120.0, 140.0, 174.0 }) {
        SCOPED_TRACE(bpm);
        auto const track = clicks(bpm, false);
        Analysis const a = analysis::audio(track, 1, Method::Precise);
        EXPECT_TRUE(within(a.bpm, bpm, 0.005)) << a.json();
        EXPECT_GT(a.bpm_confidence, 0.5);
        ASSERT_TRUE(a.beat_offset_seconds);
        EXPECT_NEAR(*a.beat_offset_seconds, 0.1, 0.02);
        // One pitch class (the click's) is not a key.
        EXPECT_FALSE(a.key);
        EXPECT_EQ(a.key_confidence, 0);
    }
}

// A kick, a snare and closed hats: broadband noise bursts with a low thump.
std::vector<float> drums(double bpm, double seconds = 12)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * RATE));
    std::uint32_t seed = 11;
    auto const noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 8388608.0 - 1;
    };
    double const beat = 60 / bpm;
    int n = 0;
    for (double t = 0.05; t < seconds; t += beat / 2, ++n) {
        auto const start = static_cast<std::size_t>(t * RATE);
        bool const kick = n % 4 == 0, snare = n % 4 == 2;
        std::size_t const length = kick || snare ? 4000 : 1200;
        for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
            double const u = static_cast<double>(i) / RATE;
            double v = (snare ? 0.5 : 0.15) * noise() * std::exp(-u * (snare ? 25 : 60));
            if (kick)
                v += 0.8 * std::sin(2 * std::numbers::pi * (50 + 80 * std::exp(-u * 30)) * u) * std::exp(-u * 12);
            out[start + i] += static_cast<float>(v);
        }
    }
    return out;
}

TEST(PreciseAnalysis, DrumsAndNoiseHaveNoKey)
{
    std::vector<float> hiss(10 * 22050);
    std::uint32_t seed = 3;
    for (auto& v : hiss) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(0.3 * (static_cast<double>(seed >> 8) / 8388608.0 - 1));
    }
    auto const beat = drums(100);
    for (auto const* samples : std::array<std::vector<float> const*, 2> { &hiss, &beat }) {
        Analysis const a = analysis::audio(*samples, 1, Method::Precise);
        EXPECT_FALSE(a.key) << a.json();
        EXPECT_EQ(a.key_confidence, 0);
        ASSERT_TRUE(a.key_alternatives);
        EXPECT_TRUE(a.key_alternatives->empty());
    }
}

TEST(PreciseAnalysis, AlternativesAreOtherReadingsInOrder)
{
    for (double bpm : { 87.0, 120.0, 174.0 }) {
        SCOPED_TRACE(bpm);
        Analysis const a = analysis::audio(drums(bpm), 1, Method::Precise);
        ASSERT_TRUE(a.bpm);
        ASSERT_TRUE(a.tempo_alternatives);
        auto const& alternatives = *a.tempo_alternatives;
        ASSERT_FALSE(alternatives.empty());
        EXPECT_LE(alternatives.size(), 3u);
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            double const ratio = alternatives[i].bpm / *a.bpm;
            double const expected = alternatives[i].relation == analysis::Relation::Double ? 2
                : alternatives[i].relation == analysis::Relation::Half                   ? 0.5
                : alternatives[i].relation == analysis::Relation::ThreeHalves            ? 1.5
                                                                                         : 2.0 / 3;
            EXPECT_NEAR(ratio, expected, 1e-9);
            EXPECT_LE(alternatives[i].confidence, a.bpm_confidence);
            if (i > 0)
                EXPECT_GE(alternatives[i - 1].confidence, alternatives[i].confidence);
        }
        // The octave the evidence weighed comes first: 87 or 174 here.
        EXPECT_TRUE(alternatives[0].relation == analysis::Relation::Double || alternatives[0].relation == analysis::Relation::Half) << a.json();
    }
    // The standard method has none of these members.
    Analysis const standard = analysis::audio(drums(120), 1, Method::Standard);
    EXPECT_FALSE(standard.tempo_alternatives);
    EXPECT_FALSE(standard.key_alternatives);
}

TEST(PreciseAnalysis, OctavesOfSlowAndFastBeats)
{
    // Slow pieces keep their pulse; fast drum-and-bass style beats (eighth
    // hats, kick and snare two-step) keep theirs.
    for (double bpm : { 64.0, 70.0, 80.0 }) {
        SCOPED_TRACE(bpm);
        auto const track = clicks(bpm, false, 16);
        Analysis const b = analysis::audio(track, 1, Method::Precise);
        EXPECT_TRUE(within(b.bpm, bpm, 0.01)) << b.json();
    }
    for (double bpm : { 174.0, 180.0, 200.0 }) {
        SCOPED_TRACE(bpm);
        Analysis const a = analysis::audio(drums(bpm, 16), 1, Method::Precise);
        EXPECT_TRUE(within(a.bpm, bpm, 0.01)) << a.json();
    }
}

TEST(PreciseAnalysis, BeatUnderSixteenths)
{
    // Soft ticks between the beats lead the standard method to 112 BPM.
    auto const track = clicks(140, true);
    EXPECT_FALSE(within(analysis::audio(track, 1).bpm, 140, 0.04));
    Analysis const a = analysis::audio(track, 1, Method::Precise);
    EXPECT_TRUE(within(a.bpm, 140, 0.005)) << a.json();
}

TEST(PreciseAnalysis, KeysOfChordProgressions)
{
    struct Case {
        char const* name;
        std::vector<std::vector<int>> const& chords;
        char const* key;
        std::optional<std::string> standard;
        bool detuned;
    } const cases[] = {
        { "D major, I V", D_MAJOR_I_V, "D major", "A major", true },
        { "A minor, i V", A_MINOR_I_V, "A minor", "E major", false },
        { "E minor, i iv V i", E_MINOR_I_IV_V_I, "E minor", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const samples = progression(c.chords);
        EXPECT_EQ(analysis::audio(samples, 1).key, c.standard);
        Analysis const a = analysis::audio(samples, 1, Method::Precise);
        EXPECT_EQ(a.key, c.key);
        EXPECT_GT(a.key_confidence, 0);
        EXPECT_LE(a.key_confidence, 1);
        EXPECT_TRUE(within(a.bpm, 100, 0.01)) << a.json();
        // A band tuned almost a quarter tone off A = 440 Hz keeps its key.
        for (double cents : { -45.0, 45.0 }) {
            if (!c.detuned)
                break;
            SCOPED_TRACE(cents);
            EXPECT_EQ(analysis::audio(progression(c.chords, cents), 1, Method::Precise).key, c.key);
        }
    }
}

TEST(PreciseAnalysis, NothingToMeasure)
{
    struct Case {
        char const* name;
        std::vector<float> samples;
        unsigned channels;
    };
    auto const track = clicks(120, false);
    Case const cases[] = {
        { "no samples", {}, 1 },
        { "one float of a stereo frame", { 0.5f }, 2 },
        { "digital silence", std::vector<float>(5 * 22050, 0.0f), 1 },
        { "stereo silence", std::vector<float>(4 * 22050, 0.0f), 2 },
        { "85 frames of clicks", std::vector<float>(track.begin(), track.begin() + 43520), 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis const a = analysis::audio(c.samples, c.channels, Method::Precise);
        EXPECT_FALSE(a.bpm);
        EXPECT_EQ(a.bpm_confidence, 0);
        EXPECT_FALSE(a.beat_offset_seconds);
        if (c.samples.size() != 43520) {
            // Nothing measured, and no alternative to it.
            EXPECT_EQ(a.json(), Analysis {}.json().substr(0, Analysis {}.json().size() - 1) + ",\"tempo_alternatives\":[],\"key_alternatives\":[]}");
        }
    }
}

TEST(PreciseAnalysis, FramesSharedOutBetweenThreadsStayInOrder)
{
    // A long sound is cut into ranges of frames analysed side by side; the
    // peaks collected per range must line up with their frames. A prefix
    // short enough for one range gives the same early frames.
    auto long_sound = progression(E_MINOR_I_IV_V_I, 0, 30);
    auto const ticks = clicks(131, true, 30);
    for (std::size_t i = 0; i < long_sound.size(); ++i)
        long_sound[i] += ticks[i];
    auto const whole = analysis::detail::features(long_sound, 1);
    std::size_t const frames = (long_sound.size() + 511) / 512;
    ASSERT_EQ(whole.frame_end.size(), frames);
    ASSERT_EQ(whole.envelope.size(), frames);
    EXPECT_EQ(whole.frame_end.back(), whole.peaks.size());

    // Frame g of a piece cut at frame `first` is frame first + g of the
    // whole once its window and its predecessor's lie inside the piece (g >= 4).
    auto const same_frames = [&](std::size_t first, std::size_t count) {
        std::size_t const end = std::min(long_sound.size(), (first + count) * 512);
        std::vector<float> const piece(long_sound.begin() + static_cast<std::ptrdiff_t>(first * 512), long_sound.begin() + static_cast<std::ptrdiff_t>(end));
        auto const part = analysis::detail::features(piece, 1);
        std::size_t const start = first == 0 ? 0 : 4;
        for (std::size_t g = start; g + 4 < part.frame_end.size(); ++g) {
            std::size_t const f = first + g;
            std::size_t const whole_begin = f == 0 ? 0 : whole.frame_end[f - 1];
            std::size_t const part_begin = g == 0 ? 0 : part.frame_end[g - 1];
            ASSERT_EQ(whole.frame_end[f] - whole_begin, part.frame_end[g] - part_begin) << f;
            EXPECT_EQ(whole.envelope[f], part.envelope[g]) << f;
            for (std::size_t i = 0; i < part.frame_end[g] - part_begin; ++i) {
                EXPECT_EQ(whole.peaks[whole_begin + i].note, part.peaks[part_begin + i].note);
                EXPECT_EQ(whole.peaks[whole_begin + i].magnitude, part.peaks[part_begin + i].magnitude);
            }
        }
    };
    same_frames(0, 200);
    same_frames(frames / 2 - 100, 200);
    same_frames(frames - 200, 200);

    EXPECT_EQ(analysis::audio(pcm::Wave::from_floats(long_sound, 22050, 1), Method::Precise), analysis::audio(long_sound, 1, Method::Precise));
}
