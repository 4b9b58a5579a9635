// The frame pipeline that the whole-signal analysis and the stream share
// (internal to the analysis): a 2048-point FFT of each Hann-windowed frame,
// one frame every 512 samples at 22050 Hz; what each frame adds (its onset
// strength and pitch-class shares); and the decisions taken from the sums.
#pragma once

#include "analysis/analysis.h"
#include "analysis/precise.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kluva::analysis::detail {

constexpr std::size_t N = 2048;      // frame length and FFT size
constexpr std::size_t HALF = N / 2;  // bins 0..1023 are the ones used
constexpr std::size_t HOP = 512;
// The natural-order stages build DFTs of this length, one per class of
// samples modulo CLASSES; the in-place stages take it from there.
constexpr std::size_t SPAN = 32;
constexpr std::size_t CLASSES = N / SPAN;

// Everything one call needs, allocated once before the frame loop.
struct Work {
    double window[N];
    // Twiddles of the stage with half-span h at [h − 1, 2h − 1): the entries
    // e^(−2πi·m/N) that stage uses, in the order it uses them.
    double twiddle_re[N - 1];
    double twiddle_im[N - 1];
    // Class r's place in the bit-reversed order of the in-place stages.
    std::uint8_t reversed_class[CLASSES];
    double frame[N];
    double re[N];
    double im[N];
    // The other buffer of the natural-order stages.
    double other_re[N];
    double other_im[N];
    double magnitude[HALF + 1];
    double level[HALF];
    double previous_log[HALF];
};

// The window, the twiddles and the class order; clears the frame and the
// previous frame's levels.
void build_tables(Work& w);

// Transform of `frame` (N samples), then the magnitudes of bins 1..1023 in
// w.magnitude and their log1p levels in w.level.
void spectrum(Work& w, double const* frame);

// What one frame adds: its onset strength, and its pitch-class shares when
// the frame is loud enough to count for the key.
struct FrameResult {
    double onset { 0 };
    bool counted { false };
    std::array<double, 12> share {};
    // With peaks collected: how many the frame's range holds after this frame.
    std::size_t peaks_end { 0 };
};

// The figures of the N samples at `frame`, whose levels become the ones the
// next frame is compared with.
void measure_frame(Work& w, double const* frame, FrameResult& result, std::vector<SpectralPeak>* peaks);

// The sums over the frames, taken in frame order.
void gather(std::span<FrameResult const> frames, std::vector<double>& envelope, std::array<double, 12>& key_sum);

// Key from the summed shares, tempo and beat offset from the envelope (which
// is rectified in place).
Analysis conclude(std::vector<double>& envelope, std::array<double, 12> const& key_sum);

// The standard method's tempo, its confidence and the beat offset, set in
// `result` when the pulse is clear enough; the envelope is rectified in place.
void measure_tempo(std::vector<double>& envelope, Analysis& result);

}
