/*
 * Checks the rewriting of MIDI files into one standard shape: format 1, 480 ticks per quarter,
 * with tempo and meter gathered in the first track. Sources are built in memory, parsed,
 * normalised and parsed again, so most checks read the written bytes back rather than an internal
 * state. Events are compared by their full bytes and absolute ticks, and the end of a track is
 * compared separately. Other tests cover refusals, the warnings drawn from the source file and the
 * naming rule that marks a track as drums.
 */
#include "midi/midi.h"

#include "midi_builder.h"

#include <gtest/gtest.h>

namespace kluva::convert {
namespace {

using namespace testing::smf;
using Bytes = std::vector<std::uint8_t>;

// 07 A1 20 is 500000 microseconds per quarter, 120 BPM.
Bytes const DEFAULT_TEMPO { 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20 };
// 4/4: the second 4 is written as the power 2, since 2^2 = 4.
Bytes const DEFAULT_METER { 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 };

// A failed parse is reported here and gives a default Midi, so the helper can return a value and
// the test can go on.
Midi parsed(std::string const& bytes)
{
    auto midi = Midi::parse(bytes);
    EXPECT_TRUE(midi.has_value()) << midi.error().text();
    return midi.value_or(Midi {});
}

// Normalises and reads the result back, which must be format 1 at 480 PPQ.
Midi normalized(std::string const& bytes)
{
    auto out = parsed(bytes).normalize();
    EXPECT_TRUE(out.has_value()) << out.error().text();
    // The bytes may be read only on success, and EXPECT does not stop the function.
    if (!out)
        return {};
    Midi midi = parsed(*out);
    EXPECT_EQ(midi.format, 1);
    EXPECT_EQ(midi.ppq, 480);
    return midi;
}

using Expected = std::vector<std::pair<Bytes, std::uint64_t>>;

// Ticks are absolute, counted from the start of the track. The end-of-track event is not in the
// list; its tick is passed as the end.
void expect_track(Track const& track, Expected const& expected, std::uint64_t end)
{
    // The sizes must match before the loop indexes both lists. ASSERT leaves only this function,
    // so the calling test still runs its other checks.
    ASSERT_EQ(track.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(track.events[i].bytes, expected[i].first);
        EXPECT_EQ(track.events[i].tick, expected[i].second);
    }
    EXPECT_EQ(track.end, end);
}

// Gives the name event as the parser stores it, without a delta. The length is one byte, so names
// must stay short.
Bytes name_bytes(std::string_view name)
{
    Bytes b { 0xFF, 0x03, static_cast<std::uint8_t>(name.size()) };
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST(MidiNormalize, SplitsAFormatZeroTrackByChannelWithTheMetaTrackLast)
{
    std::string body = track_name(0, "Song") + tempo(0, 600000) + note_on(0, 9, 36) + note_on(0, 1, 64) + note_on(0, 0, 60)
        + program(0, 1, 33) + note_off(480, 0, 60) + note_off(0, 1, 64) + note_off(0, 9, 36) + sysex(0, bytes({ 0x7E, 0xF7 }))
        + end_of_track(480);
    Midi midi = normalized(file(0, 480, { body }));
    // One conductor track, three channels in use and one track for the remaining meta and SysEx
    // events make five.
    ASSERT_EQ(midi.tracks.size(), 5u);
    // 09 27 C0 is the 600000 from the source. The meter was missing, so the default is added. Each
    // track of the split ends at 960, the end of the single source track, even though the notes
    // stop at 480.
    expect_track(midi.tracks[0], { { { 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0 }, 0 }, { DEFAULT_METER, 0 } }, 960);
    expect_track(midi.tracks[1], { { { 0x90, 60, 100 }, 0 }, { { 0x80, 60, 0 }, 480 } }, 960);
    // The program change stays behind the note-on at the same tick: splitting keeps file order
    // within a channel. The tracks themselves go by channel number, although channel 10 came first
    // in the source.
    expect_track(midi.tracks[2], { { { 0x91, 64, 100 }, 0 }, { { 0xC1, 33 }, 0 }, { { 0x81, 64, 0 }, 480 } }, 960);
    expect_track(midi.tracks[3], { { { 0x99, 36, 100 }, 0 }, { { 0x89, 36, 0 }, 480 } }, 960);
    // The name and the SysEx belong to no channel, so they end up together here. The SysEx keeps
    // its length byte, 2, which counts the F7.
    expect_track(midi.tracks[4], { { name_bytes("Song"), 0 }, { { 0xF0, 0x02, 0x7E, 0xF7 }, 480 } }, 960);
}

TEST(MidiNormalize, KeepsFormatOneTracksWholeAndDropsConductorOnlyTracks)
{
    std::string conductor = tempo(0, 500000) + meter(0, 3, 2) + end_of_track(1920);
    std::string notes = note_on(0, 0, 60) + note_on(0, 1, 62) + note_off(480, 0, 60) + note_off(0, 1, 62) + end_of_track(0);
    Midi midi = normalized(file(1, 480, { conductor, notes, end_of_track(10) }));
    // The first source track held only tempo and meter, which moved to the conductor, and the
    // third held nothing. Both disappear.
    ASSERT_EQ(midi.tracks.size(), 2u);
    // The conductor lasts as long as the longest source track, 1920.
    expect_track(midi.tracks[0], { { DEFAULT_TEMPO, 0 }, { { 0xFF, 0x58, 0x04, 3, 2, 0x18, 0x08 }, 0 } }, 1920);
    // Unlike a format 0 file, a track with two channels is not split, and it keeps its own end,
    // 480.
    expect_track(midi.tracks[1], { { { 0x90, 60, 100 }, 0 }, { { 0x91, 62, 100 }, 0 }, { { 0x80, 60, 0 }, 480 }, { { 0x81, 62, 0 }, 480 } }, 480);
}

TEST(MidiNormalize, RescalesTicksToFourHundredEightyRoundingHalvesUp)
{
    struct Case {
        unsigned ppq;
        std::uint32_t tick;
        std::uint64_t expected;
    };
    // At 960 PPQ ticks are halved: 1 becomes 0.5 and rounds up to 1, and 3 becomes 1.5 and rounds
    // up to 2. Rounding halves to even would give 0 for the first.
    std::vector<Case> const cases {
        { 96, 1, 5 },
        { 960, 1, 1 },
        { 960, 3, 2 },
        { 960, 2, 1 },
        { 7, 3, 206 }, // 1440 / 7 = 205.71
        { 480, 12345, 12345 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ppq << " PPQ, tick " << c.tick);
        // The end comes one quarter after the note, at tick + ppq in the source.
        Midi midi = normalized(file(1, c.ppq, { note_on(c.tick, 0, 60) + end_of_track(c.ppq) }));
        ASSERT_EQ(midi.tracks.size(), 2u);
        ASSERT_EQ(midi.tracks[1].events.size(), 1u);
        EXPECT_EQ(midi.tracks[1].events[0].tick, c.expected);
        // Adding half the divisor before an integer division rounds halves up. For 7 PPQ and tick
        // 3 the end is (10 * 480 + 3) / 7 = 686.
        std::uint64_t end = (std::uint64_t { c.tick + c.ppq } * 480 + c.ppq / 2) / c.ppq;
        EXPECT_EQ(midi.tracks[1].end, end);
        EXPECT_EQ(midi.tracks[0].end, end);
    }
}

TEST(MidiNormalize, BuildsTheConductorMapWithDefaultsAndLaterEventsWinning)
{
    // No tempo, no meter: both defaults at tick 0.
    Midi plain = normalized(file(1, 480, { note_on(0, 0, 60) + end_of_track(10) }));
    expect_track(plain.tracks[0], { { DEFAULT_TEMPO, 0 }, { DEFAULT_METER, 0 } }, 10);

    // A tempo only at tick 960 keeps its place and gains the default before it.
    Midi late = normalized(file(1, 480, { tempo(960, 400000) + end_of_track() }));
    // A track with only a tempo leaves nothing behind once that event has moved to the conductor.
    ASSERT_EQ(late.tracks.size(), 1u);
    expect_track(late.tracks[0], { { DEFAULT_TEMPO, 0 }, { DEFAULT_METER, 0 }, { { 0xFF, 0x51, 0x03, 0x06, 0x1A, 0x80 }, 960 } }, 960);

    // Same tick, different tracks: the one read later stays; meters at one
    // tick follow the tempo whatever their file order.
    Midi clash = normalized(file(1, 480,
        { meter(0, 6, 3) + tempo(0, 400000) + end_of_track(), tempo(0, 300000) + meter(480, 5, 2) + tempo(0, 250000) + end_of_track() }));
    ASSERT_EQ(clash.tracks.size(), 1u);
    // At tick 0 the 300000 of the second track replaces the 400000 of the first, while the 6/8
    // meter has no rival and stays. The last tempo has a delta of 0 after the meter at 480, so it
    // falls on 480 too and is written before that meter.
    expect_track(clash.tracks[0],
        { { { 0xFF, 0x51, 0x03, 0x04, 0x93, 0xE0 }, 0 }, { { 0xFF, 0x58, 0x04, 6, 3, 0x18, 0x08 }, 0 },
            { { 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90 }, 480 }, { { 0xFF, 0x58, 0x04, 5, 2, 0x18, 0x08 }, 480 } },
        480);
}

TEST(MidiNormalize, MovesDrumTracksToChannelTenOrRefusesThem)
{
    Midi drums = normalized(file(1, 480, { track_name(0, "Drums") + program(0, 0, 1) + note_on(0, 0, 36) + note_off(240, 0, 36) + end_of_track() }));
    ASSERT_EQ(drums.tracks.size(), 2u);
    // Only the low half of each status byte changes: C0 becomes C9, 90 becomes 99 and 80 becomes
    // 89. The name event and the ticks are left alone.
    expect_track(drums.tracks[1], { { name_bytes("Drums"), 0 }, { { 0xC9, 1 }, 0 }, { { 0x99, 36, 100 }, 0 }, { { 0x89, 36, 0 }, 240 } }, 240);

    // Percussion already on channel 10 may keep its SysEx.
    Midi percussion = normalized(file(1, 480, { track_name(0, "PERCUSSION") + sysex(0, bytes({ 0x41, 0xF7 })) + note_on(0, 9, 38) + end_of_track() }));
    ASSERT_EQ(percussion.tracks.size(), 2u);
    // Event 0 is the track name, so the SysEx is event 1. No channel has to change here, which is
    // why it is accepted.
    EXPECT_EQ(percussion.tracks[1].events[1].bytes, (Bytes { 0xF0, 0x02, 0x41, 0xF7 }));

    struct Case {
        char const* name;
        std::string body;
        char const* error;
    };
    // Two source channels cannot be told apart once both are on channel 10, and a SysEx may
    // address a channel in a way only the device knows. Both are refused, not guessed at.
    std::vector<Case> const cases {
        { "drum kit on two channels", track_name(0, "Drum Kit") + note_on(0, 0, 36) + note_on(0, 1, 38) + end_of_track(),
            "Ambiguous multichannel drum track" },
        { "percussion SysEx on channel 3", track_name(0, "Percussion") + note_on(0, 2, 38) + sysex(0, bytes({ 0x41, 0xF7 })) + end_of_track(),
            "Cannot remap device-specific drum SysEx" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first track is fine on its own; one refused drum track makes the whole call fail.
        auto out = parsed(file(1, 480, { note_on(0, 0, 60) + end_of_track(), c.body })).normalize();
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().text(), c.error);
    }
}

TEST(MidiNormalize, RefusesWhatTheWriterCannotHold)
{
    // At 1 PPQ a tick becomes 480; 600000 ticks is past the largest delta.
    auto far = parsed(file(1, 1, { note_on(600000, 0, 60) + end_of_track() })).normalize();
    // 600000 * 480 = 288,000,000, while four bytes of seven bits hold at most 268,435,455. The
    // source delta itself fits, so parsing succeeds and the failure comes from normalising.
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().text(), "MIDI delta too large");

    // 65535 note tracks and the conductor make one track too many.
    std::string many = header(1, 0xFFFF, 480);
    std::string const track = chunk(note_on(0, 0, 60) + end_of_track());
    for (int i = 0; i < 0xFFFF; ++i)
        many += track;
    auto crowded = parsed(many).normalize();
    ASSERT_FALSE(crowded.has_value());
    EXPECT_EQ(crowded.error().text(), "out of range integral type conversion attempted");
}

TEST(MidiNormalize, RoundTripKeepsEveryChannelEvent)
{
    // The raw bytes without a status byte use running status: 3E 40 after a note-on for channel 6
    // is another note-on, for note 62 at velocity 64.
    std::vector<std::pair<char const*, std::string>> const files {
        { "format 0 split", file(0, 96, { track_name(0, "x") + note_on(3, 0, 60) + note_on(0, 5, 61) + bytes({ 0x00, 0x3E, 0x40 }) + note_off(7, 5, 61) + end_of_track(1) }) },
        { "format 1 mixed", file(1, 960, { tempo(0, 500000) + end_of_track(), note_on(1, 2, 60) + sysex(1, "\x01\xF7") + note_off(3, 2, 60) + end_of_track(), end_of_track() }) },
        { "drums", file(1, 240, { track_name(0, "drum") + note_on(0, 4, 36) + bytes({ 0x00, 0xE4, 0x00, 0x40 }) + end_of_track() }) },
    };
    // Status bytes from F0 up are SysEx and meta events. Normalising adds default tempo and meter
    // events, so only the channel events below F0 can be expected to keep their count.
    auto channel_events = [](Midi const& midi) {
        std::size_t count = 0;
        for (auto const& track : midi.tracks)
            for (auto const& event : track.events)
                count += event.bytes[0] < 0xF0;
        return count;
    };
    for (auto const& [name, bytes] : files) {
        SCOPED_TRACE(name);
        Midi source = parsed(bytes);
        Midi again = normalized(bytes);
        EXPECT_EQ(channel_events(again), channel_events(source));
        // Normalising a normalised file changes nothing.
        auto first = source.normalize();
        // This source has been through normalize() once already, so the result is a second pass.
        // Equal bytes mean that ticks, drum channels and the conductor are not changed again.
        auto second = again.normalize();
        // Both results must hold a value before they are dereferenced below.
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, *second);
    }
}

TEST(MidiWarnings, NamesTickZeroTempoClashesAndSharedDrumPrograms)
{
    std::string const tempos = "Plusieurs tempos au tick 0. V\u00e9rifiez le tempo du projet.";
    std::string const programs = "Plusieurs programmes partagent le canal 10 apr\u00e8s remappage. V\u00e9rifiez les timbres.";
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // Two tempos at tick 0 warn even when they are equal, as in "both", whichever tracks they are
    // in. The program warning needs different programs and at least one drum track moved to
    // channel 10: different programs already on channel 10 give none, nor does the same program
    // twice. When both apply, the tempo warning comes first.
    std::vector<Case> const cases {
        { "clean", file(1, 480, { tempo(0, 500000) + tempo(480, 400000) + end_of_track() }), {} },
        { "two tick-0 tempos in two tracks", file(1, 480, { tempo(0, 500000) + end_of_track(), tempo(0, 400000) + end_of_track() }), { tempos } },
        { "two drum tracks off channel 10", file(1, 480, { track_name(0, "Drums") + program(0, 0, 0) + end_of_track(), track_name(0, "Percussion") + program(0, 1, 25) + end_of_track() }), { programs } },
        { "both", file(1, 480, { tempo(0, 500000) + tempo(0, 500000) + track_name(0, "drums") + program(0, 0, 0) + end_of_track(), program(0, 9, 25) + end_of_track() }), { tempos, programs } },
        { "two programs on channel 10 in one track", file(1, 480, { program(0, 9, 0) + program(10, 9, 25) + end_of_track() }), {} },
        { "channel 10 only, two tracks", file(1, 480, { program(0, 9, 0) + end_of_track(), program(0, 9, 25) + end_of_track() }), {} },
        { "same program twice", file(1, 480, { track_name(0, "Drums") + program(0, 0, 5) + end_of_track(), program(0, 9, 5) + end_of_track() }), {} },
        { "not drums", file(1, 480, { program(0, 0, 0) + end_of_track(), program(0, 1, 25) + end_of_track() }), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Warnings are taken from the source as parsed, before any normalising, so the drum
        // remapping is worked out ahead of time.
        EXPECT_EQ(parsed(c.bytes).warnings(), c.expected);
    }
}

TEST(MidiTrack, RecognisesDrumNamesOnly)
{
    struct Case {
        std::string name;
        bool drums;
    };
    // The match ignores case and may sit anywhere in the name, so "My DRUM kit" counts. The
    // letters must be unbroken: a stray byte or a space inside "drum" is enough to miss.
    std::vector<Case> const cases {
        { "Drums", true },
        { "My DRUM kit", true },
        { "Percussion", true },
        { "PERCUSSIONS \xC3\xA9", true },
        { "dr\xFFum", false },
        { "Bass", false },
        { "Dru m", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // is_drums() works on a plain event list, so one name event is enough and no file has to
        // be built.
        std::vector<Event> events { { name_bytes(c.name), 0 } };
        EXPECT_EQ(Track::is_drums(events), c.drums);
    }
    // Instrument names (FF 04) and channel 10 do not make a drum track.
    std::vector<Event> other { { { 0xFF, 0x04, 0x05, 'D', 'r', 'u', 'm', 's' }, 0 }, { { 0x99, 36, 100 }, 0 } };
    EXPECT_FALSE(Track::is_drums(other));
}

}
}
