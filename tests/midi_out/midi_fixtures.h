// Small Standard MIDI Files built byte by byte, and the reader of the message
// log that the KLUVA_MIDI_LOG backend writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kluva::testing::midi {

using Bytes = std::vector<std::uint8_t>;

struct TimedEvent {
    std::uint32_t delta;
    Bytes bytes;
};

// A whole file: header, then every track with an end-of-track after its last
// event (`tail` ticks later).
std::string smf(std::uint16_t format, std::uint16_t ppq, std::vector<std::vector<TimedEvent>> const& tracks,
    std::uint32_t tail = 0);

inline Bytes tempo(std::uint32_t microseconds_per_quarter)
{
    return { 0xFF, 0x51, 0x03, std::uint8_t(microseconds_per_quarter >> 16), std::uint8_t(microseconds_per_quarter >> 8),
        std::uint8_t(microseconds_per_quarter) };
}
inline Bytes note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity = 100)
{
    return { std::uint8_t(0x90 | channel), note, velocity };
}
inline Bytes note_off(std::uint8_t channel, std::uint8_t note) { return { std::uint8_t(0x80 | channel), note, 0 }; }

struct Logged {
    double seconds;
    std::string bytes; // "90 3c 64"
};

// Reads the log; a malformed line fails the current test.
std::vector<Logged> read_log(std::filesystem::path const& path);

// Seconds on the clock the log uses.
double monotonic_now();

// The messages of silencing: for each of the 16 channels in order, the note
// offs given for it, then sustain off and all notes off. With no note offs,
// the 32 controller messages.
std::vector<std::string> silencing(std::map<int, std::vector<std::string>> const& note_offs = {});

}
