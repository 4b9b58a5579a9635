/*
 * Checks the parser for flat JSON objects, from accepted text through to the exact error for each
 * kind of bad input. Accepted values are looked at through the returned map: decoded names in byte
 * order, and values held as text with a flag for strings. Rejected input goes through one helper
 * that turns the result into a string, so a table of cases can compare messages directly.
 */
#include "json/json.h"

#include <gtest/gtest.h>

using namespace kluva;

namespace {

// Accepted text gives "<ok>", so a case that wrongly parses shows up as a plain mismatch instead
// of reading an error that is not there.
std::string error_of(std::string_view text)
{
    auto result = json::parse(text);
    return result ? std::string("<ok>") : result.error().text();
}

}

TEST(JsonParse, AcceptsFlatObjects)
{
    auto object = json::parse(" { \"b\" : \"x\\ty\" , \"a\":true,\"c\": 0042 ,\"d\":null,\"e\":+7,"
                              "\"max\":18446744073709551615, \"n\\tm\":\"\\u00e9\\ud83d\\ude00\\/\"}\u3000\n")
                      .value();
    std::vector<std::string> names;
    for (auto const& [name, value] : object)
        names.push_back(name);
    // The map sorts by the decoded name, so the escaped \t in the input is a real tab here.
    EXPECT_EQ(names, (std::vector<std::string> { "a", "b", "c", "d", "e", "max", "n\tm" }));
    EXPECT_EQ(object["b"].text, "x\ty");
    EXPECT_TRUE(object["b"].is_string());
    EXPECT_EQ(object["a"].text, "true");
    // The flag is what tells a bare true from the string "true", since both have the same text.
    EXPECT_FALSE(object["a"].is_string());
    // Numbers keep their spelling: leading zeros and a plus sign survive.
    EXPECT_EQ(object["c"].text, "0042");
    EXPECT_EQ(object["e"].text, "+7");
    // This is 2^64 - 1, the largest number accepted; the error table holds the next one up.
    EXPECT_EQ(object["max"].text, "18446744073709551615");
    // The surrogates d83d and de00 join into U+1F600, which is F0 9F 98 80 in UTF-8.
    EXPECT_EQ(object["n\tm"].text, "\xc3\xa9\xf0\x9f\x98\x80/");
}

// Unicode spaces such as U+00A0 and U+2003 count as whitespace around the object.
TEST(JsonParse, EmptyObjects)
{
    for (auto text : { "{}", " {  } ", "\u00a0{\n}\u2003" })
        EXPECT_TRUE(json::parse(text).value().empty()) << text;
}

TEST(JsonParse, OrdersNamesByBytes)
{
    auto object = json::parse("{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}").value();
    std::vector<std::string> names;
    for (auto const& [name, value] : object)
        names.push_back(name);
    // Bytes compare as unsigned: Z is 5A, z is 7A and the accented letter starts with C3. Signed
    // comparison would put C3 first.
    EXPECT_EQ(names, (std::vector<std::string> { "Z", "z", "\xc3\xa9" }));
}

TEST(JsonParse, Errors)
{
    struct Case {
        char const* text;
        // The message depends on where parsing stops. A missing comma is malformed after a string
        // but an invalid value after a number, and a repeated name is refused even when its value
        // is the same.
        std::string error;
    } const cases[] = {
        { "", json::MALFORMED },
        { "[1]", json::MALFORMED },
        { "{\"a\" 1}", json::MALFORMED },
        { "{\"a\":\"x\" \"b\":2}", json::MALFORMED },
        { "{\"a\":1 \"b\":2}", json::INVALID_VALUE },
        { "{\"a\":1,}", json::MALFORMED },
        { "{a:1}", json::MALFORMED },
        { "{\"a\":1", json::INCOMPLETE },
        { "{\"a\":true", json::INCOMPLETE },
        { "{\"a\":18446744073709551616}", json::INVALID_VALUE },
        { "{\"a\":-1}", json::INVALID_VALUE },
        { "{\"a\":1.5}", json::INVALID_VALUE },
        { "{\"a\":1e3}", json::INVALID_VALUE },
        { "{\"a\":}", json::INVALID_VALUE },
        { "{\"a\":+}", json::INVALID_VALUE },
        { "{\"a\":[1,2]}", json::INVALID_VALUE },
        { "{\"a\":{\"b\":1}}", json::INVALID_VALUE },
        { "{\"a\":1,\"a\":1}", json::DUPLICATE },
        { "{} x", json::TRAILING },
        { "{}}", json::TRAILING },
        { "{\"a\":\"abc", "Unclosed JSON string" },
        { "{\"a\":\"a\nb\"}", "Invalid JSON string" },
        { "{\"a\":\"\\x\"}", "Invalid JSON escape" },
        { "{\"a\":\"\\", "Invalid JSON escape" },
        { "{\"a\":\"\\u12g4\"}", "Invalid Unicode escape" },
        { "{\"a\":\"\\u12\"}", "Invalid Unicode escape" },
        { "{\"a\":\"\\udc00\"}", "Invalid Unicode escape" },
        { "{\"a\":\"\\ud83dx\"}", "Missing surrogate" },
        { "{\"a\":\"\\ud83d\"}", "Missing surrogate" },
        { "{\"a\":\"\\ud83d\\u12", "Invalid surrogate" },
        { "{\"a\":\"\\ud83d\\u12\"}", "invalid digit found in string" },
        { "{\"a\":\"\\ud83d\\u12\xc3\xa9\"}", "Invalid surrogate" },
        { "{\"a\":\"\\ud83d\\u12zz\"}", "invalid digit found in string" },
        { "{\"a\":\"\\ud83d\\u0041\"}", "unpaired surrogate found: d83d" },
        // Overlong spellings of a space (2, 3 and 4 bytes) and a five-byte
        // lead are not whitespace.
        { "\xc0\xa0{}", json::MALFORMED },
        { "{}\xe0\x80\xa0", json::TRAILING },
        { "{\"a\":1\xf0\x80\x80\xa0}", json::INVALID_VALUE },
        { "{\xf8\x80\x80\xa0\"a\":1}", json::MALFORMED },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(c.text), c.error);
    }
}

// The message shows that the plus was taken as part of a number, 0x0DC0; a refused character would
// give "invalid digit found in string".
TEST(JsonParse, SurrogateLowHalfToleratesPlus)
{
    // The 16-bit parser behind the low half accepts a leading '+'; +dc0 is
    // below DC00, so the pair is still unpaired.
    EXPECT_EQ(error_of("{\"a\":\"\\ud83d\\u+dc0\"}"), "unpaired surrogate found: d83d");
}
