// The precise method's view of a sound and its decisions (internal to the
// analysis; the tuning tool and the tests also reach it).
#pragma once

#include "analysis/analysis.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kluva::analysis::detail {

// A strict local maximum of a frame's magnitude spectrum: its note number on
// the MIDI scale with the fraction left in (69 = 440 Hz), and its magnitude.
struct SpectralPeak {
    double note;
    double magnitude;
};

// What the shared front end leaves for the precise method.
struct Features {
    std::vector<double> envelope;        // onset envelope, one value per frame
    std::vector<SpectralPeak> peaks;     // every frame's peaks, frame after frame
    std::vector<std::size_t> frame_end;  // frame f's peaks end at peaks[frame_end[f]]
};

// The front end of both methods, keeping every frame's peaks.
Features features(std::span<float const> interleaved, unsigned channels);

// Tempo, beat offset and key from the front end's output.
Analysis decide(Features features);

// What both methods measure tempo from: the onset envelope, rectified around
// its mean in place, and its autocorrelation at lags [0, lags) normalised by
// its energy. Nothing for an envelope too short or too quiet to hold a pulse.
struct Pulse {
    double mean { 0 };
    std::vector<double> autocorrelation;
};
std::optional<Pulse> pulse(std::vector<double>& envelope, std::size_t lags);

// Where a sound's partials sit against equal temperament at A = 440 Hz: the
// offset in semitones (−0.5..0.5) and how closely they agree on it (0..1).
struct Tuning {
    double offset { 0 };
    double agreement { 0 };
};
Tuning tuning(std::vector<SpectralPeak> const& peaks);

// The offset of the first beat of a tempo over a rectified onset envelope
// whose mean before rectification was `mean`; nothing when the phase is weak.
std::optional<double> beat_offset(std::span<double const> rectified, double mean, double bpm);

}
