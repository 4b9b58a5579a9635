// Small byte builders for Standard MIDI File fixtures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::testing::smf {

// Taking ints lets callers write values such as 0x90 | channel in braces without narrowing errors.
// Only the low 8 bits are kept, and zero bytes survive.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

inline std::string be16(unsigned v) { return bytes({ int(v >> 8 & 0xFF), int(v & 0xFF) }); }
inline std::string be32(std::uint32_t v)
{
    return bytes({ int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF) });
}

// The track count is taken as given and not checked against the chunks that follow.
inline std::string header(unsigned format, unsigned tracks, unsigned division)
{
    return "MThd" + be32(6) + be16(format) + be16(tracks) + be16(division);
}

inline std::string chunk(std::string_view body) { return "MTrk" + be32(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// A minimal delta time (any value below 2^28).
inline std::string delta(std::uint32_t v)
{
    std::string out;
    // Each further group of seven bits adds a byte in front, marked by its top bit: 127 stays 7F,
    // 128 becomes 81 00 and 480 becomes 83 60.
    if (v >= 1u << 21)
        out.push_back(static_cast<char>(0x80 | (v >> 21 & 0x7F)));
    if (v >= 1u << 14)
        out.push_back(static_cast<char>(0x80 | (v >> 14 & 0x7F)));
    if (v >= 1u << 7)
        out.push_back(static_cast<char>(0x80 | (v >> 7 & 0x7F)));
    out.push_back(static_cast<char>(v & 0x7F));
    return out;
}

inline std::string end_of_track(std::uint32_t d = 0) { return delta(d) + bytes({ 0xFF, 0x2F, 0x00 }); }

// Channels count from 0 here, so 9 is the drum channel 10 and gives status 0x99. A velocity of 0
// makes this a note-off by MIDI convention.
inline std::string note_on(std::uint32_t d, int channel, int note, int velocity = 100)
{
    return delta(d) + bytes({ 0x90 | channel, note, velocity });
}
inline std::string note_off(std::uint32_t d, int channel, int note)
{
    return delta(d) + bytes({ 0x80 | channel, note, 0 });
}
inline std::string program(std::uint32_t d, int channel, int number)
{
    return delta(d) + bytes({ 0xC0 | channel, number });
}
// Microseconds per quarter note in three bytes: 500000 is 07 A1 20, or 120 BPM.
inline std::string tempo(std::uint32_t d, std::uint32_t micros)
{
    return delta(d) + bytes({ 0xFF, 0x51, 0x03, int(micros >> 16 & 0xFF), int(micros >> 8 & 0xFF), int(micros & 0xFF) });
}
// The denominator is a power of two, so 6 and 3 mean 6/8.
inline std::string meter(std::uint32_t d, int numerator, int denominator_power)
{
    return delta(d) + bytes({ 0xFF, 0x58, 0x04, numerator, denominator_power, 0x18, 0x08 });
}
// The mask turns a negative count of flats into its byte, -3 into FD.
inline std::string key_signature(std::uint32_t d, int sharps_or_flats, int mode)
{
    return delta(d) + bytes({ 0xFF, 0x59, 0x02, sharps_or_flats & 0xFF, mode });
}
// The length is written as one byte, which is right up to 127 characters.
inline std::string track_name(std::uint32_t d, std::string_view name)
{
    return delta(d) + bytes({ 0xFF, 0x03, static_cast<int>(name.size()) }) + std::string(name);
}
// The data must bring its own closing F7, which the length counts.
inline std::string sysex(std::uint32_t d, std::string_view data)
{
    return delta(d) + bytes({ 0xF0, static_cast<int>(data.size()) }) + std::string(data);
}

// A whole file: header and one chunk per body, each body closed by the caller.
inline std::string file(unsigned format, unsigned division, std::vector<std::string> const& bodies)
{
    std::string out = header(format, static_cast<unsigned>(bodies.size()), division);
    for (auto const& body : bodies)
        out += chunk(body);
    return out;
}

}
