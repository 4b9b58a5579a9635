// The libraries in the process and the command-line tools are two ways to the
// same result: conversions and inspections of one file publish the same bytes
// and say the same things whichever of them decodes.
#include "convert_fixtures.h"

#include "convert/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kluva::testing {
namespace {

struct Outcome {
    std::string result;
    std::string sidecar;
    std::string inspection;
};

// The sidecar document with its own "path" member taken out.
std::string without_path(std::string doc)
{
    std::string path = member(doc, "path");
    auto at = doc.find(",\"path\":" + path);
    if (at != std::string::npos)
        doc.erase(at, path.size() + 8);
    return doc;
}

// Converts and inspects `input` with the tools forced through their
// overrides, or with the libraries.
Outcome once(fs::path const& input, fs::path const& out, fs::path const& scratch, bool tools, std::uint32_t rate, bool normalize)
{
    if (tools) {
        ::setenv("KLUVA_FFPROBE", "/usr/bin/ffprobe", 1);
        ::setenv("KLUVA_FFMPEG", "/usr/bin/ffmpeg", 1);
    }
    auto converted = convert::run(input, input.filename().string(), out, { .rate = rate, .normalize = normalize });
    auto inspected = convert::inspect(input, convert::Peak::Measure, scratch);
    ::unsetenv("KLUVA_FFPROBE");
    ::unsetenv("KLUVA_FFMPEG");
    EXPECT_TRUE(converted.has_value()) << converted.error().text();
    EXPECT_TRUE(inspected.has_value()) << inspected.error().text();
    if (!converted || !inspected)
        return {};
    return { slurp(converted->path), without_path(converted->json), inspected->json() };
}

struct PathCase {
    char const* file;
    std::uint32_t source_rate;
    std::uint32_t rate;
    bool normalize;
    std::vector<std::string> encode;
};

class ConvertPathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConvertPathsTest, LibrariesAndToolsPublishTheSameFiles)
{
    auto const& c = GetParam();
    TempDir tmp;
    fs::path input = export_file(tmp / c.file, 3.0, c.source_rate, c.encode);
    Outcome tools = once(input, tmp / "tools", tmp.path(), true, c.rate, c.normalize);
    Outcome libraries = once(input, tmp / "libraries", tmp.path(), false, c.rate, c.normalize);
    EXPECT_FALSE(tools.result.empty());
    EXPECT_TRUE(libraries.result == tools.result) << "the published WAV files differ";
    EXPECT_EQ(libraries.sidecar, tools.sidecar);
    EXPECT_EQ(libraries.inspection, tools.inspection);
}

INSTANTIATE_TEST_SUITE_P(Sources, ConvertPathsTest,
    ::testing::Values(PathCase { "take.mp3", 44100, 44100, false, {} },
        PathCase { "take.m4a", 48000, 44100, true, { "-c:a", "aac" } },
        PathCase { "take.flac", 96000, 48000, false, {} },
        PathCase { "take.ogg", 44100, 48000, true, { "-c:a", "libvorbis" } },
        PathCase { "take.aiff", 22050, 44100, false, {} },
        PathCase { "take.wav", 48000, 48000, true, { "-c:a", "pcm_s24le" } },
        // Frames without a channel layout, resampled.
        PathCase { "speex.ogg", 16000, 44100, false, { "-c:a", "libspeex" } }),
    [](auto const& info) { return test_name(info.param.file); });

// A stream that turns from mono to stereo half-way converts like any other:
// the first layout is kept, and both paths measure the same peak, tempo and
// key.
TEST(ConvertPaths, AChangeOfChannelsMidStreamConvertsOnBothPaths)
{
    TempDir tmp;
    fs::path mono = export_file(tmp / "mono.mp3", 2.0, 44100, { "-ac", "1" });
    fs::path stereo = export_file(tmp / "stereo.mp3", 2.0, 44100);
    fs::path input = tmp / "Joined.mp3";
    write_file(input, slurp(mono) + slurp(stereo));
    Outcome tools = once(input, tmp / "tools", tmp.path(), true, 48000, false);
    Outcome libraries = once(input, tmp / "libraries", tmp.path(), false, 48000, false);
    EXPECT_TRUE(libraries.result == tools.result) << "the published WAV files differ";
    EXPECT_EQ(libraries.sidecar, tools.sidecar);
    EXPECT_EQ(libraries.inspection, tools.inspection);
    EXPECT_EQ(member(member(libraries.sidecar, "output"), "channels"), "1");
    EXPECT_NE(member(member(libraries.sidecar, "analysis"), "bpm"), "null");
}

}
}
