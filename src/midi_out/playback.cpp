#include "midi_out/midi_out.h"
#include "platform/signals.h"

#include "midi/midi.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace kluva::midi_out {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::uint32_t DEFAULT_TEMPO_US = 500'000;
// The longest sleep, so that a stop request or an interrupt is seen promptly.
constexpr nanoseconds LONGEST_SLEEP = std::chrono::milliseconds(10);

Result<std::uint64_t> to_microseconds(unsigned __int128 scaled, std::uint16_t ppq)
{
    unsigned __int128 time = scaled / ppq;
    if (time > std::numeric_limits<std::uint64_t>::max())
        return fail("out of range integral type conversion attempted");
    return static_cast<std::uint64_t>(time);
}

// A schedule time as a clock offset; times beyond the clock's range (about
// 292 years) are never reached, which is what they mean in practice.
nanoseconds offset(std::uint64_t microseconds)
{
    constexpr std::uint64_t LIMIT = std::numeric_limits<nanoseconds::rep>::max() / 1000;
    if (microseconds > LIMIT)
        return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(microseconds * 1000));
}

enum class Waited { Due, Stopped };

// Waits until `target` after `from`, measured from `from` so that lateness
// never accumulates from one message to the next.
Waited wait_until(Clock::time_point from, nanoseconds target, std::atomic<bool> const& stop)
{
    for (;;) {
        if (stop.load(std::memory_order_acquire) || signals::requested())
            return Waited::Stopped;
        nanoseconds elapsed = Clock::now() - from;
        if (elapsed >= target)
            return Waited::Due;
        std::this_thread::sleep_for(std::min(target - elapsed, LONGEST_SLEEP));
    }
}

}

Result<Schedule> schedule(convert::Midi const& midi)
{
    std::vector<convert::Event const*> events;
    std::uint64_t end = 0;
    for (auto const& track : midi.tracks) {
        end = std::max(end, track.end);
        for (auto const& event : track.events)
            events.push_back(&event);
    }
    // Collected in track order, then file order; a stable sort keeps that
    // order within a tick, so the conductor's tempo changes come first.
    std::stable_sort(events.begin(), events.end(),
        [](convert::Event const* a, convert::Event const* b) { return a->tick < b->tick; });

    Schedule result;
    // Microseconds × PPQ since the start; 128 bits cannot overflow with
    // 64-bit ticks and 24-bit tempos.
    unsigned __int128 scaled = 0;
    std::uint64_t last_tick = 0;
    std::uint32_t tempo = DEFAULT_TEMPO_US;
    for (auto const* event : events) {
        scaled += static_cast<unsigned __int128>(event->tick - last_tick) * tempo;
        last_tick = event->tick;
        std::uint64_t time = TRY(to_microseconds(scaled, midi.ppq));
        auto const& bytes = event->bytes;
        if (bytes.size() == 6 && bytes[0] == 0xFF && bytes[1] == 0x51 && bytes[2] == 0x03) {
            tempo = (std::uint32_t(bytes[3]) << 16) | (std::uint32_t(bytes[4]) << 8) | bytes[5];
            continue;
        }
        if (bytes.empty() || bytes[0] >= 0xF0)
            continue;
        result.events.push_back({ time, bytes });
    }
    std::uint64_t tail = end > last_tick ? end - last_tick : 0;
    result.duration_us = TRY(to_microseconds(scaled + static_cast<unsigned __int128>(tail) * tempo, midi.ppq));
    if (result.events.empty())
        return fail("Aucun \u00e9v\u00e9nement MIDI \u00e0 lire dans ce fichier.");
    return result;
}

Result<Playback> prepare(std::filesystem::path const& path)
{
    convert::Midi midi = TRY(convert::midi_file(path));
    std::string normalized = TRY(midi.normalize());
    convert::Midi reread = TRY(convert::Midi::parse(normalized));
    Schedule planned = TRY(schedule(reread));
    auto source = Source::create();
    if (!source)
        return fail("Impossible de d\u00e9marrer CoreMIDI. " + source.error().text());
    return Playback(std::move(planned), std::move(*source));
}

Playback::Playback(Schedule schedule, Source source)
    : schedule_(std::move(schedule))
    , source_(std::move(source))
{
}

Result<void> Playback::play(nanoseconds wait, Looping looping, std::atomic<bool> const& stop,
    std::atomic<bool>& started) &&
{
    // Taken out of the playback so that they are released on every way out,
    // the source last: dropping it silences and removes it.
    Source source = std::move(source_);
    Schedule planned = std::move(schedule_);

    if (wait_until(Clock::now(), wait, stop) == Waited::Stopped)
        return {};
    nanoseconds duration = offset(planned.duration_us);
    for (;;) {
        Clock::time_point pass = Clock::now();
        for (auto const& message : planned.events) {
            if (wait_until(pass, offset(message.time_us), stop) == Waited::Stopped)
                return {};
            TRY(source.send(message.bytes));
            started.store(true, std::memory_order_release);
        }
        if (wait_until(pass, duration, stop) == Waited::Stopped)
            return {};
        if (looping == Looping::Off)
            return {};
        TRY(source.silence());
        if (planned.duration_us == 0)
            return fail("Cannot loop a zero-duration sequence");
    }
}

}
