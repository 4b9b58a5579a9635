/*
 * Estimates a key by correlating twelve pitch-class sums with a major and a minor profile rotated
 * to each tonic. Vectors that are flat or ruled by one pitch class are turned away first, then the
 * 24 correlations are ranked. The best must be strong enough and clearly ahead of the second, and
 * both figures shape the confidence.
 */
#include "analysis/analysis.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace kluva::analysis {

namespace {

// Krumhansl–Kessler probe-tone profiles, by scale degree from the tonic.
constexpr std::array<double, 12> MAJOR { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr std::array<double, 12> MINOR { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

constexpr std::array<char const*, 12> PITCH_NAMES { "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" };

// Below this spread the vector carries no shape to correlate.
constexpr double FLAT_SPREAD = 0.00000001;
// One pitch class holding more than this share of the total is a single note,
// not a key.
constexpr double DOMINANT_SHARE = 0.75;
constexpr double MINIMUM_CORRELATION = 0.4;
constexpr double MINIMUM_LEAD = 0.015;

struct Candidate {
    double correlation;
    int tonic;
    char const* mode;
};

}

std::optional<Key> key(std::array<double, 12> const& x)
{
    double sum = 0;
    for (double v : x)
        sum += v;
    double const mean = sum / 12;
    double spread = 0;
    for (double v : x)
        spread += (v - mean) * (v - mean);
    // Not divided by 12: norm below is built the same way, so dot / (sigma * norm) is the plain
    // correlation coefficient.
    double const sigma = std::sqrt(spread);
    if (sigma < FLAT_SPREAD)
        return std::nullopt;

    double largest = 0;
    for (double v : x)
        largest = std::max(largest, v);
    // mean * 12 is the sum, so with a sum of 8 the limit is 6.
    if (largest > mean * DOMINANT_SHARE * 12)
        return std::nullopt;

    std::array<Candidate, 24> candidates {};
    std::size_t count = 0;
    for (auto const& [profile, mode] : { std::pair { &MAJOR, "major" }, std::pair { &MINOR, "minor" } }) {
        double profile_sum = 0;
        for (double p : *profile)
            profile_sum += p;
        double const profile_mean = profile_sum / 12;
        double profile_spread = 0;
        for (double p : *profile)
            profile_spread += (p - profile_mean) * (p - profile_mean);
        double const norm = std::sqrt(profile_spread);
        for (int tonic = 0; tonic < 12; ++tonic) {
            double dot = 0;
            // Degree of pitch class k above the tonic; adding 12 keeps it from going negative. For
            // tonic 9 (A), C gives (0 - 9 + 12) % 12 = 3, the minor third.
            for (int k = 0; k < 12; ++k)
                dot += (x[k] - mean) * ((*profile)[(k - tonic + 12) % 12] - profile_mean);
            candidates[count++] = { dot / (sigma * norm), tonic, mode };
        }
    }
    // Highest first; equal correlations keep the order of filling, major before minor and then the
    // lower tonic.
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        return std::strong_order(a.correlation, b.correlation) > 0;
    });

    double const r1 = candidates[0].correlation;
    double const r2 = candidates[1].correlation;
    if (r1 < MINIMUM_CORRELATION || r1 - r2 < MINIMUM_LEAD)
        return std::nullopt;
    // A lead of 0.2 or more counts in full: r1 = 0.8 and r2 = 0.7 give 0.8 * 0.5 = 0.4.
    return Key {
        std::string(PITCH_NAMES[candidates[0].tonic]) + " " + candidates[0].mode,
        std::min(r1, 1.0) * std::min(5 * (r1 - r2), 1.0),
    };
}

}
