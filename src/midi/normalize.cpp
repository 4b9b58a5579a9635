// Rewriting a parsed file into the one shape handed to GarageBand, and the
// advice given about it.
#include "midi/midi.h"

#include "base/text.h"
#include "midi/chunk.h"

#include <bit>
#include <map>
#include <set>
#include <utility>

namespace kluva::convert {

namespace {

constexpr char const* AMBIGUOUS_DRUMS = "Ambiguous multichannel drum track";
constexpr char const* DRUM_SYSEX = "Cannot remap device-specific drum SysEx";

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
    return Event { EventBytes(bytes), 0 };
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

    // What happens to one source event: it joins the conductor map, or it is
    // written to the output track of `group`, possibly with a new status.
    struct Plan {
        bool drums;
        bool split;
    };
    struct Placement {
        bool conductor;
        std::size_t group;
        std::uint8_t status; // 0 keeps the event's own status byte
    };
    auto place = [](Event const& event, Plan plan) {
        if (is_meta(event, META_TEMPO) || is_meta(event, META_TIME_SIGNATURE))
            return Placement { true, META_GROUP, 0 };
        std::uint8_t status = event.bytes[0];
        std::uint8_t replaced = 0;
        if (plan.drums && status < 0xF0)
            status = replaced = static_cast<std::uint8_t>((status & 0xF0) | DRUM_CHANNEL);
        std::size_t group = plan.split && status < 0xF0 ? status & 0x0F : META_GROUP;
        return Placement { false, group, replaced };
    };

    // First pass: every check, the conductor map and the list of output
    // tracks. Keyed by (tick, meta type), so at one tick the tempo precedes
    // the time signature, and a later event under the same key replaces an
    // earlier one.
    std::map<std::pair<std::uint64_t, std::uint8_t>, Event const*> conductor;
    struct Output {
        std::size_t track;
        std::size_t group;
        std::uint64_t end;
    };
    std::vector<Output> outputs;
    std::vector<Plan> plans;
    plans.reserve(tracks.size());
    std::uint64_t conductor_end = 0;
    std::size_t payload = 0;

    for (std::size_t index = 0; index < tracks.size(); ++index) {
        Track const& track = tracks[index];
        bool const drums = track.is_drums();
        std::uint16_t const channels = channel_set(track.events);
        int const channel_count = std::popcount(channels);
        if (drums && channel_count > 1)
            return fail(AMBIGUOUS_DRUMS);
        bool const foreign_channel = channels & ~(1u << DRUM_CHANNEL);
        Plan const plan { drums, format == 0 && channel_count >= 2 };
        plans.push_back(plan);

        std::uint64_t const end = rescale(track.end);
        conductor_end = std::max(conductor_end, end);

        std::uint32_t used_groups = 0;
        for (Event const& event : track.events) {
            payload += event.bytes.size() + 4;
            Placement const placement = place(event, plan);
            if (placement.conductor) {
                conductor.insert_or_assign(std::pair { rescale(event.tick), event.bytes[1] }, &event);
                continue;
            }
            // A device-specific message names its channel inside data we
            // cannot rewrite, so in a drum track it may only stay on channel 10.
            std::uint8_t const status = event.bytes[0];
            if (drums && (status == 0xF0 || status == 0xF7) && foreign_channel)
                return fail(DRUM_SYSEX);
            used_groups |= 1u << placement.group;
        }
        for (std::size_t group = 0; group <= META_GROUP; ++group)
            if (used_groups & 1u << group)
                outputs.push_back(Output { index, group, end });
    }

    Event const default_tempo = fixed_event({ 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20 });
    Event const default_meter = fixed_event({ 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 });
    conductor.try_emplace({ 0, META_TEMPO }, &default_tempo);
    conductor.try_emplace({ 0, META_TIME_SIGNATURE }, &default_meter);

    std::size_t const track_count = 1 + outputs.size();
    if (track_count > 0xFFFF)
        return fail(detail::INTEGER_RANGE);

    // Second pass: write. Source ticks never decrease within a track and
    // rescaling keeps their order, so events are written as they come, which
    // is the order a stable sort by tick would give.
    std::string bytes;
    bytes.reserve(14 + 12 * track_count + 8 * conductor.size() + payload);
    bytes.append("MThd\0\0\0\x06\0\x01", 10);
    bytes.push_back(static_cast<char>(track_count >> 8));
    bytes.push_back(static_cast<char>(track_count & 0xFF));
    bytes.append("\x01\xE0", 2);

    detail::ChunkWriter first(bytes);
    for (auto const& [key, event] : conductor)
        TRY(first.add(key.first, event->bytes));
    TRY(first.finish(conductor_end));

    for (Output const& output : outputs) {
        Plan const plan = plans[output.track];
        detail::ChunkWriter chunk(bytes);
        for (Event const& event : tracks[output.track].events) {
            Placement const placement = place(event, plan);
            if (!placement.conductor && placement.group == output.group)
                TRY(chunk.add(rescale(event.tick), event.bytes, placement.status));
        }
        TRY(chunk.finish(output.end));
    }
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
