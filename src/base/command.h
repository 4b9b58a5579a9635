// What every command of kluva-cli shares when it reads its arguments and
// prints its result: the argument list, the printer and the two option
// parsers. They keep the dispatcher's names (`cli::rate`, `cli::whole`)
// because they are the command line's own rules, but live here, below every
// module, so that a module's command handler can use them without depending
// on the dispatcher, which sits above every module.
#pragma once

#include "base/error.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kluva::cli {

// The arguments after the command name, in order.
using Args = std::vector<std::string>;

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
