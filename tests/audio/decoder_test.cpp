// Decoding in the process against the ffmpeg and ffprobe command lines: the
// same probe fields, the same float samples, the same verdicts on bad input.
#include "audio/audio.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

using namespace kluva;
using namespace kluva::testing;

namespace {

// Runs `job` with the tools forced (the real ones, through their overrides)
// or with the libraries, and puts the environment back afterwards.
template<typename Job>
auto with_tools(bool tools, Job job)
{
    if (tools) {
        ::setenv("KLUVA_FFPROBE", "/usr/bin/ffprobe", 1);
        ::setenv("KLUVA_FFMPEG", "/usr/bin/ffmpeg", 1);
    }
    auto result = job();
    ::unsetenv("KLUVA_FFPROBE");
    ::unsetenv("KLUVA_FFMPEG");
    return result;
}

struct Decoded {
    std::uint32_t rate { 0 };
    std::uint16_t channels { 0 };
    std::string data;
};

Decoded decoded(fs::path const& input, fs::path const& output, std::uint32_t rate)
{
    fs::remove(output);
    auto backend = pcm::decode(input, output, rate);
    EXPECT_TRUE(backend.has_value()) << backend.error().text();
    auto wave = pcm::Wave::read(output, pcm::Encoding::Float32);
    EXPECT_TRUE(wave.has_value()) << wave.error().text();
    if (!wave)
        return {};
    return { wave->sample_rate(), wave->channels(), std::string(wave->bytes().substr(wave->data_start(), wave->data_end() - wave->data_start())) };
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char const* variable : { "KLUVA_AFINFO", "KLUVA_AFCONVERT", "KLUVA_FFPROBE", "KLUVA_FFMPEG" })
            ::unsetenv(variable);
        if (!pcm::Source::available())
            GTEST_SKIP() << "FFmpeg's libraries are not loadable here";
    }
    TempDir dir;
};

struct FormatCase {
    char const* file;
    std::uint32_t rate;
    std::vector<std::string> encode;
};

class DecoderFormatTest : public DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DecoderFormatTest, LibrariesAndToolsAgreeByteForByte)
{
    auto const& c = GetParam();
    fs::path input = dir / c.file;
    // Two different tones and a click, stereo, so resampling and channel
    // order both show in the samples.
    std::vector<std::string> args { "-f", "lavfi", "-i",
        "aevalsrc=0.4*sin(2*PI*440*t)+0.3*lt(mod(t\\,0.25)\\,0.005)|0.3*sin(2*PI*660*t):s=" + std::to_string(c.rate) + ":d=1.3" };
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(input.string());
    ffmpeg(args);

    auto tool_info = with_tools(true, [&] { return probe::probe(input); });
    auto library_info = with_tools(false, [&] { return probe::probe(input); });
    ASSERT_TRUE(tool_info.has_value()) << tool_info.error().text();
    ASSERT_TRUE(library_info.has_value()) << library_info.error().text();
    EXPECT_EQ(library_info->json(false, 0), tool_info->json(false, 0));

    for (std::uint32_t rate : { 22050u, 44100u, 48000u }) {
        SCOPED_TRACE(rate);
        auto tool = with_tools(true, [&] { return decoded(input, dir / "tool.wav", rate); });
        auto library = with_tools(false, [&] { return decoded(input, dir / "library.wav", rate); });
        EXPECT_EQ(library.rate, rate);
        EXPECT_EQ(library.channels, tool.channels);
        EXPECT_EQ(library.data.size(), tool.data.size());
        EXPECT_TRUE(library.data == tool.data) << "the float samples differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderFormatTest,
    ::testing::Values(FormatCase { "take.mp3", 44100, {} },
        FormatCase { "take.m4a", 48000, { "-c:a", "aac" } },
        FormatCase { "alac.m4a", 96000, { "-c:a", "alac" } },
        FormatCase { "take.flac", 32000, {} },
        FormatCase { "take.ogg", 44100, { "-c:a", "libvorbis" } },
        FormatCase { "take.opus", 48000, { "-c:a", "libopus" } },
        FormatCase { "take.aiff", 44100, {} },
        FormatCase { "u8.wav", 32000, { "-c:a", "pcm_u8" } },
        FormatCase { "s16.wav", 48000, { "-c:a", "pcm_s16le" } },
        FormatCase { "s24.wav", 96000, { "-c:a", "pcm_s24le" } }),
    [](auto const& info) { return test_name(info.param.file); });

TEST_F(DecoderTest, BadInputGetsTheToolsVerdict)
{
    fs::path good = dir / "good.mp3";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", good.string() });
    std::string bytes = slurp(good);

    // Damaged beyond two thirds of its frames.
    std::string corrupt = bytes;
    std::uint32_t noise = 12345;
    for (std::size_t i = 2000; i < corrupt.size(); ++i) {
        noise = noise * 1103515245 + 12345;
        if ((noise >> 16) % 10 < 3)
            corrupt[i] = static_cast<char>(noise >> 8);
    }
    write_file(dir / "corrupt.mp3", corrupt);
    write_file(dir / "truncated.mp3", bytes.substr(0, bytes.size() / 3));
    write_file(dir / "words.mp3", "these are not sounds, only words\n");
    fs::path silent_video = dir / "picture.mkv";
    ffmpeg({ "-f", "lavfi", "-i", "color=size=16x16:duration=0.2", "-c:v", "ffv1", silent_video.string() });

    struct Case {
        fs::path input;
        char const* probe_error; // nullptr: probed
        bool decodes;
    };
    std::vector<Case> const cases {
        { dir / "corrupt.mp3", nullptr, false },
        { dir / "truncated.mp3", nullptr, true },
        { dir / "words.mp3", "Audio probe failed. Choose a readable audio file or MIDI export.", false },
        { silent_video, "Missing audio stream", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input.filename().string());
        auto tool_info = with_tools(true, [&] { return probe::probe(c.input); });
        auto library_info = with_tools(false, [&] { return probe::probe(c.input); });
        ASSERT_EQ(library_info.has_value(), tool_info.has_value());
        if (c.probe_error) {
            EXPECT_EQ(tool_info.error().text(), c.probe_error);
            EXPECT_EQ(library_info.error().text(), c.probe_error);
            continue;
        }
        EXPECT_EQ(library_info->json(false, 0), tool_info->json(false, 0));
        fs::remove(dir / "tool.wav");
        auto tool = with_tools(true, [&] { return pcm::decode(c.input, dir / "tool.wav", 44100); });
        auto library = with_tools(false, [&] { return pcm::decode(c.input, dir / "library.wav", 44100); });
        ASSERT_EQ(tool.has_value(), c.decodes) << (tool ? "" : tool.error().text());
        ASSERT_EQ(library.has_value(), c.decodes) << (library ? "" : library.error().text());
        if (c.decodes) {
            auto a = pcm::Wave::read(dir / "tool.wav", pcm::Encoding::Float32).value();
            auto b = pcm::Wave::read(dir / "library.wav", pcm::Encoding::Float32).value();
            EXPECT_TRUE(a.bytes().substr(a.data_start()) == b.bytes().substr(b.data_start()));
        } else {
            EXPECT_TRUE(tool.error().text().starts_with("Decode failed: "));
            EXPECT_EQ(library.error().text(), "Decode failed: Invalid data found when processing input");
        }
    }
}

TEST_F(DecoderTest, OneDecodeFeedsEveryRateAndStopsAFailingOutput)
{
    fs::path input = dir / "in.flac";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=48000", "-ac", "2", input.string() });
    auto source = pcm::Source::open(input);
    ASSERT_TRUE(source.has_value()) << source.error().text();
    EXPECT_EQ(source->info().sample_rate, 48000u);
    EXPECT_EQ(source->info().channels, 2);

    auto tool = with_tools(true, [&] { return decoded(input, dir / "tool.wav", 48000); });
    // The same whichever outputs are converted beside the decoder, the
    // failing one among them or not.
    for (std::vector<bool> apart : { std::vector { false, false, false }, { false, true, true }, { true, true, true } }) {
        SCOPED_TRACE(std::to_string(apart[0]) + std::to_string(apart[1]) + std::to_string(apart[2]));
        auto source = pcm::Source::open(input);
        ASSERT_TRUE(source.has_value()) << source.error().text();
        std::vector<float> at_source;
        std::size_t refused_calls = 0;
        std::vector<pcm::Output> outputs(3);
        outputs[0].rate = 48000;
        outputs[0].consume = [&](std::span<float const> s, std::uint16_t) -> Result<void> {
            at_source.insert(at_source.end(), s.begin(), s.end());
            return {};
        };
        outputs[1].rate = 22050;
        outputs[2].rate = 44100;
        outputs[2].consume = [&](std::span<float const>, std::uint16_t) -> Result<void> {
            ++refused_calls;
            return fail("No space left on device (os error 28)");
        };
        for (std::size_t i = 0; i < outputs.size(); ++i)
            outputs[i].apart = apart[i];
        ASSERT_TRUE(source->decode(outputs).has_value());
        EXPECT_EQ(outputs[0].frames, 24000u);
        EXPECT_EQ(at_source.size(), 48000u);
        EXPECT_EQ(outputs[0].channels, 2);
        EXPECT_FALSE(outputs[0].error.has_value());
        EXPECT_EQ(outputs[1].frames, 11025u);
        EXPECT_EQ(outputs[2].error->text(), "No space left on device (os error 28)");
        EXPECT_EQ(refused_calls, 1u);
        // The samples at the source's rate are the command line's.
        EXPECT_TRUE(tool.data == std::string(reinterpret_cast<char const*>(at_source.data()), at_source.size() * 4));
    }
}

}
