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

// The knobs of the precise method, with the values chosen on the development
// set (see bench/analysis-accuracy).
struct Tuning {
    // Tempo: comb over beat multiples under a log-Gaussian prior.
    double prior_centre { 120 };
    double prior_width { 1 };     // in natural-log units of the tempo
    int comb_multiples { 8 };
    double octave_centre { 120 }; // the octave choice's own prior
    double octave_width { 0.65 };
    double triple_penalty { 0 };  // weight of ⅔ and 3⁄2 of the comb's tempo (0: not tried)
    // Key.
    bool tune { true };           // follow the sound's own tuning
    double bass_top { 55 };       // highest note counted as bass
    double bass_weight { 0 };     // weight of the bass correlation
    double power { 1 };           // peaks count with their magnitude to this power
    double note_top { 96 };       // highest note counted for the key
    double frame_weight { 0 };    // frames count with their total to this power
    double minor_b7 { 1.5 };      // the minor profile's subtonic
    int variant { 0 };
};

// The front end of both methods, keeping every frame's peaks.
Features features(std::span<float const> interleaved, unsigned channels);

// Tempo, beat offset and key from the front end's output.
Analysis decide(Features features, Tuning const& tuning = {});

// The offset of the first beat of a tempo over a rectified onset envelope
// whose mean before rectification was `mean`; nothing when the phase is weak.
std::optional<double> beat_offset(std::span<double const> rectified, double mean, double bpm);

}
