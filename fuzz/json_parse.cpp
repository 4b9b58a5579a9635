// The reader never crashes, and what it accepts survives quote() and a second
// parse unchanged.
#include "base/text.h"
#include "json/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto object = kluva::json::parse(text);
    if (!object)
        return 0;
    // The text rebuilt here has to be valid JSON whenever the parse succeeded, because a failed
    // second parse counts as a crash.
    std::string again = "{";
    for (auto const& [name, value] : *object) {
        if (again.size() > 1)
            again += ",";
        // Strings are quoted afresh, while other kinds go back as their stored text, so 12 stays
        // 12 and "12" stays a string.
        again += kluva::quote(name) + ":" + (value.is_string() ? kluva::quote(value.text) : value.text);
    }
    again += "}";
    auto reparsed = kluva::json::parse(again);
    // With equal sizes, finding each original name below also rules out extra members.
    if (!reparsed || reparsed->size() != object->size())
        std::abort();
    for (auto const& [name, value] : *object) {
        auto it = reparsed->find(name);
        if (it == reparsed->end() || it->second.text != value.text || it->second.kind != value.kind)
            std::abort();
    }
    return 0;
}
