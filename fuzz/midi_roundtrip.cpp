// Whatever parses either normalises into a file that parses again as format 1
// at 480 PPQ with every channel event kept, or fails with a normaliser text.
#include "analysis/analysis.h"
#include "midi/midi.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using kluva::convert::Midi;

static std::size_t channel_events(Midi const& midi)
{
    std::size_t count = 0;
    for (auto const& track : midi.tracks)
        for (auto const& event : track.events)
            count += event.bytes[0] < 0xF0;
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto midi = Midi::parse({ reinterpret_cast<char const*>(data), size });
    if (!midi)
        return 0;
    (void)midi->json(), (void)midi->warnings(), (void)midi->analysis();
    auto bytes = midi->normalize();
    if (!bytes) {
        static std::set<std::string> const texts { "Ambiguous multichannel drum track", "Cannot remap device-specific drum SysEx",
            "out of range integral type conversion attempted", "MIDI delta too large" };
        if (!texts.contains(bytes.error().text()))
            std::abort();
        return 0;
    }
    auto again = Midi::parse(*bytes);
    if (!again || again->format != 1 || again->ppq != 480 || channel_events(*again) != channel_events(*midi))
        std::abort();
    return 0;
}
