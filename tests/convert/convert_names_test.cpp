// Naming of results and sidecars, and the inspection document.
#include "audio/audio.h"
#include "convert/convert.h"
#include "convert/internal.h"
#include "convert_fixtures.h"

#include <gtest/gtest.h>

namespace kluva::convert {
namespace {

// The stem comes from the last real path component, after trailing slashes and "." are passed
// over, and loses only its last extension. A name that starts with its only dot is kept whole.
// "Export" stands in when no name is left, as for "/" or "..", or when the stem is not valid
// UTF-8; bad bytes in the extension alone do no harm.
TEST(ConvertNames, StemOfThePresentedName)
{
    struct Case {
        std::string name;
        std::string stem;
    };
    std::vector<Case> const cases {
        { "Groove.mp3", "Groove" },
        { "take.final.aif", "take.final" },
        { ".wav", ".wav" },
        { "Take", "Take" },
        { "a.", "a" },
        { "/music/exports/Bass Line.WAV", "Bass Line" },
        { "folder/Lead.flac/", "Lead" },
        { "folder/./", "folder" },
        { "", "Export" },
        { "/", "Export" },
        { ".", "Export" },
        { "stems/..", "Export" },
        { "bad\xff.wav", "Export" },
        { "Groove.\xff\xfe", "Groove" },
        { "Caf\u00e9 \u00b7 2.m4a", "Caf\u00e9 \u00b7 2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stem(c.name), c.stem);
    }
}

// Here the extension stays, and a path without a usable last component gives nullopt rather than a
// fallback name.
TEST(ConvertNames, FileNameOfAPathAsPassed)
{
    EXPECT_EQ(file_name("in/Groove.mp3"), "Groove.mp3");
    EXPECT_EQ(file_name("in/Groove.mp3//"), "Groove.mp3");
    EXPECT_EQ(file_name("Groove.mp3/."), "Groove.mp3");
    EXPECT_EQ(file_name(""), std::nullopt);
    EXPECT_EQ(file_name("a/.."), std::nullopt);
    EXPECT_EQ(file_name("//"), std::nullopt);
}

TEST(ConvertNames, TheNameSeriesAndItsSidecars)
{
    fs::path const out = "/music/Kluva";
    // The first name in the series has no number; from 2 on, the number goes between stem and
    // extension.
    EXPECT_EQ(available(out, "Groove", "wav", 1), "/music/Kluva/Groove.wav");
    EXPECT_EQ(available(out, "Groove", "wav", 2), "/music/Kluva/Groove-2.wav");
    EXPECT_EQ(available(out, "Groove", "mid", 10000), "/music/Kluva/Groove-10000.mid");
    // The stem ".wav" already looks like an extension, yet it is kept and numbered like any other.
    EXPECT_EQ(available("rel", ".wav", "wav", 3), "rel/.wav-3.wav");
    // The suffix is added to the full file name, so Groove.wav and Groove.mid get different
    // sidecars.
    EXPECT_EQ(sidecar("/music/Kluva/Groove.wav"), "/music/Kluva/Groove.wav.kluva.json");
    EXPECT_EQ(sidecar("Take"), "Take.kluva.json");
}

TEST(ConvertNames, InspectionDocumentEndsWithItsAnalysis)
{
    Inspection inspection;
    inspection.format = "{\"format\":\"MIDI\",\"type\":1,\"ppq\":480,\"tracks\":2,\"tempo_bpm\":120}";
    inspection.analysis.bpm = 120;
    inspection.analysis.bpm_confidence = 1;
    // The format text loses its closing brace, then the analysis is joined on as the last member
    // and the brace is put back.
    EXPECT_EQ(inspection.json(), "{\"format\":\"MIDI\",\"type\":1,\"ppq\":480,\"tracks\":2,\"tempo_bpm\":120,\"analysis\":" + inspection.analysis.json() + "}");
}

TEST(ConvertNames, InspectionReportsTheProbeBeforeItsScratchSpace)
{
    testing::TempDir tmp;
    testing::write_file(tmp / "noise.wav", "this is not audio at all");
    testing::write_file(tmp / "scratch", "a file where a folder should be");
    auto probed = probe::probe(tmp / "noise.wav");
    ASSERT_FALSE(probed.has_value());
    // Both the input and the scratch path are unusable here, so the error shows which one is met
    // first. It is compared with the probe's own text to avoid fixing the wording in this test.
    auto inspected = inspect(tmp / "noise.wav", Peak::Measure, tmp / "scratch");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ(inspected.error().text(), probed.error().text());
}

TEST(ConvertNames, ANameWithANulByteIsRefusedWithoutATrace)
{
    testing::TempDir tmp;
    using Bytes = std::vector<std::uint8_t>;
    // The MIDI file is valid, one quarter note long, so only the name can cause the refusal.
    testing::write_file(tmp / "in.mid", testing::smf(0, 480, { { { 0, Bytes { 0x90, 60, 90 } }, { 480, Bytes { 0x80, 60, 0 } } } }));
    testing::write_file(tmp / "out" / "Groove", "not mine to replace");
    // The length 11 carries the NUL and ".mid" into the string. A call that stopped at the NUL
    // would see "Groove", which is the file placed in the output folder beforehand.
    auto converted = run(tmp / "in.mid", std::string("Groove\0.mid", 11), tmp / "out", {});
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().text(), "file name contained an unexpected NUL byte");
    // A leftover staging folder or sidecar would show up in this list too.
    EXPECT_EQ(testing::entries(tmp / "out"), std::vector<std::string> { "Groove" });
    EXPECT_EQ(testing::slurp(tmp / "out" / "Groove"), "not mine to replace");
}

}
}
