#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Number, ShortestRoundTripWithoutExponent)
{
    struct Case {
        double value;
        char const* text;
    } const cases[] = {
        { 2.0, "2" }, { 0.5, "0.5" }, { 1e-7, "0.0000001" }, { 120.0, "120" },
        { 60000000.0 / 500001.0, "119.99976000048" }, { -1.25, "-1.25" }, { 0.0, "0" },
        { 1e21, "1000000000000000000000" }, { 0.1 + 0.2, "0.30000000000000004" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(kluva::shortest(c.value), c.text);
        EXPECT_EQ(std::strtod(kluva::shortest(c.value).c_str(), nullptr), c.value);
    }
    EXPECT_EQ(kluva::shortest(NAN), "null");
}

TEST(Number, FixedRoundsExactValueTiesToEven)
{
    EXPECT_EQ(kluva::fixed(0.125, 3), "0.125");
    EXPECT_EQ(kluva::fixed(0.125, 2), "0.12");
    EXPECT_EQ(kluva::fixed(0.375, 2), "0.38");
    EXPECT_EQ(kluva::fixed(12.5, 0), "12");
    EXPECT_EQ(kluva::fixed(13.5, 0), "14");
    // 2.675 is stored below the tie, so it rounds down.
    EXPECT_EQ(kluva::fixed(2.675, 2), "2.67");
    EXPECT_EQ(kluva::fixed(120.0, 1), "120.0");
}
