#include "base/number.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Floating-point to_chars and from_chars are missing from libc++ before 20 and
// need macOS 13.3 where present, so numbers go through the C library's printf
// and strtod instead. Both convert exactly with correct rounding (glibc, and
// gdtoa on macOS) and read the "C" locale's point, which kluva-cli never
// changes.

namespace kluva {

namespace {

// A decimal with `count` significant digits, `mantissa` × 10^`exponent`.
struct Decimal {
    std::uint64_t mantissa;
    int exponent;
};

double read_back(Decimal d)
{
    char text[48];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d.mantissa), d.exponent);
    return std::strtod(text, nullptr);
}

// The `count`-digit decimal nearest to `magnitude` (printf rounds the exact
// binary value), or the one on its other side when only that one reads back
// to `magnitude`: the nearest can fall just outside the narrow half of the
// rounding interval of a power of two.
std::optional<Decimal> round_trip(double magnitude, int count)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
    std::uint64_t mantissa = 0;
    char const* at = text;
    for (; *at != 'e'; ++at)
        if (*at != '.')
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*at - '0');
    Decimal nearest { mantissa, std::atoi(at + 1) - (count - 1) };
    double back = read_back(nearest);
    if (back == magnitude)
        return nearest;
    Decimal other { back < magnitude ? mantissa + 1 : mantissa - 1, nearest.exponent };
    if (read_back(other) == magnitude)
        return other;
    return std::nullopt;
}

}

std::string shortest(double value)
{
    if (!std::isfinite(value))
        return "null";
    // Negative zero is written as plain zero.
    if (value == 0)
        return "0";
    double magnitude = std::fabs(value);
    // Whether some decimal of n digits reads back grows with n, and 17 always
    // do: the fewest is found by halving.
    int low = 1, high = 17;
    std::optional<Decimal> found = round_trip(magnitude, high);
    while (low < high) {
        int middle = (low + high) / 2;
        if (auto decimal = round_trip(magnitude, middle)) {
            found = decimal;
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    Decimal d = *found;
    while (d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        ++d.exponent;
    }
    std::string digits = std::to_string(d.mantissa);
    // Written out without an exponent.
    int point = static_cast<int>(digits.size()) + d.exponent; // digits before the point
    std::string out = value < 0 ? "-" : "";
    if (point <= 0)
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (static_cast<size_t>(point) >= digits.size())
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    else
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    return out;
}

std::string fixed(double value, int decimals)
{
    // printf converts from the exact binary value and breaks exact ties to
    // even in the default rounding mode.
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::optional<double> parse_double(std::string_view text)
{
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
        rest.remove_prefix(1);
    auto lower_equals = [](std::string_view a, std::string_view word) {
        if (a.size() != word.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != word[i])
                return false;
        return true;
    };
    bool special = lower_equals(rest, "inf") || lower_equals(rest, "infinity") || lower_equals(rest, "nan");
    if (!special) {
        // Digits with at most one point, at least one digit, then an optional
        // exponent with at least one digit: strtod would also take hexadecimal
        // forms, white space and "nan(...)", none of which is a number here.
        size_t at = 0, digits = 0;
        auto is_digit = [&](size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
        while (is_digit(at))
            ++at, ++digits;
        if (at < rest.size() && rest[at] == '.')
            for (++at; is_digit(at); ++at)
                ++digits;
        if (digits == 0)
            return std::nullopt;
        if (at < rest.size() && (rest[at] == 'e' || rest[at] == 'E')) {
            ++at;
            if (at < rest.size() && (rest[at] == '+' || rest[at] == '-'))
                ++at;
            if (!is_digit(at))
                return std::nullopt;
            while (is_digit(at))
                ++at;
        }
        if (at != rest.size())
            return std::nullopt;
    }
    // Overflow reads as infinity and underflow as zero or the nearest
    // subnormal, as a correctly rounding parser gives them; strtod's ERANGE
    // only says which happened.
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

}
