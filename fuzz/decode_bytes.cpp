// Any bytes opened and decoded in the process give a probe and samples, or a
// message, never a crash or an over-read, also with an output converted on
// a thread of its own; every delivered frame is whole.
#include "audio/audio.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto source = kluva::pcm::Source::open_bytes(std::string(reinterpret_cast<char const*>(data), size));
    if (!source)
        return 0;
    std::vector<kluva::pcm::Output> outputs(2);
    outputs[0].rate = 22050;
    // As the analysis's output: converted on a thread beside the decoder.
    outputs[0].apart = true;
    outputs[1].rate = 44100;
    for (auto& out : outputs)
        out.consume = [](std::span<float const> samples, std::uint16_t channels) -> kluva::Result<void> {
            if (channels == 0 || samples.size() % channels != 0)
                std::abort();
            return {};
        };
    (void)source->decode(outputs);
    return 0;
}
