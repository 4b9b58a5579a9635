/*
 * Checks which key is named, and how surely, for twelve weights indexed by pitch class from C = 0.
 * Exact major and minor profiles, turned to other tonics by rotated, must come back as their own
 * key. Later cases move towards doubt: a bare scale, mixtures that just pass, and inputs that must
 * give no key at all.
 */
#include "analysis/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using kluva::analysis::key;
using Vector = std::array<double, 12>;

namespace {

constexpr Vector MAJOR { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr Vector MINOR { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

// The weight at k steps above the tonic moves to pitch class (k + tonic) % 12. With tonic 10,
// profile[0] lands on out[10], B flat, and profile[2] wraps round to out[0].
Vector rotated(Vector const& profile, int tonic)
{
    Vector out {};
    for (int k = 0; k < 12; ++k)
        out[(k + tonic) % 12] = profile[k];
    return out;
}

}

TEST(Key, ProfilesGiveTheirOwnKeyWithFullConfidence)
{
    struct Case {
        Vector values;
        char const* text;
    } const cases[] = {
        { MAJOR, "C major" },
        { MINOR, "C minor" },
        { rotated(MAJOR, 6), "F# major" },
        { rotated(MINOR, 3), "Eb minor" },
        { rotated(MAJOR, 10), "Bb major" },
        { rotated(MINOR, 8), "Ab minor" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = key(c.values);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->text, c.text);
        // r1 = 1 and the runner-up (about 0.65) trails by more than 0.2.
        EXPECT_NEAR(found->confidence, 1.0, 1e-12);
    }
}

TEST(Key, ScaleOfCMajorIsUnsureCMajor)
{
    Vector scale {};
    for (int pc : { 0, 2, 4, 5, 7, 9, 11 })
        scale[pc] = 1;
    auto found = key(scale);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, "C major");
    // r1 ≈ 0.7564 against A minor ≈ 0.7121.
    EXPECT_NEAR(found->confidence, 0.7564 * 5 * (0.7564 - 0.7121), 0.002);

    // Only the shape matters, not the scale.
    for (double& v : scale)
        v *= 1000;
    auto scaled = key(scale);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->text, "C major");
    EXPECT_NEAR(scaled->confidence, found->confidence, 1e-12);
}

TEST(Key, JustAboveTheThresholds)
{
    // The expected confidence is r1 times five times the lead, with that factor capped at 1. For
    // the cluster, 5 * 0.15551 ≈ 0.778 stays below the cap and gives about 0.366.
    struct Case {
        char const* name;
        Vector values;
        char const* text;
        double confidence;
    } const cases[] = {
        // r1 ≈ 0.4704 leads the runner-up by ≈ 0.1555.
        { "chromatic cluster", { 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0 }, "C minor", 0.47040 * std::min(5 * (0.47040 - 0.31489), 1.0) },
        // C major with A minor weighed in at 0.8: lead ≈ 0.0597.
        { "relative minor mixed in", {}, "C major", 0.93572 * 5 * (0.93572 - 0.87605) },
    };
    // Taken by value, because the loop fills in one case's weights and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // An all-zero vector marks the mixture to be computed here. The offset of 3 puts MINOR[0]
        // at k = 9, so the minor tonic is A.
        if (c.values == Vector {})
            for (int k = 0; k < 12; ++k)
                c.values[k] = MAJOR[k] + 0.8 * MINOR[(k + 3) % 12];
        auto found = key(c.values);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->text, c.text);
        EXPECT_NEAR(found->confidence, c.confidence, 0.0005);
    }
}

TEST(Key, NoKey)
{
    Vector one_note {};
    one_note[9] = 3;
    Vector dominant = MAJOR;
    dominant[0] = 1000; // more than three quarters of the total
    Vector relative {}; // A minor leads C major by about 0.0011
    for (int k = 0; k < 12; ++k)
        relative[k] = MAJOR[k] + 1.1 * MINOR[(k + 3) % 12];
    struct Case {
        char const* name;
        Vector values;
    } const cases[] = {
        { "all zero", {} },
        { "all equal", { 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2 } },
        { "one pitch class", one_note },
        { "dominant pitch class", dominant },
        { "relative keys alike", relative },
        // D minor is best at r ≈ 0.285, well ahead of the rest but too weak.
        { "weak correlation", { 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed text is evaluated only when the comparison fails, which means a key was
        // found, so the dereference never meets an empty optional.
        EXPECT_EQ(key(c.values), std::nullopt) << key(c.values)->text;
    }
}
