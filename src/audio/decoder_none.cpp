// Platforms without FFmpeg's libraries decode with their tools only.
#include "audio/audio.h"

namespace kluva::pcm {

// Empty, yet it must be a complete type here: the defaulted move assignment and destructor below
// delete it through the unique_ptr.
struct Source::State {};

Source::Source(std::unique_ptr<State> state) : state_(std::move(state)) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

// With false, probe() and decode() go straight to the tools and never reach open().
bool Source::available() { return false; }

Result<Source> Source::open(std::filesystem::path const&)
{
    return fail("Audio probe failed. Choose a readable audio file or MIDI export.");
}

Result<Source> Source::open_bytes(std::string)
{
    return fail("Audio probe failed. Choose a readable audio file or MIDI export.");
}

probe::Info const& Source::info() const
{
    // Static, so the returned reference outlives the call.
    static probe::Info const none;
    return none;
}

Result<void> Source::decode(std::span<Output>) { return fail("Decode failed: no decoder in the process"); }

}
