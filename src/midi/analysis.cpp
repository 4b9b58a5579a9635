// Tempo and key of a parsed MIDI file, in the same record audio analysis fills.
#include "midi/midi.h"

#include "analysis/analysis.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace kluva::convert {

namespace {

// Both tables run from seven flats to seven sharps and are indexed by that count plus 7, so index
// 7 is C major or A minor.
constexpr std::array<char const*, 15> MAJOR_NAMES { "Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "C#" };
constexpr std::array<char const*, 15> MINOR_NAMES { "Ab", "Eb", "Bb", "F", "C", "G", "D", "A", "E", "B", "F#", "C#", "G#", "D#", "A#" };

// The exact size check is what lets analysis() read bytes 3 to 5 without a further test.
bool is_tempo(Event const& event)
{
    auto const& b = event.bytes;
    return b.size() == 6 && b[0] == 0xFF && b[1] == 0x51 && b[2] == 0x03;
}

bool is_key_signature(Event const& event)
{
    auto const& b = event.bytes;
    return b.size() == 5 && b[0] == 0xFF && b[1] == 0x59 && b[2] == 0x02;
}

// Start ticks of the notes sounding on one (channel, note), oldest first.
struct Sounding {
    std::vector<std::uint64_t> starts;
    // Index of the oldest unfinished note. Advancing it avoids shifting the vector on each pop.
    std::size_t head { 0 };

    bool empty() const { return head == starts.size(); }
    void push(std::uint64_t tick) { starts.push_back(tick); }
    // Must not be called when empty. Once the last note is taken the storage is rewound, so it
    // does not grow with every note of the track.
    std::uint64_t pop()
    {
        std::uint64_t tick = starts[head++];
        if (empty()) {
            starts.clear();
            head = 0;
        }
        return tick;
    }
};

// How long each pitch class sounds, in ticks, over every track; drums
// (channel index 9) carry no pitch and are left out.
std::array<double, 12> pitch_class_durations(std::vector<Track> const& tracks)
{
    std::array<double, 12> totals {};
    std::unordered_map<std::uint16_t, Sounding> sounding;
    for (Track const& track : tracks) {
        // Notes are paired within one track; a note-off in another track does not end them.
        sounding.clear();
        for (Event const& event : track.events) {
            auto const& b = event.bytes;
            if (b.size() != 3 || (b[0] & 0x0F) == 9)
                continue;
            std::uint8_t const kind = b[0] & 0xF0;
            // Channel in the high byte, note in the low: channel index 2, note 60 gives 0x023C.
            std::uint16_t const slot = static_cast<std::uint16_t>((b[0] & 0x0F) << 8 | b[1]);
            // A note-on with velocity 0 means note-off, so it falls through to the next branch.
            if (kind == 0x90 && b[2] > 0) {
                sounding[slot].push(event.tick);
            } else if (kind == 0x80 || kind == 0x90) {
                auto it = sounding.find(slot);
                // Overlapping notes end oldest first: starts at 0 and 100 with ends at 150 and 300
                // add 150 and 200. A note-off with nothing sounding is ignored.
                if (it != sounding.end() && !it->second.empty())
                    totals[b[1] % 12] += static_cast<double>(event.tick - it->second.pop());
            }
        }
        // Notes without a note-off last until the end of the track. The low byte of the slot gives
        // the note back.
        for (auto& [slot, notes] : sounding)
            while (!notes.empty())
                totals[(slot & 0xFF) % 12] += static_cast<double>(track.end - notes.pop());
    }
    return totals;
}

}

analysis::Analysis Midi::analysis() const
{
    analysis::Analysis result;
    Event const* key_signature = nullptr;
    for (Track const& track : tracks) {
        for (Event const& event : track.events) {
            if (is_tempo(event)) {
                auto const& b = event.bytes;
                // Microseconds per quarter note, high byte first: 07 A1 20 is 500000, which gives
                // 120 BPM.
                std::uint32_t const micros = static_cast<std::uint32_t>(b[3] << 16 | b[4] << 8 | b[5]);
                result.tempo_changes.push_back({ event.tick, 60'000'000.0 / micros });
            } else if (is_key_signature(event) && (!key_signature || event.tick < key_signature->tick)) {
                // Only a strictly earlier tick replaces the choice, so at equal ticks the first
                // one in track order stays.
                key_signature = &event;
            }
        }
    }
    // Changes were gathered track by track, so they need ordering by tick; the stable sort keeps
    // track order at equal ticks.
    std::stable_sort(result.tempo_changes.begin(), result.tempo_changes.end(),
        [](analysis::TempoChange const& a, analysis::TempoChange const& b) { return a.tick < b.tick; });

    // 120 BPM is the MIDI default when no tempo is set.
    result.bpm = result.tempo_changes.empty() ? 120.0 : result.tempo_changes.front().bpm;
    result.bpm_confidence = 1;
    result.beat_offset_seconds = 0.0;

    if (key_signature) {
        // The count is a signed byte: 0xFD is -3, giving index 4, Eb major or C minor.
        auto const sharps_or_flats = static_cast<std::int8_t>(key_signature->bytes[3]);
        bool const major = key_signature->bytes[4] == 0;
        auto const& names = major ? MAJOR_NAMES : MINOR_NAMES;
        // The parser admits only -7..7; clamp so a hand-built value cannot index out of range.
        int const index = std::clamp<int>(sharps_or_flats, -7, 7) + 7;
        result.key = std::string(names[static_cast<std::size_t>(index)]) + (major ? " major" : " minor");
        result.key_confidence = 1;
    } else if (auto key = analysis::key(pitch_class_durations(tracks))) {
        // Without a key signature the key is estimated from the sounding times and carries the
        // estimate's own confidence.
        result.key = std::move(key->text);
        result.key_confidence = key->confidence;
    }
    return result;
}

}
