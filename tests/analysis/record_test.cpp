/*
 * Pins the text an Analysis record produces, as JSON and as a sentence for people, and the parsing
 * of tempi and keys typed by users. Records are filled in by hand, so no sound is analysed and a
 * failure points at formatting, at the setters or at the parsers. The expected strings are
 * compared mostly in full, which fixes member order, decimals and which optional members appear.
 */
#include "analysis/analysis.h"

#include <gtest/gtest.h>

using kluva::analysis::Analysis;

TEST(AnalysisRecord, NothingMeasured)
{
    // An unmeasured value is null in JSON, but its confidence is still written as a zero.
    // tempo_changes stays present as an empty list.
    Analysis const empty;
    EXPECT_EQ(empty.json(),
        R"({"bpm":null,"bpm_confidence":0.000,"key":null,"key_confidence":0.000,"beat_offset_seconds":null,"first_downbeat_seconds":null,"tempo_changes":[]})");
    EXPECT_EQ(empty.human(), "BPM unknown (0% confidence) \u00b7 Key unknown (0% confidence) \u00b7 Beat offset unknown");
}

TEST(AnalysisRecord, MeasuredAudio)
{
    // The values sit on rounding edges. 119.99995 is stored just below the halfway point and
    // prints as 119.9999, while 0.10005 goes up to 0.1001. 0.125 is exactly 12.5 percent, a tie
    // that goes to the even 12.
    Analysis a;
    a.bpm = 119.99995;
    a.bpm_confidence = 0.8766;
    a.key = "F# minor";
    a.key_confidence = 0.125;
    a.beat_offset_seconds = 0.10005;
    EXPECT_EQ(a.json(),
        R"({"bpm":119.9999,"bpm_confidence":0.877,"key":"F# minor","key_confidence":0.125,"beat_offset_seconds":0.1001,"first_downbeat_seconds":null,"tempo_changes":[]})");
    EXPECT_EQ(a.human(), "BPM 120.0 (88% confidence) \u00b7 Key F# minor (12% confidence) \u00b7 Beat offset 0.100 s");
}

TEST(AnalysisRecord, KeyTextIsQuoted)
{
    Analysis a;
    a.key = "A \"b\"\n";
    EXPECT_NE(a.json().find(R"("key":"A \"b\"\u000a")"), std::string::npos) << a.json();
}

TEST(AnalysisRecord, MidiTempoChanges)
{
    Analysis a;
    a.bpm = 120;
    a.bpm_confidence = 1;
    a.key = "C major";
    a.key_confidence = 1;
    a.beat_offset_seconds = 0;
    a.tempo_changes = { { 0, 120 }, { 1920, 90 } };
    EXPECT_EQ(a.json(),
        R"({"bpm":120.0000,"bpm_confidence":1.000,"key":"C major","key_confidence":1.000,"beat_offset_seconds":0.0000,"first_downbeat_seconds":null,"tempo_changes":[{"tick":0,"bpm":120.0000},{"tick":1920,"bpm":90.0000}]})");
    EXPECT_EQ(a.human(),
        "BPM 120.0 (100% confidence) \u00b7 Key C major (100% confidence) \u00b7 Beat offset 0.000 s\n"
        "Tempo changes: tick 0: 120.0 BPM, tick 1920: 90.0 BPM");

    // This tick is the largest 64-bit unsigned value. Passing it through a double would round it
    // up to 18446744073709551616, so the digits prove that it stays an integer.
    a.tempo_changes = { { 18446744073709551615u, 33.333333 } };
    EXPECT_NE(a.json().find(R"([{"tick":18446744073709551615,"bpm":33.3333}])"), std::string::npos);
    EXPECT_TRUE(a.human().ends_with("\nTempo changes: tick 18446744073709551615: 33.3 BPM"));
}

TEST(AnalysisRecord, AlternativesAndTheUsersChoice)
{
    using kluva::analysis::Relation;
    Analysis a;
    a.bpm = 87;
    a.bpm_confidence = 0.9;
    a.key = "A minor";
    a.key_confidence = 0.4;
    a.beat_offset_seconds = 0.5;
    // The outer braces fill the optional and the inner ones its list. An empty list is written as
    // [], while an absent optional writes no member.
    a.tempo_alternatives = { { { 174, Relation::Double, 0.8 }, { 58, Relation::TwoThirds, 0.2 } } };
    a.key_alternatives = { { { "C major", 0.3 } } };
    EXPECT_EQ(a.json(),
        R"({"bpm":87.0000,"bpm_confidence":0.900,"key":"A minor","key_confidence":0.400,"beat_offset_seconds":0.5000,"first_downbeat_seconds":null,"tempo_changes":[],)"
        R"("tempo_alternatives":[{"bpm":174.0000,"relation":"double","confidence":0.800},{"bpm":58.0000,"relation":"two_thirds","confidence":0.200}],)"
        R"("key_alternatives":[{"key":"C major","confidence":0.300}]})");
    // The sentence mentions the double tempo, but neither the two-thirds reading nor the other
    // key; those two appear in the JSON alone.
    EXPECT_EQ(a.human(), "BPM 87.0 (90% confidence) \u00b7 or 174.0 BPM (double) \u00b7 Key A minor (40% confidence) \u00b7 Beat offset 0.500 s");

    // The user's choice replaces the measurement, says so, and keeps the
    // first beat within one beat of the new tempo.
    a.set_tempo(174);
    a.set_key("Bb major");
    // One beat at 174 BPM lasts 60 / 174 ≈ 0.3448 s, so the old offset of 0.5 becomes 0.5 - 0.3448
    // ≈ 0.1552. Both lists of alternatives are emptied but stay present.
    EXPECT_EQ(a.json(),
        R"({"bpm":174.0000,"bpm_confidence":1.000,"key":"Bb major","key_confidence":1.000,"beat_offset_seconds":0.1552,"first_downbeat_seconds":null,"tempo_changes":[],)"
        R"("tempo_alternatives":[],"key_alternatives":[],"tempo_source":"user","key_source":"user"})");

    // A record without alternatives (the standard method, MIDI) writes no
    // such member even when the user chose.
    Analysis standard;
    // Choosing a key alone adds key_source and no tempo_source.
    standard.set_key("C major");
    EXPECT_EQ(standard.json(),
        R"({"bpm":null,"bpm_confidence":0.000,"key":"C major","key_confidence":1.000,"beat_offset_seconds":null,"first_downbeat_seconds":null,"tempo_changes":[],"key_source":"user"})");
}

TEST(AnalysisRecord, TempiAndKeysWrittenByUsers)
{
    using kluva::analysis::parse_key;
    using kluva::analysis::parse_tempo;
    // Accepted text is digits with an optional point that has digits on both sides. Both limits,
    // 20 and 300, are allowed and a leading zero is harmless; signs, exponents, hexadecimal and
    // surrounding spaces are refused.
    struct Tempo {
        char const* text;
        double value; // 0: refused
    } const tempi[] = {
        { "174", 174 }, { "87.5", 87.5 }, { "20", 20 }, { "300", 300 }, { "060", 60 },
        { "", 0 }, { "19.99", 0 }, { "300.01", 0 }, { "-120", 0 }, { "+120", 0 }, { "1e2", 0 }, { "120.", 0 },
        { ".5", 0 }, { "12O", 0 }, { " 120", 0 }, { "inf", 0 }, { "nan", 0 }, { "0x78", 0 }, { "120 bpm", 0 },
    };
    for (auto const& c : tempi) {
        SCOPED_TRACE(c.text);
        auto const parsed = parse_tempo(c.text);
        // Zero can mark a refusal because it lies outside the accepted range.
        if (c.value == 0) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), "Tempo must be a number of beats per minute from 20 to 300");
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, c.value);
        }
    }
    // Different spellings of one note give one name: A# becomes Bb, Db becomes C#, and Cb wraps
    // down to B. Letter case and extra spaces are ignored and the Unicode accidentals work, but a
    // space before the mode is required and a second accidental is refused.
    struct Key {
        char const* text;
        char const* value; // nullptr: refused
    } const keys[] = {
        { "Bb major", "Bb major" }, { "A# major", "Bb major" }, { "f# minor", "F# minor" }, { "Gb MINOR", "F# minor" },
        { "Db major", "C# major" }, { "Cb major", "B major" }, { "E# minor", "F minor" }, { "b minor", "B minor" },
        { "bb minor", "Bb minor" }, { "B\u266d major", "Bb major" }, { "C\u266f minor", "C# minor" }, { " C  major ", "C major" },
        { "", nullptr }, { "H major", nullptr }, { "C", nullptr }, { "Cmajor", nullptr }, { "C dorian", nullptr },
        { "C## major", nullptr }, { "Am", nullptr }, { "C major minor", nullptr },
    };
    for (auto const& c : keys) {
        SCOPED_TRACE(c.text);
        auto const parsed = parse_key(c.text);
        if (!c.value) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), "Key must be a note and major or minor, such as Bb major");
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, c.value);
        }
    }
}
