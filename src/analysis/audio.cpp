// Tempo, beat offset and key of a decoded 22050 Hz sound.
//
// The arithmetic follows one fixed recipe (window, radix-2 FFT, onset
// envelope, pitch-class peaks, autocorrelation with a tempo prior), so the
// same sound gives the same figures on every machine. Speed comes only from
// how the work is laid out — tables built once per call, the first stages
// run on the frame in its natural order and the rest in place, stages fused
// in pairs, the first stage specialised for real input, unrolled stages with
// contiguous twiddles, vectorised magnitudes and log levels, no allocation in
// the frame loop — never from reordering the operations of any one value.
#include "analysis/analysis.h"

#include "analysis/log1p.h"
#include "analysis/precise.h"
#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>

namespace kluva::analysis {

namespace {

constexpr std::size_t N = 2048;      // frame length and FFT size
constexpr std::size_t HALF = N / 2;  // bins 0..1023 are the ones used
constexpr std::size_t HOP = 512;
// The natural-order stages build DFTs of this length, one per class of
// samples modulo CLASSES; the in-place stages take it from there.
constexpr std::size_t SPAN = 32;
constexpr std::size_t CLASSES = N / SPAN;
constexpr double FRAMES_PER_MINUTE = 2583.984375; // 60 × 22050 / 512
constexpr double FRAMES_PER_SECOND = 43.06640625; // 22050 / 512
constexpr double BIN_HZ_NUMERATOR = 22050;

constexpr std::size_t PEAK_FIRST_BIN = 6;
constexpr std::size_t PEAK_LAST_BIN = 195;
constexpr double PEAK_FLOOR = 0.000001;
constexpr int LOWEST_NOTE = 36;
constexpr int HIGHEST_NOTE = 96;
constexpr double KEY_FRAME_FLOOR = 0.01;

constexpr std::size_t MINIMUM_FRAMES = 86;
constexpr double ENERGY_FLOOR = 0.00000001;
constexpr std::size_t LAGS = 175;
constexpr int SLOWEST_BPM = 60;
constexpr int FASTEST_BPM = 180;
constexpr double CURVATURE_FLOOR = -0.000000001;
constexpr double CONFIDENCE_FLOOR = 0.08;
constexpr std::size_t PHASE_WINDOW = 516;
constexpr double WEAK_PHASE = 0.1;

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

void build_tables(Work& w)
{
    double table_sin[HALF];
    double table_cos[HALF];
    for (std::size_t m = 0; m < HALF; ++m) {
        double const angle = -2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(N);
        table_sin[m] = std::sin(angle);
        table_cos[m] = std::cos(angle);
    }
    for (std::size_t n = 0; n < N; ++n)
        w.window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(N));
    for (std::size_t h = 1; h < N; h *= 2) {
        std::size_t const stride = HALF / h;
        for (std::size_t j = 0; j < h; ++j) {
            w.twiddle_re[h - 1 + j] = table_cos[j * stride];
            w.twiddle_im[h - 1 + j] = table_sin[j * stride];
        }
    }
    constexpr int CLASS_BITS = std::countr_zero(CLASSES);
    for (std::size_t c = 0; c < CLASSES; ++c) {
        std::size_t r = 0;
        for (int b = 0; b < CLASS_BITS; ++b)
            r |= ((c >> b) & 1u) << (CLASS_BITS - 1 - b);
        w.reversed_class[c] = static_cast<std::uint8_t>(r);
    }
    std::memset(w.frame, 0, sizeof w.frame);
    std::memset(w.previous_log, 0, sizeof w.previous_log);
}

// The stages are unrolled per length, so the compiler knows both the trip
// counts and that the halves never overlap. Always inlined, so every copy of
// spectrum() below gets its own build of the butterflies for its
// instruction set.
#define KLUVA_INLINE [[gnu::always_inline]] inline

// One butterfly: (a, b) with twiddle w becomes (a + w·b, a − w·b), in the
// one order of operations every stage uses.
struct Butterfly {
    double sum_r, sum_i, difference_r, difference_i;
};

KLUVA_INLINE Butterfly butterfly(double ar, double ai, double br, double bi, double wr, double wi)
{
    double const tr = br * wr - bi * wi;
    double const ti = br * wi + bi * wr;
    return { ar + tr, ai + ti, ar - tr, ai - ti };
}

// The in-place stages of half-spans H and 2H in one pass: each group of four
// values goes through both butterflies of the first stage and both of the
// second in registers, with the very operations of two separate passes, at
// half the memory traffic. `last` keeps only the lower half of the second
// stage's outputs (bins 0..1023), the only ones read afterwards.
template<std::size_t H, bool last = false>
KLUVA_INLINE void stage_pair(Work& w)
{
    double* __restrict re = w.re;
    double* __restrict im = w.im;
    double const* __restrict w1r = w.twiddle_re + H - 1;
    double const* __restrict w1i = w.twiddle_im + H - 1;
    double const* __restrict w2r = w.twiddle_re + 2 * H - 1;
    double const* __restrict w2i = w.twiddle_im + 2 * H - 1;
    for (std::size_t start = 0; start < N; start += 4 * H) {
        double* __restrict r0 = re + start;
        double* __restrict i0 = im + start;
        double* __restrict r1 = re + start + H;
        double* __restrict i1 = im + start + H;
        double* __restrict r2 = re + start + 2 * H;
        double* __restrict i2 = im + start + 2 * H;
        double* __restrict r3 = re + start + 3 * H;
        double* __restrict i3 = im + start + 3 * H;
        for (std::size_t j = 0; j < H; ++j) {
            Butterfly const low = butterfly(r0[j], i0[j], r1[j], i1[j], w1r[j], w1i[j]);
            Butterfly const high = butterfly(r2[j], i2[j], r3[j], i3[j], w1r[j], w1i[j]);
            Butterfly const even = butterfly(low.sum_r, low.sum_i, high.sum_r, high.sum_i, w2r[j], w2i[j]);
            Butterfly const odd = butterfly(low.difference_r, low.difference_i, high.difference_r, high.difference_i, w2r[j + H], w2i[j + H]);
            r0[j] = even.sum_r;
            i0[j] = even.sum_i;
            r1[j] = odd.sum_r;
            i1[j] = odd.sum_i;
            if constexpr (!last) {
                r2[j] = even.difference_r;
                i2[j] = even.difference_i;
                r3[j] = odd.difference_r;
                i3[j] = odd.difference_i;
            }
        }
    }
}

// The stages that build DFTs of length 2L from those of length L, with the
// DFT of class r (the samples n ≡ r modulo M = N/L) at index k·M + r: the
// two halves a stage combines (classes r and r + M/2) and the two it makes
// are runs of M/2 values side by side, so every inner loop is long and
// contiguous however short the DFTs still are. Each value is the butterfly
// the in-place form computes, from the same two values and twiddle.
template<std::size_t L>
KLUVA_INLINE void natural_stage(double const* __restrict xr, double const* __restrict xi, double* __restrict yr,
    double* __restrict yi, double const* __restrict twiddle_re, double const* __restrict twiddle_im)
{
    constexpr std::size_t M = N / L;
    constexpr std::size_t Q = M / 2;
    for (std::size_t k = 0; k < L; ++k) {
        double const wr = twiddle_re[L - 1 + k];
        double const wi = twiddle_im[L - 1 + k];
        double const* __restrict ar = xr + k * M;
        double const* __restrict ai = xi + k * M;
        double const* __restrict br = xr + k * M + Q;
        double const* __restrict bi = xi + k * M + Q;
        double* __restrict lower_r = yr + k * Q;
        double* __restrict lower_i = yi + k * Q;
        double* __restrict upper_r = yr + (k + L) * Q;
        double* __restrict upper_i = yi + (k + L) * Q;
        for (std::size_t r = 0; r < Q; ++r) {
            Butterfly const out = butterfly(ar[r], ai[r], br[r], bi[r], wr, wi);
            upper_r[r] = out.difference_r;
            upper_i[r] = out.difference_i;
            lower_r[r] = out.sum_r;
            lower_i[r] = out.sum_i;
        }
    }
}

// The natural-order stages L → 2L → 4L in one pass, likewise: classes r,
// r + M/4, r + M/2 and r + 3M/4 at bin k make the new classes' bins k,
// k + L, k + 2L and k + 3L.
template<std::size_t L>
KLUVA_INLINE void natural_pair(double const* __restrict xr, double const* __restrict xi, double* __restrict yr,
    double* __restrict yi, double const* __restrict twiddle_re, double const* __restrict twiddle_im)
{
    constexpr std::size_t M = N / L;
    constexpr std::size_t Q = M / 4;
    for (std::size_t k = 0; k < L; ++k) {
        double const w1r = twiddle_re[L - 1 + k];
        double const w1i = twiddle_im[L - 1 + k];
        double const w2r = twiddle_re[2 * L - 1 + k];
        double const w2i = twiddle_im[2 * L - 1 + k];
        double const w3r = twiddle_re[2 * L - 1 + k + L];
        double const w3i = twiddle_im[2 * L - 1 + k + L];
        double const* __restrict ar = xr + k * M;
        double const* __restrict ai = xi + k * M;
        double const* __restrict br = xr + k * M + Q;
        double const* __restrict bi = xi + k * M + Q;
        double const* __restrict cr = xr + k * M + 2 * Q;
        double const* __restrict ci = xi + k * M + 2 * Q;
        double const* __restrict dr = xr + k * M + 3 * Q;
        double const* __restrict di = xi + k * M + 3 * Q;
        double* __restrict o0r = yr + k * Q;
        double* __restrict o0i = yi + k * Q;
        double* __restrict o1r = yr + (k + L) * Q;
        double* __restrict o1i = yi + (k + L) * Q;
        double* __restrict o2r = yr + (k + 2 * L) * Q;
        double* __restrict o2i = yi + (k + 2 * L) * Q;
        double* __restrict o3r = yr + (k + 3 * L) * Q;
        double* __restrict o3i = yi + (k + 3 * L) * Q;
        for (std::size_t r = 0; r < Q; ++r) {
            // First stage: classes (r, r + M/2) and (r + M/4, r + 3M/4).
            Butterfly const first = butterfly(ar[r], ai[r], cr[r], ci[r], w1r, w1i);
            Butterfly const second = butterfly(br[r], bi[r], dr[r], di[r], w1r, w1i);
            // Second stage: at bin k and at bin k + L.
            Butterfly const at_k = butterfly(first.sum_r, first.sum_i, second.sum_r, second.sum_i, w2r, w2i);
            Butterfly const at_k_l = butterfly(first.difference_r, first.difference_i, second.difference_r, second.difference_i, w3r, w3i);
            o0r[r] = at_k.sum_r;
            o0i[r] = at_k.sum_i;
            o2r[r] = at_k.difference_r;
            o2i[r] = at_k.difference_i;
            o1r[r] = at_k_l.sum_r;
            o1i[r] = at_k_l.sum_i;
            o3r[r] = at_k_l.difference_r;
            o3i[r] = at_k_l.difference_i;
        }
    }
}

using Lanes = double __attribute__((vector_size(32)));

// Through a reference: a vector of four doubles returned by value would be
// passed differently with and without AVX.
KLUVA_INLINE void load(Lanes& v, double const* p) { std::memcpy(&v, p, sizeof v); }

// Rows of a 4×4 block become its columns.
KLUVA_INLINE void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d)
{
    Lanes const ab_even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    Lanes const ab_odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    Lanes const cd_even = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    Lanes const cd_odd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(ab_even, cd_even, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab_odd, cd_odd, 0, 1, 4, 5);
    c = __builtin_shufflevector(ab_even, cd_even, 2, 3, 6, 7);
    d = __builtin_shufflevector(ab_odd, cd_odd, 2, 3, 6, 7);
}

// The last natural-order stage (DFTs of length SPAN from those of SPAN/2)
// writes class r's DFT where the in-place stages keep it: at
// reversed_class[r]·SPAN. Four classes go at a time, the same butterflies
// lane by lane, and 4×4 blocks turn from runs of classes into runs of bins.
KLUVA_INLINE void regroup_stage(Work& w, double const* __restrict xr, double const* __restrict xi)
{
    constexpr std::size_t L = SPAN / 2;
    constexpr std::size_t M = N / L;
    constexpr std::size_t Q = M / 2;
    static_assert(Q == CLASSES && L % 4 == 0 && Q % 4 == 0);
    double* __restrict yr = w.re;
    double* __restrict yi = w.im;
    for (std::size_t r0 = 0; r0 < Q; r0 += 4) {
        for (std::size_t k0 = 0; k0 < L; k0 += 4) {
            Lanes lower_r[4], lower_i[4], upper_r[4], upper_i[4];
            for (std::size_t j = 0; j < 4; ++j) {
                std::size_t const k = k0 + j;
                double const wr = w.twiddle_re[L - 1 + k];
                double const wi = w.twiddle_im[L - 1 + k];
                Lanes ar, ai, br, bi;
                load(ar, xr + k * M + r0);
                load(ai, xi + k * M + r0);
                load(br, xr + k * M + Q + r0);
                load(bi, xi + k * M + Q + r0);
                Lanes const tr = br * wr - bi * wi;
                Lanes const ti = br * wi + bi * wr;
                upper_r[j] = ar - tr;
                upper_i[j] = ai - ti;
                lower_r[j] = ar + tr;
                lower_i[j] = ai + ti;
            }
            transpose(lower_r[0], lower_r[1], lower_r[2], lower_r[3]);
            transpose(lower_i[0], lower_i[1], lower_i[2], lower_i[3]);
            transpose(upper_r[0], upper_r[1], upper_r[2], upper_r[3]);
            transpose(upper_i[0], upper_i[1], upper_i[2], upper_i[3]);
            for (std::size_t j = 0; j < 4; ++j) {
                std::size_t const base = std::size_t { w.reversed_class[r0 + j] } * SPAN + k0;
                std::memcpy(yr + base, &lower_r[j], sizeof(Lanes));
                std::memcpy(yi + base, &lower_i[j], sizeof(Lanes));
                std::memcpy(yr + base + L, &upper_r[j], sizeof(Lanes));
                std::memcpy(yi + base + L, &upper_i[j], sizeof(Lanes));
            }
        }
    }
}

// Windowed frame → spectrum in re/im (bins 0..1023 valid).
KLUVA_INLINE void transform(Work& w, double const* __restrict frame)
{
    double* __restrict re = w.other_re;
    double* __restrict im = w.other_im;
    // First stage: the twiddle is 1 and every imaginary part is zero, so the
    // butterfly reduces to a sum and a difference of the windowed samples
    // (the general form gives the same values; at most the sign of a zero
    // differs).
    for (std::size_t r = 0; r < HALF; ++r) {
        double const a = frame[r] * w.window[r];
        double const b = frame[r + HALF] * w.window[r + HALF];
        re[r] = a + b;
        re[r + HALF] = a - b;
        im[r] = 0;
        im[r + HALF] = 0;
    }
    static_assert(SPAN == 32);
    natural_pair<2>(w.other_re, w.other_im, w.re, w.im, w.twiddle_re, w.twiddle_im);
    natural_stage<8>(w.re, w.im, w.other_re, w.other_im, w.twiddle_re, w.twiddle_im);
    regroup_stage(w, w.other_re, w.other_im);
    stage_pair<32>(w);
    stage_pair<128>(w);
    stage_pair<512, true>(w);
}

// Transform of the buffered frame, then the magnitudes of bins 1..1023 and
// their log1p levels. On x86-64 Linux a second copy for AVX2 machines is
// chosen at load time; wider vectors do the very same IEEE operations.
#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target_clones("avx512f", "avx2", "default")]]
#endif
void spectrum(Work& w, double const* frame)
{
    transform(w, frame);
    double* __restrict magnitude = w.magnitude;
    double* __restrict level = w.level;
    double const* __restrict re = w.re;
    double const* __restrict im = w.im;
    for (std::size_t k = 1; k < HALF; ++k)
        magnitude[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    for (std::size_t k = 1; k < HALF; ++k)
        level[k] = detail::log1p(magnitude[k]);
}

std::strong_ordering total(double a, double b) { return std::strong_order(a, b); }

class Tempo {
public:
    explicit Tempo(double const* autocorrelation) : a_(autocorrelation) {}

    // The prior-weighted autocorrelation at the beat period of `bpm` and
    // three of its multiples.
    double score(double bpm) const
    {
        double const period = FRAMES_PER_MINUTE / bpm;
        double const z = std::log(bpm / 120) / 0.65;
        double const prior = std::exp(-(z * z) / 2);
        return prior * (at(period) + 0.55 * at(2 * period) + 0.3 * at(3 * period) + 0.15 * at(4 * period));
    }

private:
    double at(double lag) const
    {
        double const whole = std::floor(lag);
        auto const i = static_cast<std::size_t>(whole);
        // Four beats at 60 BPM end near lag 172, so every tempo searched
        // stays inside the table; this only guards the table's end.
        if (i + 1 >= LAGS)
            return a_[LAGS - 1];
        return a_[i] + (lag - whole) * (a_[i + 1] - a_[i]);
    }

    double const* a_;
};

void measure_tempo(std::vector<double>& envelope, Analysis& result)
{
    auto const found = detail::pulse(envelope, LAGS);
    if (!found)
        return;
    double const mean = found->mean;
    Tempo const tempo(found->autocorrelation.data());
    double scores[FASTEST_BPM - SLOWEST_BPM + 1];
    int best = SLOWEST_BPM;
    for (int bpm = SLOWEST_BPM; bpm <= FASTEST_BPM; ++bpm) {
        scores[bpm - SLOWEST_BPM] = tempo.score(bpm);
        // Ties go to the faster tempo: a later candidate wins unless the best
        // so far is strictly greater.
        if (!(total(scores[best - SLOWEST_BPM], scores[bpm - SLOWEST_BPM]) > 0))
            best = bpm;
    }

    double const b0 = best;
    double const best_score = scores[best - SLOWEST_BPM];
    double choice = b0;
    double choice_score = best_score;
    auto inside = [](double bpm) { return bpm >= SLOWEST_BPM && bpm <= FASTEST_BPM; };
    if (inside(b0 / 2)) {
        double const s = tempo.score(b0 / 2);
        if (s > best_score) {
            choice = b0 / 2;
            choice_score = s;
        }
    }
    if (inside(2 * b0)) {
        double const s = tempo.score(2 * b0);
        if (s > choice_score)
            choice = 2 * b0;
    }
    if (choice >= SLOWEST_BPM + 1 && choice <= FASTEST_BPM - 1) {
        double const below = tempo.score(choice - 1);
        double const here = tempo.score(choice);
        double const above = tempo.score(choice + 1);
        double const curvature = below - 2 * here + above;
        if (curvature < CURVATURE_FLOOR)
            choice += std::clamp(0.5 * (below - above) / curvature, -1.0, 1.0);
    }

    double score_sum = 0;
    for (double s : scores)
        score_sum += s;
    double const mean_score = score_sum / (FASTEST_BPM - SLOWEST_BPM + 1);
    double const confidence = std::clamp(0.5 * (tempo.score(choice) - mean_score), 0.0, 1.0);
    if (confidence < CONFIDENCE_FLOOR)
        return;
    result.bpm = choice;
    result.bpm_confidence = confidence;

    result.beat_offset_seconds = detail::beat_offset(envelope, mean, choice);
}

}

namespace detail {

std::optional<Pulse> pulse(std::vector<double>& envelope, std::size_t lags)
{
    std::size_t const count = envelope.size();
    if (count < MINIMUM_FRAMES)
        return std::nullopt;
    double sum = 0;
    for (double e : envelope)
        sum += e;
    Pulse found;
    found.mean = sum / static_cast<double>(count);
    double energy = 0;
    for (double& e : envelope) {
        e = std::max(e - found.mean, 0.0);
        energy += e * e;
    }
    if (energy < ENERGY_FLOOR)
        return std::nullopt;
    found.autocorrelation.resize(lags);
    double const* r = envelope.data();
    for (std::size_t lag = 0; lag < lags; ++lag) {
        double s = 0;
        for (std::size_t i = 0; i + lag < count; ++i)
            s += r[i] * r[i + lag];
        found.autocorrelation[lag] = s / energy;
    }
    return found;
}

std::optional<double> beat_offset(std::span<double const> rectified, double mean, double bpm)
{
    double const period = FRAMES_PER_MINUTE / bpm;
    double const* r = rectified.data();
    std::size_t const count = rectified.size();
    std::size_t first = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (r[k] > mean) {
            first = k;
            break;
        }
    std::size_t const end = std::min(first + PHASE_WINDOW, count);
    double c = 0, s = 0, total_weight = 0;
    for (std::size_t j = first; j < end; ++j) {
        double const angle = 2 * std::numbers::pi * static_cast<double>(j) / period;
        c += r[j] * std::cos(angle);
        s += r[j] * std::sin(angle);
        total_weight += r[j];
    }
    if (std::sqrt(c * c + s * s) <= WEAK_PHASE * total_weight)
        return std::nullopt;
    double phase = std::atan2(s, c) / (2 * std::numbers::pi);
    // A phase within half a frame of zero is the start itself, not a beat
    // period later.
    if (period * std::abs(phase) < 0.5) {
        return 0.0;
    }
    phase = phase - std::trunc(phase);
    if (phase < 0)
        phase += 1;
    return period * phase / FRAMES_PER_SECOND;
}


}

namespace {

// What one frame adds: its onset strength, and its pitch-class shares when
// the frame is loud enough to count for the key.
struct FrameResult {
    double onset { 0 };
    bool counted { false };
    std::array<double, 12> share {};
    // With peaks collected: how many the frame's range holds after this frame.
    std::size_t peaks_end { 0 };
};

// Frames below this many per thread are not worth a thread of their own.
constexpr std::size_t FRAMES_PER_THREAD = 256;
constexpr unsigned MOST_THREADS = 4;

// The figures of the N samples at `frame`, whose levels become the ones the
// next frame is compared with.
void measure_frame(Work& w, double const* frame, FrameResult& result, std::vector<detail::SpectralPeak>* peaks)
{
    spectrum(w, frame);
    double const* magnitude = w.magnitude;
    double const* level = w.level;
    double onset = 0;
    for (std::size_t k = 1; k < HALF; ++k)
        onset += std::max(level[k] - w.previous_log[k], 0.0);
    std::memcpy(w.previous_log + 1, level + 1, (HALF - 1) * sizeof(double));
    result.onset = onset;

    std::array<double, 12> pitch {};
    for (std::size_t k = PEAK_FIRST_BIN; k <= PEAK_LAST_BIN; ++k) {
        double const g = magnitude[k];
        double const h = magnitude[k - 1];
        double const l = magnitude[k + 1];
        if (!(g >= PEAK_FLOOR && g > h && g > l))
            continue;
        double const d = 0.5 * (h - l) / (h - 2 * g + l);
        double const frequency = (static_cast<double>(k) + d) * BIN_HZ_NUMERATOR / static_cast<double>(N);
        double const exact = 12 * std::log2(frequency / 440) + 69;
        double const note = std::round(exact);
        if (note >= LOWEST_NOTE && note <= HIGHEST_NOTE)
            pitch[static_cast<std::size_t>(note) % 12] += g;
        if (peaks)
            peaks->push_back({ exact, g });
    }
    if (peaks)
        result.peaks_end = peaks->size();
    double frame_total = 0;
    for (double v : pitch)
        frame_total += v;
    if (frame_total > KEY_FRAME_FLOOR) {
        result.counted = true;
        for (std::size_t i = 0; i < 12; ++i)
            result.share[i] = pitch[i] / frame_total;
    }
}

// Frame f holds samples [(f + 1)·HOP − N, (f + 1)·HOP): zeros before the
// first sample, then HOP new samples per frame, zeros after the last one.
template<typename Sample>
void fill_frame(double* frame, std::size_t f, std::size_t samples, Sample const& sample)
{
    std::size_t const end = (f + 1) * HOP;
    for (std::size_t n = 0; n < N; ++n) {
        bool const inside = end + n >= N && end + n - N < samples;
        frame[n] = inside ? sample(end + n - N) : 0.0;
    }
}

// Frames [first, last) into `out`. Each frame's figures depend only on its
// own samples and on the levels of the frame before, which are worked out
// again at the start of a range, so ranges can run on separate threads and
// give exactly the figures of one pass.
// With `peaks` given, every frame's spectral peaks are also collected there
// (the precise analysis decides its key from them).
template<typename Sample>
void run_frames(std::size_t first, std::size_t last, std::size_t samples, Sample const& sample, FrameResult* out,
    std::vector<detail::SpectralPeak>* peaks = nullptr)
{
    auto work = std::make_unique<Work>();
    Work& w = *work;
    build_tables(w);
    if (first > 0) {
        fill_frame(w.frame, first - 1, samples, sample);
        spectrum(w, w.frame);
        std::memcpy(w.previous_log + 1, w.level + 1, (HALF - 1) * sizeof(double));
        fill_frame(w.frame, first, samples, sample);
    } else {
        fill_frame(w.frame, 0, samples, sample);
    }

    for (std::size_t f = first; f < last; ++f) {
        if (f != first) {
            std::size_t const position = f * HOP;
            std::memmove(w.frame, w.frame + HOP, (N - HOP) * sizeof(double));
            std::size_t const available = std::min(HOP, samples - position);
            double* incoming = w.frame + (N - HOP);
            for (std::size_t i = 0; i < available; ++i)
                incoming[i] = sample(position + i);
            for (std::size_t i = available; i < HOP; ++i)
                incoming[i] = 0;
        }

        measure_frame(w, w.frame, out[f], peaks);
    }
}

// The sums over the frames, taken in frame order.
void gather(std::span<FrameResult const> frames, std::vector<double>& envelope, std::array<double, 12>& key_sum)
{
    for (FrameResult const& frame : frames) {
        envelope.push_back(frame.onset);
        if (frame.counted)
            for (std::size_t i = 0; i < 12; ++i)
                key_sum[i] += frame.share[i];
    }
}

Analysis conclude(std::vector<double>& envelope, std::array<double, 12> const& key_sum)
{
    Analysis result;
    if (auto found = key(key_sum)) {
        result.key = std::move(found->text);
        result.key_confidence = found->confidence;
    }
    measure_tempo(envelope, result);
    return result;
}


// Runs the analysis over `samples` mono samples; `sample(i)` gives sample i
// as a double. Long sounds are cut into ranges of frames that run side by
// side; the sums over the frames are then taken in frame order, so the
// figures never depend on how the frames were shared out.
template<typename Sample>
Analysis run(std::size_t samples, Sample const& sample, detail::Features* collected = nullptr)
{
    std::size_t const frames = (samples + HOP - 1) / HOP;
    std::vector<FrameResult> per_frame(frames);
    bool const collect = collected != nullptr;
    std::vector<std::vector<detail::SpectralPeak>> range_peaks;
    std::vector<std::size_t> range_first;

    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MOST_THREADS);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(frames / FRAMES_PER_THREAD, 1, threads));
    std::vector<std::thread> helpers;
    std::size_t const step = (frames + threads - 1) / threads;
    if (collect) {
        range_peaks.resize(threads);
        for (auto& p : range_peaks)
            p.reserve(64 * (step + 1));
    }
    auto sink = [&](unsigned t) { return collect ? &range_peaks[t] : nullptr; };
    std::size_t first = 0;
    for (unsigned t = 1; t < threads; ++t) {
        std::size_t const last = std::min(first + step, frames);
        range_first.push_back(first);
        auto* peaks = sink(t - 1);
        try {
            helpers.emplace_back([=, &sample, &per_frame] { run_frames(first, last, samples, sample, per_frame.data(), peaks); });
        } catch (std::system_error const&) {
            // No thread to be had: this thread does the range itself.
            run_frames(first, last, samples, sample, per_frame.data(), peaks);
        }
        first = last;
    }
    range_first.push_back(first);
    run_frames(first, frames, samples, sample, per_frame.data(), sink(threads - 1));
    for (auto& helper : helpers)
        helper.join();

    if (collect) {
        detail::Features& features = *collected;
        features = {};
        features.envelope.reserve(frames);
        features.frame_end.reserve(frames);
        std::size_t total = 0;
        for (auto const& p : range_peaks)
            total += p.size();
        features.peaks.reserve(total);
        for (std::size_t t = 0; t < range_first.size(); ++t) {
            std::size_t const begin = range_first[t];
            std::size_t const end = t + 1 < range_first.size() ? range_first[t + 1] : frames;
            std::size_t const offset = features.peaks.size();
            features.peaks.insert(features.peaks.end(), range_peaks[t].begin(), range_peaks[t].end());
            for (std::size_t f = begin; f < end; ++f) {
                features.envelope.push_back(per_frame[f].onset);
                features.frame_end.push_back(offset + per_frame[f].peaks_end);
            }
        }
        return {};
    }

    std::vector<double> envelope;
    envelope.reserve(frames);
    std::array<double, 12> key_sum {};
    for (FrameResult const& frame : per_frame) {
        envelope.push_back(frame.onset);
        if (frame.counted)
            for (std::size_t i = 0; i < 12; ++i)
                key_sum[i] += frame.share[i];
    }

    Analysis result;
    if (auto found = key(key_sum)) {
        result.key = std::move(found->text);
        result.key_confidence = found->confidence;
    }
    measure_tempo(envelope, result);
    return result;
}

float little_endian_float(char const* p)
{
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
}

// The front end of both methods over a sample source; the precise method also
// keeps the frames' spectral peaks.
template<typename Run>
Analysis dispatch(Run const& go, Method method)
{
    if (method == Method::Standard)
        return go(nullptr);
    detail::Features features;
    go(&features);
    return detail::decide(std::move(features));
}

}

namespace detail {

Features features(std::span<float const> interleaved, unsigned channels)
{
    Features out;
    float const* data = interleaved.data();
    if (channels == 1)
        run(interleaved.size(), [data](std::size_t i) { return static_cast<double>(data[i]); }, &out);
    else if (channels == 2)
        run(interleaved.size() / 2, [data](std::size_t i) {
            return (static_cast<double>(data[2 * i]) + static_cast<double>(data[2 * i + 1])) * 0.5;
        }, &out);
    else
        run(0, [](std::size_t) { return 0.0; }, &out);
    return out;
}

}

Analysis audio(std::span<float const> interleaved, unsigned channels, Method method)
{
    float const* data = interleaved.data();
    return dispatch([&](detail::Features* collect) {
        if (channels == 1)
            return run(interleaved.size(), [data](std::size_t i) { return static_cast<double>(data[i]); }, collect);
        if (channels == 2)
            return run(interleaved.size() / 2, [data](std::size_t i) {
                return (static_cast<double>(data[2 * i]) + static_cast<double>(data[2 * i + 1])) * 0.5;
            }, collect);
        return run(0, [](std::size_t) { return 0.0; }, collect);
    }, method);
}

Analysis audio(pcm::Wave const& wave, Method method)
{
    std::string_view const bytes = wave.bytes();
    std::size_t const start = std::min(wave.data_start(), bytes.size());
    std::size_t const end = std::clamp(wave.data_end(), start, bytes.size());
    std::size_t const floats = (end - start) / 4;
    char const* data = bytes.data() + start;
    return dispatch([&](detail::Features* collect) {
        if (wave.channels() == 1)
            return run(floats, [data](std::size_t i) { return static_cast<double>(little_endian_float(data + 4 * i)); }, collect);
        if (wave.channels() == 2)
            return run(floats / 2, [data](std::size_t i) {
                return (static_cast<double>(little_endian_float(data + 8 * i)) + static_cast<double>(little_endian_float(data + 8 * i + 4))) * 0.5;
            }, collect);
        return run(0, [](std::size_t) { return 0.0; }, collect);
    }, method);
}

// Frames are analysed one by one as their samples arrive, by the same steps
// a single range takes, each frame read in place from a short history of the
// signal: zeros before the first sample, then the samples as they come. Only
// the last frame's samples are kept when the history fills, so the memory
// used is the same whatever the length, and the figures are those of the
// whole signal.
struct Stream::State {
    static constexpr std::size_t HISTORY = N + 16 * HOP;

    unsigned channels { 1 };
    Method method { Method::Standard };
    std::unique_ptr<Work> work { std::make_unique<Work>() };
    std::unique_ptr<double[]> history { std::make_unique<double[]>(HISTORY) };
    std::size_t start { 0 };          // where the next frame starts
    std::size_t filled { N - HOP };   // the zeros before the first sample
    std::vector<double> envelope;
    std::array<double, 12> key_sum {};
    // The precise method's front end: every frame's peaks.
    std::vector<detail::SpectralPeak> peaks;
    std::vector<std::size_t> frame_end;

    State() { build_tables(*work); }

    void frame()
    {
        FrameResult result;
        bool const precise = method == Method::Precise;
        measure_frame(*work, history.get() + start, result, precise ? &peaks : nullptr);
        gather(std::span<FrameResult const>(&result, 1), envelope, key_sum);
        if (precise)
            frame_end.push_back(result.peaks_end);
        start += HOP;
    }

    // What the next frame needs goes to the front.
    void compact()
    {
        std::memmove(history.get(), history.get() + start, (filled - start) * sizeof(double));
        filled -= start;
        start = 0;
    }

    std::size_t room()
    {
        if (filled == HISTORY)
            compact();
        return HISTORY - filled;
    }

    void frames()
    {
        while (filled - start >= N)
            frame();
    }
};

Stream::Stream(unsigned channels, Method method) : state_(std::make_unique<State>())
{
    state_->channels = channels == 2 ? 2 : 1;
    state_->method = method;
}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

void Stream::push(std::span<float const> interleaved)
{
    State& s = *state_;
    std::size_t const width = s.channels;
    std::size_t const count = interleaved.size() / width;
    float const* in = interleaved.data();
    for (std::size_t done = 0; done < count;) {
        std::size_t const n = std::min(count - done, s.room());
        double* out = s.history.get() + s.filled;
        if (width == 1) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<double>(in[done + i]);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = (static_cast<double>(in[2 * (done + i)]) + static_cast<double>(in[2 * (done + i) + 1])) * 0.5;
        }
        s.filled += n;
        done += n;
        s.frames();
    }
}

Analysis Stream::finish()
{
    State& s = *state_;
    // A last, partial hop still makes a frame of its own, with zeros after
    // the last sample.
    if (s.filled - s.start > N - HOP) {
        std::size_t const missing = s.start + N - s.filled;
        if (State::HISTORY - s.filled < missing)
            s.compact();
        std::fill(s.history.get() + s.filled, s.history.get() + s.filled + missing, 0.0);
        s.filled += missing;
        s.frame();
    }
    if (s.method == Method::Precise)
        return detail::decide({ std::move(s.envelope), std::move(s.peaks), std::move(s.frame_end) });
    return conclude(s.envelope, s.key_sum);
}

}
