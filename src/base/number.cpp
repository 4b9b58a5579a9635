#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kluva {

std::string shortest(double value)
{
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    // Rebuild the scientific form "d.ddde±x" as a plain decimal.
    bool negative = text.front() == '-';
    if (negative)
        text.erase(0, 1);
    auto e = text.find('e');
    int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits = text.substr(0, e);
    if (auto dot = digits.find('.'); dot != std::string::npos)
        digits.erase(dot, 1);
    std::string out;
    int point = exponent + 1; // digits before the decimal point
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    // Negative zero is written as plain zero.
    if (out == "0")
        negative = false;
    return negative ? "-" + out : out;
}

std::string fixed(double value, int decimals)
{
    // glibc's printf converts from the exact binary value and breaks exact
    // ties to even in the default rounding mode.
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

}
