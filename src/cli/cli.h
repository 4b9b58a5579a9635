// The command-line dispatcher of kluva-cli, its usage text and the option
// parsers that several commands share.
#pragma once

#include "base/error.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kluva::cli {

extern std::string_view const USAGE;

// "kluva-cli " and the version, as `--version` and `version` print it.
extern std::string_view const VERSION_LINE;

using Args = std::vector<std::string>;
using Handler = Result<void> (*)(Args const& args);

// Dispatches on args[0] (the program name already removed).
Result<void> run(Args const& args);

// Writes text to standard output in full; a closed reader gives the system
// error (EPIPE) rather than a signal.
Result<void> print(std::string_view text);

// "44100" → 44100, "48000" → 48000; anything else fails.
Result<std::uint32_t> rate(std::string_view text);

// An optional '+' then decimal digits, within the range of T.
template<typename T>
    requires std::is_unsigned_v<T>
Result<T> whole(std::string_view text)
{
    if (text.empty())
        return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return fail("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9')
            return fail("invalid digit found in string");
    T value {};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return fail("number too large to fit in target type");
    if (error != std::errc() || end != digits.data() + digits.size())
        return fail("invalid digit found in string");
    return value;
}

}
