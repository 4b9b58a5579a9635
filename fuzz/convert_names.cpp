// Whatever name an upload or a command line presents, its result is named
// inside the output folder: the stem is never empty, never a path, always
// valid UTF-8, and every candidate of the series lies directly in `out`.
#include "base/text.h"
#include "convert/convert.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view name(reinterpret_cast<char const*>(data), size);
    std::string stem = kluva::convert::stem(name);
    if (stem.empty() || stem.find('/') != std::string::npos || !kluva::is_utf8(stem))
        std::abort();
    std::filesystem::path const out = "/music/Kluva";
    for (unsigned k : { 1u, 2u, kluva::convert::NAME_SERIES_LIMIT }) {
        auto candidate = kluva::convert::available(out, stem, "wav", k);
        if (candidate.parent_path() != out || candidate.filename() == ".." || candidate.filename() == ".")
            std::abort();
        if (kluva::convert::sidecar(candidate).parent_path() != out)
            std::abort();
    }
    return 0;
}
