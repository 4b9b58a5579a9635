/*
 * Checks that quote turns a string into a JSON literal which the reader in kluva::json turns back
 * into the same bytes, and that utf8_lossy replaces malformed UTF-8 where is_utf8 only reports it.
 */
#include "base/text.h"
#include "json/json.h"

#include <gtest/gtest.h>

using kluva::quote;

TEST(Quote, EscapesOnlyWhatJsonNeeds)
{
    struct Case {
        std::string in, out;
    } const cases[] = {
        { "", "\"\"" },
        { "a\nb", "\"a\\u000ab\"" },
        { "\t\x1f", "\"\\u0009\\u001f\"" },
        { "say \"hi\" \\ /", "\"say \\\"hi\\\" \\\\ /\"" },
        { "\xc3\xa9", "\"\xc3\xa9\"" },
        { "\x7f", "\"\x7f\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quote(c.in), c.out);
    }
}

TEST(Quote, RoundTripsThroughTheReader)
{
    std::string all;
    for (int c = 1; c < 128; ++c)
        all.push_back(static_cast<char>(c));
    // A two-byte and a four-byte sequence, since the loop above covers only single bytes.
    all += "\xc3\xa9\xf0\x9f\x98\x80";
    // The explicit length keeps the leading NUL, at which a plain C string would end.
    for (std::string text : { std::string(), all, std::string("\0x", 2) }) {
        std::string literal = quote(text);
        kluva::json::Cursor cursor { literal, 0 };
        auto back = kluva::json::string(cursor);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, text);
        EXPECT_EQ(cursor.pos, literal.size());
    }
}

TEST(Utf8Lossy, ReplacesInvalidSequences)
{
    EXPECT_EQ(kluva::utf8_lossy("plain \xc3\xa9"), "plain \xc3\xa9");
    EXPECT_EQ(kluva::utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(kluva::utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
    // An encoded surrogate gives one replacement per byte, while the truncated sequence above
    // gives one for both bytes.
    EXPECT_EQ(kluva::utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_FALSE(kluva::is_utf8("\xc0\xaf"));
    EXPECT_TRUE(kluva::is_utf8("\xf0\x9f\x98\x80"));
}
