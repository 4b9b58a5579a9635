// Number texts for the hand-written JSON and reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kluva {

// The shortest decimal text that reads back to the same double, never with an
// exponent and without a trailing ".0": 2.0 → "2", 0.5 → "0.5",
// 1e-7 → "0.0000001", 119.99976000048 stays as it is. Non-finite values give
// "null".
std::string shortest(double value);

// Fixed-point text with `decimals` digits after the point, rounded from the
// exact binary value with ties to even (0.125 → "0.125" at three decimals,
// 12.5 → "12" at none).
std::string fixed(double value, int decimals);

// A whole text read as a double: an optional sign, decimal digits with an
// optional point and an optional exponent ("12", "-0.5", "1.5e3", ".5", "5."),
// or "inf", "infinity" or "nan" in any case. Rounded correctly; out of range
// reads as infinity or zero. Anything else, white space included, is nullopt.
std::optional<double> parse_double(std::string_view text);

}
