/*
 * Turns the text of one flat JSON object into a map, moving a single cursor forward from the
 * opening brace to the end of the input. Member names and quoted values go through the same string
 * reader, which advances the caller's cursor; a bare value is cut at the next comma or closing
 * brace, trimmed and then checked. Whitespace is judged per decoded code point, so Unicode spaces
 * are skipped as well as ASCII ones. The first problem met ends the read with an error, and no
 * partial object is returned.
 */
#include "json/json.h"

#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace kluva::json {

namespace {

// Decodes the code point at `pos` and its length in bytes. Bytes that are not
// valid UTF-8 count as one character each that is never whitespace.
std::pair<char32_t, size_t> decode(std::string_view text, size_t pos)
{
    // Plain char may be signed; without the cast a byte of 0x80 or more could turn negative and
    // slip past the range comparisons.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80)
        return { b0, 1 };
    size_t length = b0 >= 0xF8 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // A stray continuation byte or a sequence cut off by the end of the text is consumed as one
    // byte, so callers still move forward.
    if (length == 1 || pos + length > text.size())
        return { 0xFFFD, 1 };
    // Keeps the payload bits of the lead byte. For E2 80 89 the mask is 0x0F, and c grows from 2
    // to 0x80 to 0x2009, a thin space.
    char32_t c = b0 & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        if ((byte(pos + k) & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        c = (c << 6) | (byte(pos + k) & 0x3F);
    }
    // An overlong form (C0 A0 spelling a space), a surrogate or a value past
    // U+10FFFF is not a character: it must not pass for whitespace.
    static constexpr char32_t SMALLEST[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (c < SMALLEST[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return { 0xFFFD, 1 };
    return { c, length };
}

void skip_whitespace(Cursor& cursor)
{
    while (cursor.pos < cursor.text.size()) {
        auto [c, length] = decode(cursor.text, cursor.pos);
        if (!is_whitespace(c))
            return;
        cursor.pos += length;
    }
}

std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode(text, begin);
        if (!is_whitespace(c))
            break;
        begin += length;
    }
    // Positions count from the first non-whitespace character from here on. Text that was all
    // whitespace is now empty, and end stays 0.
    text.remove_prefix(begin);
    // Trim from the end by scanning forward, remembering where the last
    // non-whitespace character ended.
    size_t end = 0, pos = 0;
    while (pos < text.size()) {
        auto [c, length] = decode(text, pos);
        pos += length;
        // Inner whitespace survives: "1 2 " moves end to 1 and then 3, giving "1 2", which
        // valid_bare refuses.
        if (!is_whitespace(c))
            end = pos;
    }
    return text.substr(0, end);
}

bool valid_bare(std::string_view literal)
{
    if (literal == "true" || literal == "false" || literal == "null")
        return true;
    std::string_view digits = literal;
    // from_chars accepts no plus sign, so one is dropped first. A lone "+" leaves nothing and is
    // refused below.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    std::uint64_t value = 0;
    // The digits are already checked, so this catches overflow: 18446744073709551615 passes and
    // 18446744073709551616 does not.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

}

bool is_whitespace(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

Result<std::string> string(Cursor& cursor)
{
    skip_whitespace(cursor);
    std::string_view text = cursor.text;
    // A reference, so the caller's cursor follows every byte read, also when an error is returned.
    size_t& pos = cursor.pos;
    if (pos >= text.size() || text[pos] != '"')
        return fail(MALFORMED);
    ++pos;
    std::string out;
    for (;;) {
        if (pos >= text.size())
            return fail("Unclosed JSON string");
        char c = text[pos++];
        if (c == '"')
            return out;
        // Raw control characters must be escaped in JSON. The cast keeps UTF-8 bytes, negative in
        // a signed char, from being refused here.
        if (static_cast<unsigned char>(c) < 0x20)
            return fail("Invalid JSON string");
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= text.size())
            return fail("Invalid JSON escape");
        char escape = text[pos++];
        // Each continue goes to the outer loop for the next character; only 'u' leaves the switch
        // and reaches the code below.
        switch (escape) {
        case '"': case '\\': case '/': out.push_back(escape); continue;
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: return fail("Invalid JSON escape");
        }
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            int digit = pos < text.size() ? hex_digit(text[pos]) : -1;
            if (digit < 0)
                return fail("Invalid Unicode escape");
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
            ++pos;
        }
        // A low surrogate is valid only as the second half of a pair, which is read further down.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail("Invalid Unicode escape");
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            continue;
        }
        if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
            return fail("Missing surrogate");
        pos += 2;
        if (pos + 4 > text.size())
            return fail("Invalid surrogate");
        std::string_view low_text = text.substr(pos, 4);
        for (char d : low_text)
            if (static_cast<unsigned char>(d) >= 0x80)
                return fail("Invalid surrogate");
        pos += 4;
        // The standard 16-bit parser tolerates one leading '+'.
        std::string_view digits = low_text;
        // At most three digits then remain, so the value cannot exceed 0xFFF and still fails the
        // low surrogate range below.
        if (digits.front() == '+')
            digits.remove_prefix(1);
        std::uint32_t low = 0;
        for (char d : digits) {
            int digit = hex_digit(d);
            if (digit < 0)
                return fail("invalid digit found in string");
            low = low * 16 + static_cast<std::uint32_t>(digit);
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            static constexpr char hex[] = "0123456789abcdef";
            std::string code;
            // Builds the hex text from the lowest digit up, inserting in front: 0xD83D becomes
            // "d83d".
            for (std::uint32_t v = unit; v; v >>= 4)
                code.insert(code.begin(), hex[v & 15]);
            return fail("unpaired surrogate found: " + code);
        }
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    }
}

Result<Object> parse(std::string_view text)
{
    Cursor cursor { text, 0 };
    // At the end of the text the result is empty and equals no character, so the comparisons below
    // need no bounds check of their own.
    auto peek = [&]() -> std::optional<char> {
        if (cursor.pos >= text.size())
            return std::nullopt;
        return text[cursor.pos];
    };
    skip_whitespace(cursor);
    if (peek() != '{')
        return fail(MALFORMED);
    ++cursor.pos;
    Object object;
    skip_whitespace(cursor);
    // The empty object is handled apart because the loop demands a name on every round; that is
    // also why a comma before the closing brace fails.
    if (peek() == '}') {
        ++cursor.pos;
    } else {
        for (;;) {
            std::string name = TRY(string(cursor));
            skip_whitespace(cursor);
            if (peek() != ':')
                return fail(MALFORMED);
            ++cursor.pos;
            skip_whitespace(cursor);
            Value value;
            if (peek() == '"') {
                value.kind = Value::Kind::String;
                value.text = TRY(string(cursor));
            } else {
                // Bare values contain neither delimiter. A nested {"b":1} is cut to {"b":1 and an
                // array [1,2] to [1, and valid_bare refuses both.
                size_t end = text.find_first_of(",}", cursor.pos);
                if (end == std::string_view::npos)
                    return fail(INCOMPLETE);
                std::string_view literal = trim(text.substr(cursor.pos, end - cursor.pos));
                if (!valid_bare(literal))
                    return fail(INVALID_VALUE);
                value.kind = Value::Kind::Bare;
                value.text = std::string(literal);
                // Stops on the delimiter rather than past it, so the check after the value serves
                // strings and bare literals alike.
                cursor.pos = end;
            }
            if (!object.emplace(std::move(name), std::move(value)).second)
                return fail(DUPLICATE);
            skip_whitespace(cursor);
            auto next = peek();
            if (next == '}') {
                ++cursor.pos;
                break;
            }
            if (next != ',')
                return fail(MALFORMED);
            ++cursor.pos;
        }
    }
    skip_whitespace(cursor);
    if (cursor.pos != text.size())
        return fail(TRAILING);
    return object;
}

}
