// log(1 + x) for the spectrum's magnitudes (x ≥ 0, finite), in plain
// arithmetic so that it gives the same bits on every platform and every CPU
// (the C library's log1p differs between systems, and glibc even picks a
// different variant by processor), and so that a loop of it vectorises.
//
// The classic reduction: u = 1 + x = 2^k · m with m in [√½, √2), a correction
// term for the rounding of 1 + x, and the odd series of
// log(m) = 2·atanh(f / (2 + f)). Error below one unit in the last place.
#pragma once

#include <bit>
#include <cstdint>

namespace kluva::analysis::detail {

inline double log1p(double x)
{
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    constexpr double LG1 = 6.666666666666735130e-01;
    constexpr double LG2 = 3.999999999940941908e-01;
    constexpr double LG3 = 2.857142874366239149e-01;
    constexpr double LG4 = 2.222219843214978396e-01;
    constexpr double LG5 = 1.818357216161805012e-01;
    constexpr double LG6 = 1.531383769920937332e-01;
    constexpr double LG7 = 1.479819860511658591e-01;
    // √2 − 1 rounded down to its high word: below it 1 + x needs no
    // reduction. And the bits of √2/2 (high word), the bottom of the reduced
    // range.
    constexpr double SQRT2_MINUS_1 = std::bit_cast<double>(0x3fda827a00000000ull);
    constexpr std::uint64_t HALF_SQRT2 = 0x3fe6a09e00000000ull;
    constexpr std::uint64_t SHIFT = 0x3ff0000000000000ull - HALF_SQRT2;
    constexpr double TWO52 = 4503599627370496.0;

    double const u = 1.0 + x;
    std::uint64_t const t = std::bit_cast<std::uint64_t>(u) + SHIFT;
    // The exponent k of u (after the shift) as a double without an
    // integer-to-double conversion: 2^52 + biased exponent, exactly.
    double const k = std::bit_cast<double>((t >> 52) | 0x4330000000000000ull) - (TWO52 + 1023);
    double const m = std::bit_cast<double>((t & 0x000fffffffffffffull) + HALF_SQRT2);
    // Below √2 − 1 the argument is used as it is, with no correction.
    bool const small = x < SQRT2_MINUS_1;
    // What the rounding of 1 + x lost, relative to u; negligible from 2^54 on.
    // Computed unconditionally so the selection below stays branch-free;
    // the numerator is chosen before the one division.
    double const lost = (k >= 2 ? 1.0 - (u - x) : x - (u - 1.0)) / u;
    double const correction = k >= 54 ? 0.0 : lost;
    double const reduced = m - 1.0;
    double const f = small ? x : reduced;
    double const c = small ? 0.0 : correction;
    double const dk = small ? 0.0 : k;

    double const hfsq = 0.5 * f * f;
    double const s = f / (2.0 + f);
    double const z = s * s;
    double const w = z * z;
    double const t1 = w * (LG2 + w * (LG4 + w * LG6));
    double const t2 = z * (LG1 + w * (LG3 + w * (LG5 + w * LG7)));
    double const r = t2 + t1;
    return s * (hfsq + r) + (dk * LN2_LO + c) - hfsq + f + dk * LN2_HI;
}

}
