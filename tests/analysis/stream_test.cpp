// The analysis of a signal that arrives in pieces is exactly that of the
// whole signal at once, whatever the pieces, with either method.
#include "analysis/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kluva::analysis {
namespace {

// Clicks at 120 BPM over a chord, `seconds` long, at 22050 Hz.
std::vector<float> clicks(double seconds, unsigned channels)
{
    std::size_t const frames = static_cast<std::size_t>(seconds * 22050);
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / 22050;
        double click = std::fmod(t, 0.5) < 0.01 ? 0.5 * std::sin(2 * std::numbers::pi * 1000 * t) : 0.0;
        for (unsigned c = 0; c < channels; ++c)
            out.push_back(static_cast<float>(click + 0.1 * std::sin(2 * std::numbers::pi * (220 + 110 * c) * t)
                + 0.08 * std::sin(2 * std::numbers::pi * 329.63 * t)));
    }
    return out;
}

TEST(AnalysisStream, PiecesGiveTheWholeSignalsFigures)
{
    struct Case {
        double seconds;
        unsigned channels;
        std::size_t piece; // frames per push
    };
    // Thousands of frames, with pieces that never line
    // up with the hop; a sound too short for a tempo; nothing at all.
    for (auto const& [c, method] : { std::pair { Case { 60, 2, 1153 }, Method::Standard }, { Case { 31, 1, 4096 }, Method::Standard },
             { Case { 1, 2, 7 }, Method::Standard }, { Case { 0, 1, 100 }, Method::Standard }, { Case { 60, 2, 1153 }, Method::Precise },
             { Case { 31, 1, 333 }, Method::Precise }, { Case { 0, 2, 100 }, Method::Precise } }) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s, " + std::to_string(c.channels) + " channel(s), "
            + (method == Method::Precise ? "precise" : "standard"));
        auto signal = clicks(c.seconds, c.channels);
        Analysis whole = audio(std::span<float const>(signal), c.channels, method);
        Stream stream(c.channels, method);
        for (std::size_t at = 0; at < signal.size(); at += c.piece * c.channels)
            stream.push(std::span<float const>(signal).subspan(at, std::min(c.piece * c.channels, signal.size() - at)));
        Analysis pieces = stream.finish();
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(pieces.json(), whole.json());
        if (c.seconds >= 31) {
            EXPECT_TRUE(whole.bpm.has_value());
        }
    }
}

}
}
