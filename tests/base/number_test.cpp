/*
 * Checks the conversion between doubles and decimal text in both directions. shortest() is held
 * against fixed texts, against strtod, against the standard to_chars where the library has it, and
 * finally against parse_double(), which has to return the value it started from. The random
 * generators have fixed seeds, so a failure comes back on the next run. The last test covers
 * rounding to a given number of decimals.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

TEST(Number, ShortestRoundTripWithoutExponent)
{
    // Negative zero is written without its sign, and still passes the strtod check below because
    // 0.0 == −0.0. At the ends of the range the text is written out in full: the largest double
    // has 17 digits and 292 zeros, the smallest has its 5 in decimal place 324.
    struct Case {
        double value;
        std::string text;
    } const cases[] = {
        { 2.0, "2" }, { 0.5, "0.5" }, { 1e-7, "0.0000001" }, { 120.0, "120" },
        { 60000000.0 / 500001.0, "119.99976000048" }, { -1.25, "-1.25" }, { 0.0, "0" }, { -0.0, "0" },
        { 1e21, "1000000000000000000000" }, { 0.1 + 0.2, "0.30000000000000004" },
        // Sidecar gains: the −1 dBFS ceiling over a peak.
        { std::pow(10.0, -1.0 / 20.0), "0.8912509381337456" }, { std::pow(10.0, -1.0 / 20.0) / 0.5, "1.7825018762674911" },
        { 1.0 / 3.0, "0.3333333333333333" }, { 2.0 / 3.0, "0.6666666666666666" }, { 1e23, "100000000000000000000000" },
        // Powers of two whose nearest 16-digit decimal falls outside the
        // narrow half of their rounding interval: the one above it is taken.
        { std::ldexp(1.0, -24), "0.00000005960464477539063" }, { std::ldexp(1.0, 89), "618970019642690200000000000" },
        { std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') },
        { std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(kluva::shortest(c.value), c.text);
        EXPECT_EQ(std::strtod(kluva::shortest(c.value).c_str(), nullptr), c.value);
    }
    EXPECT_EQ(kluva::shortest(NAN), "null");
    EXPECT_EQ(kluva::shortest(-INFINITY), "null");
}

// Where the standard library has floating-point to_chars, its shortest digits
// are the reference: the same significant digits, for powers of two and their
// neighbours (where the rounding interval is lopsided) and for random values.
#if defined(__cpp_lib_to_chars)
TEST(Number, ShortestHasTheDigitsOfToChars)
{
    // Reduces a number to its digits without sign, point, exponent and outer zeros, so that
    // "1.25e-07" and "0.000000125" both become "125". Zero becomes an empty string. The magnitude
    // is not compared here.
    auto significant = [](std::string text) {
        if (auto e = text.find('e'); e != std::string::npos)
            text.erase(e);
        std::string digits;
        for (char c : text)
            if (c >= '0' && c <= '9')
                digits += c;
        digits.erase(0, digits.find_first_not_of('0'));
        digits.erase(digits.find_last_not_of('0') + 1);
        return digits;
    };
    int mismatches = 0;
    auto check = [&](double value) {
        char buffer[64];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        std::string ours = kluva::shortest(value);
        // The count goes up for every mismatch, but only the first five are printed, so that a
        // broken algorithm does not flood the log.
        if (significant(std::string(buffer, end)) != significant(ours) && ++mismatches <= 5)
            ADD_FAILURE() << std::hexfloat << value << ": " << ours << " against " << std::string(buffer, end);
    };
    // From the smallest subnormal to the largest power of two. Above a normal power of two the
    // next double is twice as far away as the one below it.
    for (int e = -1074; e <= 1023; ++e) {
        double power = std::ldexp(1.0, e);
        check(power);
        check(std::nextafter(power, 0.0));
        check(std::nextafter(power, INFINITY));
    }
    std::mt19937_64 random(31);
    for (int i = 0; i < 10000; ++i) {
        // Random bits spread the values over all exponents, where a uniform distribution would
        // hardly ever give a tiny number. The patterns for NaN and infinity are skipped.
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            check(value);
        check(std::uniform_real_distribution<double>(0, 300)(random));
    }
    EXPECT_EQ(mismatches, 0);
}
#endif

TEST(Number, ParseDoubleReadsWholeDecimalTexts)
{
    double const inf = std::numeric_limits<double>::infinity();
    // Numbers out of range are not errors: 1e999 becomes infinity and 1e-999 zero. Digits may be
    // missing on one side of the point, but not on both.
    struct Case {
        char const* text;
        double value;
    } const accepted[] = {
        // Durations as ffprobe and afinfo print them.
        { "30.000000", 30.0 }, { "184.032653", 184.032653 }, { "0.023220", 0.02322 },
        { "119.99976000048", 60000000.0 / 500001.0 }, { "0.30000000000000004", 0.1 + 0.2 },
        { "-1.25", -1.25 }, { "+2", 2.0 }, { ".5", 0.5 }, { "5.", 5.0 }, { "1.5e3", 1500.0 }, { "1E-3", 0.001 },
        { "2e+2", 200.0 }, { "-0", -0.0 },
        { "1e999", inf }, { "-1e999", -inf }, { "1e-999", 0.0 },
        { "4.9406564584124654e-324", std::numeric_limits<double>::denorm_min() },
        { "inf", inf }, { "-Infinity", -inf },
    };
    for (auto const& c : accepted) {
        SCOPED_TRACE(c.text);
        auto value = kluva::parse_double(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.value);
        // Needed for "-0", since the comparison above treats both zeros as equal.
        EXPECT_EQ(std::signbit(*value), std::signbit(c.value));
    }
    // A refused text would turn into 0 here and fail the check.
    EXPECT_TRUE(std::isnan(kluva::parse_double("NaN").value_or(0)));

    // The whole text has to be a plain decimal number. strtod would be more lenient: it skips the
    // space in " 1", reads "0x10" as hexadecimal and stops quietly after the 12 in "12abc".
    for (char const* text : { "", "-", "+", ".", "e5", "1e", "1e+", "+-1", "--1", "1.2.3", " 1", "1 ", "0x10", "1,5",
             "nan(1)", "infinit", "12abc", "1e5.5" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kluva::parse_double(text).has_value());
    }
}

TEST(Number, ShortestReadsBackThroughParseDouble)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 10000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // These are written as "null", which is not meant to be read back.
        if (!std::isfinite(value))
            continue;
        std::string text = kluva::shortest(value);
        // An empty result never equals a double, so a refused text fails here as well.
        ASSERT_EQ(kluva::parse_double(text), value == 0 ? 0.0 : value) << text;
    }
}

TEST(Number, FixedRoundsExactValueTiesToEven)
{
    // These values are exact in binary, so they are real ties: 0.125 goes down to 0.12 and 0.375
    // up to 0.38, each time to the even last digit.
    EXPECT_EQ(kluva::fixed(0.125, 3), "0.125");
    EXPECT_EQ(kluva::fixed(0.125, 2), "0.12");
    EXPECT_EQ(kluva::fixed(0.375, 2), "0.38");
    EXPECT_EQ(kluva::fixed(12.5, 0), "12");
    EXPECT_EQ(kluva::fixed(13.5, 0), "14");
    // 2.675 is stored below the tie, so it rounds down.
    EXPECT_EQ(kluva::fixed(2.675, 2), "2.67");
    EXPECT_EQ(kluva::fixed(120.0, 1), "120.0");
}
