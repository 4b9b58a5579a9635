/*
 * Checks how the texts of command line options become numbers, and the exact message given for
 * each text that is refused.
 */
#include "base/command.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace kluva;

TEST(Options, Rate)
{
    EXPECT_EQ(cli::rate("44100").value(), 44100u);
    EXPECT_EQ(cli::rate("48000").value(), 48000u);
    // The text has to match as a whole. A leading plus sign is refused here, although whole()
    // below accepts one.
    for (auto text : { "44.1k", " 44100", "+44100", "96000", "", "44100 " })
        EXPECT_EQ(cli::rate(text).error().text(), "Rate must be 44100 or 48000") << text;
}

TEST(Options, WholeNumbers)
{
    // Size is judged by value and not by length: "0065535" fits 16 bits, while 65536 is one too
    // many. A sign without digits is reported as an invalid digit, and only a text with no
    // characters counts as empty.
    struct Case {
        char const* text;
        char const* error; // nullptr: accepted
        std::uint64_t value;
    } const sixteen[] = {
        { "8765", nullptr, 8765 },
        { "+8765", nullptr, 8765 },
        { "0065535", nullptr, 65535 },
        { "65536", "number too large to fit in target type", 0 },
        { "70000", "number too large to fit in target type", 0 },
        { "", "cannot parse integer from empty string", 0 },
        { "-1", "invalid digit found in string", 0 },
        { "+", "invalid digit found in string", 0 },
        { "-", "invalid digit found in string", 0 },
        { "12a", "invalid digit found in string", 0 },
        { " 1", "invalid digit found in string", 0 },
    };
    for (auto const& c : sixteen) {
        SCOPED_TRACE(c.text);
        auto result = cli::whole<std::uint16_t>(c.text);
        if (c.error)
            EXPECT_EQ(result.error().text(), c.error);
        else
            EXPECT_EQ(result.value(), c.value);
    }
    // The largest 64-bit value passes and the next one fails, so overflow has to be noticed before
    // the sum wraps around to 0.
    EXPECT_EQ(cli::whole<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(cli::whole<std::uint64_t>("18446744073709551616").error().text(), "number too large to fit in target type");
    EXPECT_EQ(cli::whole<std::uint64_t>("99999999999999999999999").error().text(), "number too large to fit in target type");
}
