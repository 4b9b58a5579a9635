// Live MIDI: the virtual source "Kluva Virtual MIDI" that GarageBand (or any
// other program) sees as an input, and the playback of a MIDI file through it.
//
// `prepare` reads and normalises a file exactly as conversion does, flattens
// it into a `Schedule` of channel messages with absolute times in
// microseconds, and opens the source. `Playback::play` then sends the messages
// at their times from the calling thread, measuring every time from the start
// of the pass so that lateness never accumulates, and sleeping at most 10 ms at
// a time so that a stop request or an interrupt is noticed promptly.
//
// The source keeps count of the notes it has started; silencing and dropping
// it ends every one of them, so a stopped or failed playback never leaves a
// note hanging in the receiving instrument.
#pragma once

#include "base/command.h"
#include "base/error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace kluva::convert {
struct Midi;
}

namespace kluva::platform::midi {
class Client;
}

namespace kluva::midi_out {

// Prints the names of the machine's MIDI sources and destinations:
// "Sources (N)", one "  name" line each, then the same for "Destinations".
Result<void> ports();

// The virtual source. Owned by one playback and used by one thread at a time;
// movable so that it can travel to a playback thread.
class Source {
public:
    static constexpr std::size_t CHANNELS = 16;
    static constexpr std::size_t NOTES = 128;

    // Creates the client and the virtual source. The backend is the message
    // log named by KLUVA_MIDI_LOG when that variable is set, else the
    // platform's (CoreMIDI on macOS, the ALSA sequencer on Linux).
    static Result<Source> create();

    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;
    // Silences, then removes the source and its client; failures are printed
    // to standard error, never raised.
    ~Source();

    // Sends one complete message now. After a successful send a 3-byte note on
    // with a non-zero velocity counts its note as sounding, and a note off (or
    // a note on with velocity 0) counts one fewer, never below zero.
    Result<void> send(std::span<std::uint8_t const> message);

    // For every channel: one note off per sounding count of every note, then
    // sustain off (CC 64) and all notes off (CC 123). Every channel is
    // processed even after a failure; the last failure is returned.
    Result<void> silence();

    // How many note-ons of `note` on `channel` still wait for their note-off.
    std::uint32_t sounding(std::uint8_t channel, std::uint8_t note) const;

private:
    explicit Source(std::unique_ptr<platform::midi::Client> client);
    void drop();

    std::unique_ptr<platform::midi::Client> client_;
    std::unique_ptr<std::array<std::uint32_t, CHANNELS * NOTES>> active_;
};

// Channel messages with absolute times, sorted by time.
struct Schedule {
    struct Message {
        std::uint64_t time_us;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Message> events;
    // From the start to the end of the longest track.
    std::uint64_t duration_us { 0 };
};

// Flattens a parsed, normalised file (format 1, 480 PPQ) into a schedule
// through its tempo map: events are ordered by tick, then track, then file
// order, and each tempo change applies from its own tick. Meta and
// system-exclusive events are never scheduled.
// Fails with the parser's errors, with "out of range integral type conversion
// attempted" for a time beyond 64-bit microseconds, and with "Aucun événement
// MIDI à lire dans ce fichier." when nothing is left to play.
Result<Schedule> schedule(convert::Midi const& normalized);

enum class Looping : bool { Off, On };

class Playback {
public:
    Playback(Schedule schedule, Source source);

    // Blocks until the playback ends: after the lead-in `wait`, sends every
    // message at its time; with Looping::On, silences and starts again after
    // each pass. `stop` (set by another thread) and signals::requested() end it with
    // success. `started` becomes true (release) once a message went out.
    // Consumes the playback: the source is dropped however it ends.
    Result<void> play(std::chrono::nanoseconds wait, Looping looping, std::atomic<bool> const& stop,
        std::atomic<bool>& started) &&;

    Schedule const& schedule() const { return schedule_; }

private:
    Schedule schedule_;
    Source source_;
};

// Loads, normalises and schedules a MIDI file and opens the virtual source.
Result<Playback> prepare(std::filesystem::path const& path);

// The command handlers: `midi-ports` and `midi-out FILE.mid [--wait SECS] [--loop]`.
Result<void> midi_ports_command(cli::Args const& args);
Result<void> midi_out_command(cli::Args const& args);

}
