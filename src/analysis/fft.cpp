// The analysis's FFT: one frame of N real samples to its spectrum.
//
// The arithmetic follows one fixed recipe (Hann window, radix-2 FFT, the
// magnitudes and their log1p levels), so the same frame gives the same
// figures on every machine. Speed comes only from how the work is laid out —
// tables built once per call, the first stages run on the frame in its
// natural order and the rest in place, stages fused in pairs, the first stage
// specialised for real input, unrolled stages with contiguous twiddles,
// vectorised magnitudes and log levels, no allocation in the frame loop —
// never from reordering the operations of any one value.
#include "analysis/frames.h"

#include "analysis/log1p.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kluva::analysis::detail {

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

namespace {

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

}
