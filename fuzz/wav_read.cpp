// Any bytes give a Wave or a message, never an over-read; an accepted Wave's
// data lies inside the file and every sample of it can be read.
#include "audio/audio.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the encoding, so both checks are explored.
    auto encoding = (data[0] & 1) ? kluva::pcm::Encoding::Float32 : kluva::pcm::Encoding::Int24;
    std::string bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto wave = kluva::pcm::Wave::parse(bytes, encoding);
    if (!wave)
        return 0;
    if (wave->data_start() > wave->data_end() || wave->data_end() > bytes.size() || wave->data_start() < 20)
        std::abort();
    if (wave->channels() < 1 || wave->channels() > 2 || wave->sample_rate() == 0 || wave->sample_count() == 0)
        std::abort();
    if (encoding == kluva::pcm::Encoding::Float32) {
        auto peak = wave->float_peak();
        if (peak && !(*peak >= 0.0))
            std::abort();
    } else if (wave->samples().size() != wave->sample_count()) {
        std::abort();
    }
    return 0;
}
