// The companion's reader of server answers never crashes, however deep or
// broken the text, and what it accepts is still accepted with the object
// wrapped as a member of another object, whose own top level then has no
// text or boolean members.
#include "companion/companion.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto members = kluva::companion::top_level_members(text);
    if (!members)
        return 0;
    // Wrapping adds a level; texts near the nesting limit may be refused then.
    std::size_t opening = 0;
    for (char c : text)
        opening += c == '{' || c == '[';
    if (opening > 32)
        return 0;
    auto outer = kluva::companion::top_level_members("{\"inner\":" + std::string(text) + "}");
    if (!outer || !outer->strings.empty() || !outer->booleans.empty())
        std::abort();
    return 0;
}
