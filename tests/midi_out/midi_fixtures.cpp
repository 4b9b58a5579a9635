/*
 * Builds Standard MIDI File bytes in memory, and turns the message log back into entries that
 * tests can compare with an expected list. smf finishes each track's body before writing its
 * chunk, because the byte count comes ahead of the data. silencing spells messages the way
 * read_log returns them, so expected and logged sequences compare as plain strings.
 */
#include "midi_fixtures.h"

#include "midi/midi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace kluva::testing::midi {

namespace {

// Deltas here are small, so the writer's own encoder cannot refuse them.
void put_vlq(std::string& out, std::uint32_t value)
{
    convert::put_vlq(out, value).value();
}

// Most significant byte first: 480 in two bytes gives 01 E0. Bits that do not fit in `bytes` bytes
// are dropped.
void put_be(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out += char((value >> (8 * i)) & 0xFF);
}

}

std::string smf(std::uint16_t format, std::uint16_t ppq, std::vector<std::vector<TimedEvent>> const& tracks, std::uint32_t tail)
{
    std::string out = "MThd";
    put_be(out, 6, 4);
    put_be(out, format, 2);
    put_be(out, std::uint32_t(tracks.size()), 2);
    put_be(out, ppq, 2);
    for (auto const& track : tracks) {
        std::string body;
        for (auto const& event : track) {
            put_vlq(body, event.delta);
            body.append(event.bytes.begin(), event.bytes.end());
        }
        put_vlq(body, tail);
        body += "\xFF\x2F";
        // Appended as a char, because a zero inside the literal above would end the C string and
        // be lost.
        body += '\0';
        out += "MTrk";
        put_be(out, std::uint32_t(body.size()), 4);
        out += body;
    }
    return out;
}

std::vector<Logged> read_log(std::filesystem::path const& path)
{
    static std::regex const LINE(R"(^(\d+\.\d{6})((?: [0-9a-f]{2})+)$)");
    std::vector<Logged> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, LINE)) {
            ADD_FAILURE() << "malformed log line: " << line;
            continue;
        }
        // The second group starts with the space before the first byte; substr(1) drops it.
        entries.push_back({ std::stod(match[1].str()), match[2].str().substr(1) });
    }
    return entries;
}

double monotonic_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> silencing(std::map<int, std::vector<std::string>> const& note_offs)
{
    static char const* const HEX = "0123456789abcdef";
    std::vector<std::string> lines;
    for (int channel = 0; channel < 16; ++channel) {
        if (auto found = note_offs.find(channel); found != note_offs.end())
            lines.insert(lines.end(), found->second.begin(), found->second.end());
        std::string status = std::string("b") + HEX[channel];
        lines.push_back(status + " 40 00");
        lines.push_back(status + " 7b 00");
    }
    return lines;
}

}
