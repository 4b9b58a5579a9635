/*
 * Compares the analysis's log1p with std::log1p, first at chosen edge values and then over 200000
 * random inputs, allowing a distance of one representable double.
 */
#include "analysis/log1p.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

// Neighbouring finite doubles of one sign have consecutive bit patterns, so the integer difference
// counts the steps between them.
std::int64_t ulps(double a, double b)
{
    return std::abs(std::bit_cast<std::int64_t>(a) - std::bit_cast<std::int64_t>(b));
}

}

// The analysis carries its own log1p so that every platform gets the same
// bits; it must stay as accurate as the C library's.
TEST(Log1p, WithinOneUnitOfTheCLibrary)
{
    double const edges[] = { 0.0, std::numeric_limits<double>::denorm_min(), 1e-300, 1e-17, 1.1e-16, 2.2e-16, 1e-8,
        0.41421356237309503, 0.41421356237309515, 0.5, 1.0, 2.0, 3.0, 1e15, 9007199254740992.0, 1.8014398509481984e16,
        1e100, 1e300, std::numeric_limits<double>::max() };
    for (double x : edges) {
        SCOPED_TRACE(x);
        EXPECT_LE(ulps(kluva::analysis::detail::log1p(x), std::log1p(x)), 1);
    }
    EXPECT_EQ(kluva::analysis::detail::log1p(0.0), 0.0);
    EXPECT_EQ(kluva::analysis::detail::log1p(1.0), std::log(2.0));

    // The fixed seed repeats the same draws on each run. Drawing the exponent evenly gives every
    // decade from 1e-30 to 1e30 equal weight.
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> exponent(-30, 30);
    std::int64_t worst = 0;
    for (int i = 0; i < 200000; ++i) {
        double const x = std::pow(10.0, exponent(random));
        worst = std::max(worst, ulps(kluva::analysis::detail::log1p(x), std::log1p(x)));
    }
    EXPECT_LE(worst, 1);
}
