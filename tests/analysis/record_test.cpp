#include "analysis/analysis.h"

#include <gtest/gtest.h>

using kluva::analysis::Analysis;

TEST(AnalysisRecord, NothingMeasured)
{
    Analysis const empty;
    EXPECT_EQ(empty.json(),
        R"({"bpm":null,"bpm_confidence":0.000,"key":null,"key_confidence":0.000,"beat_offset_seconds":null,"first_downbeat_seconds":null,"tempo_changes":[]})");
    EXPECT_EQ(empty.human(), "BPM unknown (0% confidence) \u00b7 Key unknown (0% confidence) \u00b7 Beat offset unknown");
}

TEST(AnalysisRecord, MeasuredAudio)
{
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

    a.tempo_changes = { { 18446744073709551615u, 33.333333 } };
    EXPECT_NE(a.json().find(R"([{"tick":18446744073709551615,"bpm":33.3333}])"), std::string::npos);
    EXPECT_TRUE(a.human().ends_with("\nTempo changes: tick 18446744073709551615: 33.3 BPM"));
}
