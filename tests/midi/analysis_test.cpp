/*
 * Checks what a parsed MIDI file reports as tempo, beat offset and key. Each test builds a file in
 * memory with the byte builders, then parses and analyses it through one helper. Tempo and key
 * signatures are read from the file's own events, and without a signature the key is estimated
 * from how long each pitch class sounds. For that estimate the expected durations are added up by
 * hand and given to the same key function, so the test checks the counting of notes and not the
 * key formula.
 */
#include "midi/midi.h"

#include "analysis/analysis.h"
#include "midi_builder.h"

#include <gtest/gtest.h>

namespace kluva::convert {
namespace {

using namespace testing::smf;

analysis::Analysis analyse(std::string const& bytes)
{
    // error() in the message is evaluated only when the check fails, so it is not called on a good
    // result. A failed parse then gives an empty analysis, and the caller's own checks still run.
    auto midi = Midi::parse(bytes);
    EXPECT_TRUE(midi.has_value()) << midi.error().text();
    return midi ? midi->analysis() : analysis::Analysis {};
}

TEST(MidiAnalysis, WithoutTempoEventsReportsOneHundredTwentyAndAZeroOffset)
{
    auto result = analyse(file(1, 480, { note_on(0, 0, 60) + note_off(480, 0, 60) + end_of_track() }));
    EXPECT_EQ(result.bpm, 120.0);
    EXPECT_EQ(result.bpm_confidence, 1.0);
    EXPECT_EQ(result.beat_offset_seconds, 0.0);
    EXPECT_TRUE(result.tempo_changes.empty());
    // One pitch class holds everything: no key.
    EXPECT_FALSE(result.key.has_value());
    EXPECT_EQ(result.key_confidence, 0.0);
    // The closing brace in the expected text also fixes these three as the last members of the
    // document.
    EXPECT_NE(result.json().find(R"("beat_offset_seconds":0.0000,"first_downbeat_seconds":null,"tempo_changes":[]})"), std::string::npos);
}

TEST(MidiAnalysis, ListsTempoChangesStablyByTick)
{
    auto result = analyse(file(1, 480,
        { end_of_track(), tempo(1920, 750000) + end_of_track(), tempo(0, 500000) + tempo(1920, 666667) + end_of_track(),
            tempo(0, 400000) + end_of_track() }));
    // BPM is 60,000,000 divided by the microseconds per quarter, so 750000 gives 80. Entries go by
    // tick, and those at one tick stay in track order: 120 before 150, and 80 before 90 (nearly).
    std::vector<analysis::TempoChange> const expected { { 0, 120.0 }, { 0, 150.0 }, { 1920, 80.0 }, { 1920, 60'000'000.0 / 666667 } };
    EXPECT_EQ(result.tempo_changes, expected);
    EXPECT_EQ(result.bpm, 120.0);

    auto two = analyse(file(1, 480, { end_of_track(), tempo(1920, 750000) + end_of_track(), tempo(0, 500000) + end_of_track() }));
    // The 80 BPM event is read first, but the tempo at tick 0 decides.
    EXPECT_EQ(two.bpm, 120.0);
    EXPECT_NE(two.json().find(R"("tempo_changes":[{"tick":0,"bpm":120.0000},{"tick":1920,"bpm":80.0000}])"), std::string::npos);
}

// The lowest tick wins, and at equal ticks the signature read first. In the last case both
// signatures of track 2 fall on tick 480, because the second has a delta of 0, so one sharp (G
// major) beats three. Spelling follows the accidentals: seven flats give Cb, not B.
TEST(MidiAnalysis, TakesTheEarliestKeySignature)
{
    struct Case {
        char const* name;
        std::string bytes;
        char const* key;
    };
    std::vector<Case> const cases {
        { "three flats minor", file(0, 480, { key_signature(0, -3, 1) + end_of_track() }), "C minor" },
        { "six sharps major", file(0, 480, { key_signature(0, 6, 0) + end_of_track() }), "F# major" },
        { "seven flats major", file(0, 480, { key_signature(0, -7, 0) + end_of_track() }), "Cb major" },
        { "seven sharps minor", file(0, 480, { key_signature(0, 7, 1) + end_of_track() }), "A# minor" },
        { "no accidentals minor", file(0, 480, { key_signature(0, 0, 1) + end_of_track() }), "A minor" },
        { "track 2 before track 3 at tick 0",
            file(1, 480, { end_of_track(), key_signature(0, 2, 0) + end_of_track(), key_signature(0, -2, 0) + end_of_track() }), "D major" },
        { "tick 960 never replaces tick 0",
            file(1, 480, { key_signature(960, 4, 0) + end_of_track(), key_signature(0, -1, 1) + end_of_track() }), "D minor" },
        { "earlier tick in a later track wins",
            file(1, 480, { key_signature(960, 4, 0) + end_of_track(), key_signature(480, 1, 0) + key_signature(0, 3, 0) + end_of_track() }), "G major" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Notes in another key must not matter once a signature exists.
        auto result = analyse(c.bytes);
        ASSERT_TRUE(result.key.has_value());
        EXPECT_EQ(*result.key, c.key);
        EXPECT_EQ(result.key_confidence, 1.0);
    }
}

TEST(MidiAnalysis, EstimatesTheKeyFromHowLongPitchClassesSound)
{
    // Durations in ticks per pitch class, worked out by hand below.
    std::array<double, 12> expected {};
    std::string melody;
    // C (60): two overlapping notes on one channel, 0..300 and 100..400.
    melody += note_on(0, 0, 60) + note_on(100, 0, 60) + note_off(200, 0, 60) + note_off(100, 0, 60);
    // Both notes count in full, 600 ticks in a span of 400. If the second note-on replaced the
    // first, the sum would be smaller.
    expected[0] += 300 + 300;
    // E (64): a note-on of velocity 0 ends it; a stray note-off does nothing.
    melody += note_off(0, 0, 64) + note_on(0, 0, 64) + note_on(200, 0, 64, 0);
    // The clock stands at 400 when E starts and at 600 when it ends.
    expected[4] += 200;
    // G (67) on channel 2 sounds to the end of this track (tick 1000).
    melody += note_on(0, 2, 67);
    expected[7] += 1000 - 600;
    // Polyphonic pressure and controllers are not notes.
    melody += delta(0) + bytes({ 0xA0, 62, 50 }) + delta(0) + bytes({ 0xB0, 62, 50 });
    // Channel 10 carries drums: a long D there counts for nothing.
    melody += note_on(0, 9, 62) + note_off(300, 9, 62);
    // The drum note ended at 900, so this delta puts the end at 1000, as the G above needs.
    melody += end_of_track(100);

    // Another track: F (65) and a hanging A (69) counted to this track's end (2000).
    std::string second = note_on(0, 3, 65) + note_off(150, 3, 65) + note_on(850, 3, 69) + end_of_track(1000);
    expected[5] += 150;
    // The A starts at 150 + 850 = 1000 and the track ends at 2000.
    expected[9] += 1000;

    auto wanted = analysis::key(expected);
    ASSERT_TRUE(wanted.has_value()) << "the fixture must decide a key";
    auto result = analyse(file(1, 480, { melody, second }));
    ASSERT_TRUE(result.key.has_value());
    EXPECT_EQ(*result.key, wanted->text);
    EXPECT_DOUBLE_EQ(result.key_confidence, wanted->confidence);

    // Moving only the drum note to another channel changes the answer.
    std::string with_d = melody;
    // Searching for status and note together finds the drum D and not another event. Channel 2 has
    // no other notes in this fixture.
    auto pos = with_d.find(bytes({ 0x99, 62 }));
    ASSERT_NE(pos, std::string::npos);
    with_d[pos] = static_cast<char>(0x91);
    // The note-off must move as well, or the D would sound to the end of the track and count 400
    // ticks instead of 300.
    with_d[with_d.find(bytes({ 0x89, 62 }))] = static_cast<char>(0x81);
    expected[2] += 300;
    auto moved = analysis::key(expected);
    auto result_moved = analyse(file(1, 480, { with_d, second }));
    // The new durations may decide no key, so an empty result is compared as well.
    EXPECT_EQ(result_moved.key, moved ? std::optional(moved->text) : std::nullopt);
    EXPECT_EQ(result_moved.key_confidence, moved ? moved->confidence : 0.0);
    // Without a difference here, the first half could not show that drums are left out.
    EXPECT_NE(result_moved.key_confidence, result.key_confidence);
}

// The three drums fall in different pitch classes and sound for 480 ticks, so only their channel
// keeps them out of the estimate.
TEST(MidiAnalysis, OnlyDrumsGiveNoKey)
{
    auto result = analyse(file(1, 480, { note_on(0, 9, 36) + note_on(0, 9, 38) + note_on(0, 9, 42) + end_of_track(480) }));
    EXPECT_FALSE(result.key.has_value());
    EXPECT_EQ(result.key_confidence, 0.0);
}

}
}
