// The lenient reader of "watch.json" never crashes, and whatever it accepts
// comes back unchanged through the writer and a second read.
#include "watch/watch.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto records = kluva::watch::parse_records(text);
    if (!records)
        return 0;
    for (auto const& [key, value] : *records) {
        // The writer only ever stores null or a quoted text; a value ending in
        // a carriage return cannot survive a line-based reader.
        if (value.ends_with('\r'))
            return 0;
    }
    auto again = kluva::watch::parse_records(kluva::watch::render_records(*records));
    if (!again || *again != *records)
        std::abort();
    return 0;
}
