#include "midi_out/midi_out.h"
#include "platform/signals.h"

#include <limits>

namespace kluva::midi_out {

namespace {

constexpr std::uint64_t DEFAULT_WAIT_SECONDS = 2;

// Whole seconds as a clock duration; a wait beyond the clock's range (about
// 292 years) is the same as waiting for ever.
std::chrono::nanoseconds seconds(std::uint64_t count)
{
    constexpr auto LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
    if (count > LIMIT)
        return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(count));
}

}

Result<void> midi_out_command(cli::Args const& args)
{
    // "--" before the file lets a name that begins with "-" through.
    std::size_t const first = !args.empty() && args[0] == "--" ? 1 : 0;
    if (args.size() <= first)
        return fail("Expected MIDI file");
    std::filesystem::path file = args[first];
    std::uint64_t wait = DEFAULT_WAIT_SECONDS;
    Looping looping = Looping::Off;
    for (std::size_t i = first + 1; i < args.size(); ++i) {
        if (args[i] == "--wait") {
            if (i + 1 >= args.size())
                return fail("Missing wait in seconds");
            wait = TRY(cli::whole<std::uint64_t>(args[++i]));
        } else if (args[i] == "--loop") {
            looping = Looping::On;
        } else {
            return fail("Unknown option " + args[i]);
        }
    }
    TRY(signals::install(signals::Stop::Graceful));
    Playback playback = TRY(prepare(file));
    // Nothing in this command raises the stop flag: a signal ends the
    // playback, which silences its notes on the way out.
    std::atomic<bool> stop { false };
    std::atomic<bool> started { false };
    return std::move(playback).play(seconds(wait), looping, stop, started);
}

}
