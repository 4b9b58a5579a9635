// Rewriting a parsed file into the one shape handed to GarageBand, and the
// advice given about it.
#include "convert/midi.h"

#include "base/text.h"

#include <array>
#include <bit>
#include <map>
#include <set>
#include <utility>

namespace kluva::convert {

namespace {

constexpr char const* AMBIGUOUS_DRUMS = "Ambiguous multichannel drum track";
constexpr char const* DRUM_SYSEX = "Cannot remap device-specific drum SysEx";
constexpr char const* INTEGER_RANGE = "out of range integral type conversion attempted";

constexpr char const* WARNING_TEMPOS = "Plusieurs tempos au tick 0. V\u00e9rifiez le tempo du projet.";
constexpr char const* WARNING_PROGRAMS
    = "Plusieurs programmes partagent le canal 10 apr\u00e8s remappage. V\u00e9rifiez les timbres.";

constexpr std::uint8_t META = 0xFF;
constexpr std::uint8_t META_TEMPO = 0x51;
constexpr std::uint8_t META_TIME_SIGNATURE = 0x58;
constexpr std::uint8_t DRUM_CHANNEL = 9;
// The group of a track's meta and system-exclusive events when it is split by channel.
constexpr std::size_t META_GROUP = 16;

bool is_channel_event(Event const& event) { return event.bytes[0] < 0xF0; }

bool is_meta(Event const& event, std::uint8_t type)
{
    return event.bytes.size() >= 2 && event.bytes[0] == META && event.bytes[1] == type;
}

// Bit n set when some channel event of the track is on channel index n.
std::uint16_t channel_set(std::span<Event const> events)
{
    std::uint16_t set = 0;
    for (Event const& event : events)
        if (is_channel_event(event))
            set |= static_cast<std::uint16_t>(1u << (event.bytes[0] & 0x0F));
    return set;
}

// The bytes after a meta event's type and length: FF, type, then a
// variable-length quantity whose last byte has bit 7 clear.
std::string_view meta_data(Event const& event)
{
    std::size_t i = 2;
    while (i < event.bytes.size() && event.bytes[i] & 0x80)
        ++i;
    ++i;
    if (i > event.bytes.size())
        return {};
    return { reinterpret_cast<char const*>(event.bytes.data()) + i, event.bytes.size() - i };
}

Event fixed_event(std::initializer_list<std::uint8_t> bytes)
{
    return Event { std::vector<std::uint8_t>(bytes), 0 };
}

}

bool Track::is_drums(std::span<Event const> events)
{
    for (Event const& event : events) {
        if (!is_meta(event, 0x03))
            continue;
        // Both words are ASCII, and Unicode lower-casing maps no non-ASCII
        // character onto a lone ASCII letter of either word (İ becomes "i"
        // plus a combining dot, which breaks the word), so lower-casing the
        // ASCII letters of the decoded name gives the same answer.
        std::string name = utf8_lossy(meta_data(event));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (name.find("drum") != std::string::npos || name.find("percussion") != std::string::npos)
            return true;
    }
    return false;
}

Result<std::string> Midi::normalize() const
{
    std::uint64_t const source_ppq = ppq;
    auto rescale = [&](std::uint64_t tick) { return (tick * NORMALIZED_PPQ + source_ppq / 2) / source_ppq; };

    // Keyed by (tick, meta type): at one tick the tempo precedes the time
    // signature, and a later event at the same key replaces an earlier one.
    std::map<std::pair<std::uint64_t, std::uint8_t>, Event> conductor;
    struct Output {
        std::vector<Event> events;
        std::uint64_t end;
    };
    std::vector<Output> outputs;
    std::uint64_t conductor_end = 0;
    std::size_t payload = 0;

    for (Track const& track : tracks) {
        bool const drums = track.is_drums();
        std::uint16_t const channels = channel_set(track.events);
        int const channel_count = std::popcount(channels);
        if (drums && channel_count > 1)
            return fail(AMBIGUOUS_DRUMS);
        bool const foreign_channel = channels & ~(1u << DRUM_CHANNEL);
        bool const split = format == 0 && channel_count >= 2;

        std::uint64_t const end = rescale(track.end);
        conductor_end = std::max(conductor_end, end);

        std::array<std::vector<Event>, META_GROUP + 1> groups;
        if (!split)
            groups[META_GROUP].reserve(track.events.size());
        for (Event const& source : track.events) {
            Event event { source.bytes, rescale(source.tick) };
            payload += event.bytes.size() + 4;
            if (is_meta(event, META_TEMPO) || is_meta(event, META_TIME_SIGNATURE)) {
                conductor.insert_or_assign(std::pair { event.tick, event.bytes[1] }, std::move(event));
                continue;
            }
            std::uint8_t& status = event.bytes[0];
            if (drums) {
                if (status == 0xF0 || status == 0xF7) {
                    // A device-specific message names its own channel inside
                    // data we cannot rewrite; it may only stay where it is.
                    if (foreign_channel)
                        return fail(DRUM_SYSEX);
                } else if (status < 0xF0) {
                    status = static_cast<std::uint8_t>((status & 0xF0) | DRUM_CHANNEL);
                }
            }
            std::size_t group = split && status < 0xF0 ? status & 0x0F : META_GROUP;
            groups[group].push_back(std::move(event));
        }
        for (auto& group : groups)
            if (!group.empty())
                outputs.push_back(Output { std::move(group), end });
    }

    conductor.try_emplace({ 0, META_TEMPO }, fixed_event({ 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20 }));
    conductor.try_emplace({ 0, META_TIME_SIGNATURE }, fixed_event({ 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 }));

    std::size_t const track_count = 1 + outputs.size();
    if (track_count > 0xFFFF)
        return fail(INTEGER_RANGE);

    std::string bytes;
    bytes.reserve(14 + 12 * track_count + 8 * conductor.size() + payload);
    bytes.append("MThd\0\0\0\x06\0\x01", 10);
    bytes.push_back(static_cast<char>(track_count >> 8));
    bytes.push_back(static_cast<char>(track_count & 0xFF));
    bytes.append("\x01\xE0", 2);

    std::vector<Event> conductor_events;
    conductor_events.reserve(conductor.size());
    for (auto& [key, event] : conductor)
        conductor_events.push_back(std::move(event));
    conductor.clear();
    TRY(encode_track(bytes, std::move(conductor_events), conductor_end));
    for (Output& output : outputs)
        TRY(encode_track(bytes, std::move(output.events), output.end));
    return bytes;
}

std::vector<std::string> Midi::warnings() const
{
    std::vector<std::string> texts;

    std::size_t tick0_tempos = 0;
    for (Track const& track : tracks)
        for (Event const& event : track.events)
            if (event.tick == 0 && is_meta(event, META_TEMPO))
                ++tick0_tempos;
    if (tick0_tempos >= 2)
        texts.emplace_back(WARNING_TEMPOS);

    // Program changes that will sound on channel 10 after normalisation.
    std::set<std::uint8_t> programs;
    std::set<std::size_t> sources;
    bool remapped = false;
    for (std::size_t index = 0; index < tracks.size(); ++index) {
        Track const& track = tracks[index];
        bool const drums = track.is_drums();
        for (Event const& event : track.events) {
            auto const& b = event.bytes;
            if (b.size() != 2 || (b[0] & 0xF0) != 0xC0)
                continue;
            if (b[0] != 0xC9 && !drums)
                continue;
            programs.insert(b[1]);
            sources.insert(index);
            remapped = remapped || b[0] != 0xC9;
        }
    }
    if (sources.size() > 1 && remapped && programs.size() > 1)
        texts.emplace_back(WARNING_PROGRAMS);
    return texts;
}

}
