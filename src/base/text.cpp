/*
 * Escapes text for JSON, and checks, repairs and writes UTF-8, with no state kept between calls.
 * `utf8_lossy` and `is_utf8` both walk their input with `step`, so they agree on what is valid: a
 * text passes `is_utf8` exactly when `utf8_lossy` returns it unchanged. `quote` does not check the
 * encoding, so bytes that are not UTF-8 reach its output as they are.
 */
#include "base/text.h"

#include <cstdint>

namespace kluva {

std::string quote(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// One step of a UTF-8 decoder at byte `i`: whether a valid sequence starts
// there, and how many bytes it covers. An invalid sequence covers the longest
// prefix of a possibly valid one (at least one byte), which is what a lossy
// decoder replaces with one U+FFFD. Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
struct Step {
    bool valid;
    size_t length;
};

Step step(std::string_view s, size_t i)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    if (b0 < 0x80)
        return { true, 1 };
    size_t need;
    // `lo` and `hi` bound only the first continuation byte: after E0 or F0 a lower one would be
    // overlong, after ED a higher one would make a surrogate, and after F4 a higher one would pass
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return { false, 1 };
    }
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        unsigned char b = at(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            break;
    }
    // E2 82 41 stops at 41 with `k` and `need` both 2, so it is invalid with length 2, and 41 is
    // then decoded on its own.
    return { k == need + 1, k };
}

}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto [valid, length] = step(bytes, i);
        if (valid)
            out.append(bytes.substr(i, length));
        else
            out += "\xEF\xBF\xBD";
        i += length;
    }
    return out;
}

bool is_utf8(std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        auto [valid, length] = step(bytes, i);
        if (!valid)
            return false;
        i += length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c)
{
    // U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are encoded too, into
    // bytes that `is_utf8` rejects, so a caller must join pairs first.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}
