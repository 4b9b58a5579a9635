/*
 * Decodes UTF-8 one character at a time and builds trimming, lower-casing, counting and cutting on
 * that step. The loops advance by the length decode_at returns, which is at least 1, so they end
 * on malformed text too and take a bad byte as one unit. decode_at does not check its position, so
 * callers keep it below the text size.
 */
#include "ai/ai.h"
#include "ai/unicode.h"

#include "json/json.h"

#include <algorithm>
#include <cstdint>

namespace kluva::ai_cli {

namespace {

// Covers first, first + stride and so on up to last, with delta added to each. With first 0x100,
// stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 stays as it is.
struct LowerRange {
    char32_t first;
    char32_t last;
    std::uint32_t stride;
    std::int32_t delta;
};

constexpr LowerRange LOWER[] = {
#include "ai/lower_table.inc"
};

char32_t lower_one(char32_t c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + 32 : c;
    // The search finds the first range starting after c, so the one before it is the sole
    // candidate. This needs LOWER sorted by first, without overlaps.
    auto it = std::upper_bound(std::begin(LOWER), std::end(LOWER), c,
                               [](char32_t value, LowerRange const& range) { return value < range.first; });
    if (it == std::begin(LOWER))
        return c;
    auto const& range = *(it - 1);
    if (c > range.last || (c - range.first) % range.stride != 0)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + range.delta);
}

}

Decoded decode_at(std::string_view text, std::size_t pos)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80)
        return { b0, 1, true };
    std::size_t length = 0;
    char32_t c = 0, minimum = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed 0x10FFFF, so neither
    // is accepted as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return { b0, 1, false };
    }
    if (pos + length > text.size())
        return { b0, 1, false };
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(pos + k) & 0xC0) != 0x80)
            return { b0, 1, false };
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xC0 | 0x29 = 0xE9.
        c = (c << 6) | (byte(pos + k) & 0x3F);
    }
    // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, below its minimum of 0x800,
    // and ED A0 80 gives the surrogate 0xD800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return { b0, 1, false };
    return { c, length, true };
}


bool is_space(Decoded const& d) { return d.valid && json::is_whitespace(d.c); }

// An invalid byte carries its raw value in c, so without the valid test a stray 0x85 would pass as
// a control.
bool is_control(Decoded const& d) { return d.valid && (d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F)); }

bool any_char(std::string_view text, bool (*test)(Decoded const&))
{
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (test(d))
            return true;
        pos += d.length;
    }
    return false;
}

std::string_view trim(std::string_view text)
{
    // These starting values mean that nothing but space was seen; for " a b " they end as 1 and 4.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (!is_space(d)) {
            begin = std::min(begin, pos);
            end = pos + d.length;
        }
        pos += d.length;
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string lowercase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (!d.valid) {
            out.push_back(text[pos]);
        } else if (d.c == 0x130) {
            // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to two
            // characters: i and a combining dot above.
            out += "i\u0307";
        } else {
            append_utf8(out, lower_one(d.c));
        }
        pos += d.length;
    }
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += decode_at(text, pos).length;
    return count;
}

// Returns a view into the caller's text, cut between characters; a count beyond the end gives the
// whole text.
std::string_view first_chars(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos += decode_at(text, pos).length;
    return text.substr(0, pos);
}

}
