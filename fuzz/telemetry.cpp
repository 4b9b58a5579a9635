// The WAV and AIFF readers never crash or read past the bytes, and a table
// made while decoding block by block equals the table of the decoded samples.
#include "audio_telemetry/telemetry.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    namespace telemetry = kluva::audio_telemetry;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    std::string const table = telemetry::table(bytes);
    if (table.size() % telemetry::FRAME_BYTES != 0)
        std::abort();
    bool const riff = bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
    auto const decoded = riff ? telemetry::wav(bytes) : telemetry::aiff(bytes);
    bool const aiff_form = bytes.size() >= 12 && bytes.substr(0, 4) == "FORM" && bytes.substr(8, 3) == "AIF"
        && (bytes[11] == 'F' || bytes[11] == 'C');
    if ((riff || aiff_form) && decoded && telemetry::table(decoded->samples, decoded->rate) != table)
        std::abort();
    if (!decoded && !table.empty())
        std::abort();
    return 0;
}
