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
    // Setting the variables with overwrite on replaces values already there. A call with `tools`
    // false sets nothing and relies on SetUp having cleared both names.
    if (tools) {
        ::setenv("KLUVA_FFPROBE", "/usr/bin/ffprobe", 1);
        ::setenv("KLUVA_FFMPEG", "/usr/bin/ffmpeg", 1);
    }
    // The job must finish before the variables are cleared, so its result is held here. Both names
    // are then unset rather than restored, which leaves the state SetUp made whichever way the job
    // ran.
    auto result = job();
    ::unsetenv("KLUVA_FFPROBE");
    ::unsetenv("KLUVA_FFMPEG");
    return result;
}

// What one decoded WAV file holds, reduced to the parts that both paths must agree on. The zero
// defaults are what `decoded` hands back when its output cannot be read, so a rate of 0 then fails
// the caller's rate check.
struct Decoded {
    std::uint32_t rate { 0 };
    std::uint16_t channels { 0 };
    std::string data;
};

// Decodes to `output`, then reads the file back as 32-bit float. Failures are reported with
// EXPECT, because gtest's ASSERT macros need a function that returns void, and an unreadable file
// gives an empty Decoded instead of stopping the test.
Decoded decoded(fs::path const& input, fs::path const& output, std::uint32_t rate)
{
    // A file left by an earlier rate would otherwise still be there to read if this decode wrote
    // nothing.
    fs::remove(output);
    auto backend = pcm::decode(input, output, rate);
    EXPECT_TRUE(backend.has_value()) << backend.error().text();
    auto wave = pcm::Wave::read(output, pcm::Encoding::Float32);
    EXPECT_TRUE(wave.has_value()) << wave.error().text();
    if (!wave)
        return {};
    // Only the bytes between the start and end of the sample data are taken, so header fields or
    // trailing chunks that differ between the two writers do not count. They are copied into a
    // string that outlives `wave`.
    return { wave->sample_rate(), wave->channels(), std::string(wave->bytes().substr(wave->data_start(), wave->data_end() - wave->data_start())) };
}

// The one message expected from either path for every refused source, whatever the reason for
// refusing it.
constexpr char const* PROBE_FAILED = "Audio probe failed. Choose a readable audio file or MIDI export.";

// Both paths probe `input` alike and decode it into the same float samples
// at every rate asked.
void expect_paths_agree(fs::path const& input, fs::path const& dir, std::vector<std::uint32_t> const& rates)
{
    // Both probes run before anything is decoded, and a failed one ends this helper through
    // ASSERT. That returns only from the helper; the calling test goes on with its next file.
    auto tool_info = with_tools(true, [&] { return probe::probe(input); });
    auto library_info = with_tools(false, [&] { return probe::probe(input); });
    ASSERT_TRUE(tool_info.has_value()) << tool_info.error().text();
    ASSERT_TRUE(library_info.has_value()) << library_info.error().text();
    // Comparing the JSON covers format, rate, channels and duration in one go. With `false` as the
    // first argument the peak is written as null, so the 0 plays no part.
    EXPECT_EQ(library_info->json(false, 0), tool_info->json(false, 0));

    // Each path writes its own file, tool.wav or library.wav, and both are made anew for every
    // rate.
    for (std::uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        auto tool = with_tools(true, [&] { return decoded(input, dir / "tool.wav", rate); });
        auto library = with_tools(false, [&] { return decoded(input, dir / "library.wav", rate); });
        EXPECT_EQ(library.rate, rate);
        EXPECT_EQ(library.channels, tool.channels);
        // The sizes are compared first, so that a path which drops or adds samples shows up as two
        // numbers. The contents go through EXPECT_TRUE on purpose: EXPECT_EQ would print both
        // binary strings in full on a mismatch.
        EXPECT_EQ(library.data.size(), tool.data.size());
        EXPECT_TRUE(library.data == tool.data) << "the float samples differ";
    }
}

// Gives each test a temporary directory and a known environment, in which `with_tools` alone
// decides which path runs.
class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values inherited from the shell would redirect the library runs to outside tools, and
        // the comparison would then no longer be between two different paths.
        for (char const* variable : { "KLUVA_AFINFO", "KLUVA_AFCONVERT", "KLUVA_FFPROBE", "KLUVA_FFMPEG" })
            ::unsetenv(variable);
        // A skip in SetUp keeps the test body from running, so a machine without the libraries
        // reports a skip and not a failure.
        if (!pcm::Source::available())
            GTEST_SKIP() << "FFmpeg's libraries are not loadable here";
    }
    TempDir dir;
};

// One source file to generate. The extension of `file` lets ffmpeg choose the container, `rate` is
// the rate of the generated signal, and `encode` holds output options; when it is empty, ffmpeg
// picks the default codec for that extension.
struct FormatCase {
    char const* file;
    std::uint32_t rate;
    std::vector<std::string> encode;
};

// Joins the fixture's SetUp with gtest's parameters, so each format becomes a test of its own.
class DecoderFormatTest : public DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DecoderFormatTest, LibrariesAndToolsAgreeByteForByte)
{
    // The click lasts 5 ms and repeats every 0.25 s, giving six in 1.3 s, on the left channel
    // only. The backslashes before the commas reach ffmpeg, which would otherwise read each comma
    // as the start of another filter.
    auto const& c = GetParam();
    fs::path input = dir / c.file;
    // Two different tones and a click, stereo, so resampling and channel
    // order both show in the samples.
    std::vector<std::string> args { "-f", "lavfi", "-i",
        "aevalsrc=0.4*sin(2*PI*440*t)+0.3*lt(mod(t\\,0.25)\\,0.005)|0.3*sin(2*PI*660*t):s=" + std::to_string(c.rate) + ":d=1.3" };
    // ffmpeg applies options to the next file named, so the encoder options have to stand after
    // the input and before the output path.
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(input.string());
    ffmpeg(args);
    // Source rates run from 8000 to 96000, so these three targets cover raising the rate, lowering
    // it and, for the 44100 and 48000 sources, leaving it alone.
    expect_paths_agree(input, dir.path(), { 22050u, 44100u, 48000u });
}

// The last argument names each case after its file through `test_name`, since gtest accepts only
// letters, digits and underscores in parameter names.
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
        FormatCase { "s24.wav", 96000, { "-c:a", "pcm_s24le" } },
        FormatCase { "alac.caf", 48000, { "-c:a", "alac" } },
        FormatCase { "take.aac", 44100, { "-c:a", "aac" } },
        // Speex gives frames without a channel layout; every one of them
        // must reach the resampler.
        FormatCase { "speex.ogg", 16000, { "-c:a", "libspeex" } },
        FormatCase { "speex-8k.ogg", 8000, { "-c:a", "libspeex", "-ac", "1" } }),
    [](auto const& info) { return test_name(info.param.file); });

TEST_F(DecoderTest, BadInputGetsTheToolsVerdict)
{
    // One good three-second MP3 is the base for both the damaged and the shortened file.
    fs::path good = dir / "good.mp3";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", good.string() });
    std::string bytes = slurp(good);

    // Damaged beyond two thirds of its frames.
    std::string corrupt = bytes;
    // A fixed seed and wrapping 32-bit arithmetic damage the same bytes on every run, so the
    // verdict cannot change from one run to the next.
    std::uint32_t noise = 12345;
    // The first 2000 bytes stay whole, so the probe still recognises the file and only decoding
    // fails. After them about three bytes in ten are overwritten: the remainder of the shifted
    // value by 10 has to be 0, 1 or 2.
    for (std::size_t i = 2000; i < corrupt.size(); ++i) {
        noise = noise * 1103515245 + 12345;
        if ((noise >> 16) % 10 < 3)
            corrupt[i] = static_cast<char>(noise >> 8);
    }
    write_file(dir / "corrupt.mp3", corrupt);
    // The first third is about one second of sound. A file that simply ends early must still
    // decode, unlike one damaged throughout.
    write_file(dir / "truncated.mp3", bytes.substr(0, bytes.size() / 3));
    write_file(dir / "words.mp3", "these are not sounds, only words\n");
    // The name promises audio, but the file holds a picture stream and nothing else.
    fs::path silent_video = dir / "picture.m4a";
    ffmpeg({ "-f", "lavfi", "-i", "color=size=16x16:duration=0.2", "-c:v", "mpeg4", "-f", "mp4", silent_video.string() });

    // `decodes` matters only when `probe_error` is null, because the loop moves on after a refused
    // probe.
    struct Case {
        fs::path input;
        char const* probe_error; // nullptr: probed
        bool decodes;
    };
    std::vector<Case> const cases {
        { dir / "corrupt.mp3", nullptr, false },
        { dir / "truncated.mp3", nullptr, true },
        { dir / "words.mp3", PROBE_FAILED, false },
        { silent_video, PROBE_FAILED, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input.filename().string());
        auto tool_info = with_tools(true, [&] { return probe::probe(c.input); });
        auto library_info = with_tools(false, [&] { return probe::probe(c.input); });
        // The paths must first agree on whether the file can be probed at all; the branches below
        // read either the error or the value of both.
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
            // Here the comparison runs from the start of the samples to the end of the file, so
            // anything written after them must match too.
            auto a = pcm::Wave::read(dir / "tool.wav", pcm::Encoding::Float32).value();
            auto b = pcm::Wave::read(dir / "library.wav", pcm::Encoding::Float32).value();
            EXPECT_TRUE(a.bytes().substr(a.data_start()) == b.bytes().substr(b.data_start()));
        } else {
            // The tool's text is whatever ffmpeg printed, so only its prefix is fixed. The library
            // path has one exact message.
            EXPECT_TRUE(tool.error().text().starts_with("Decode failed: "));
            EXPECT_EQ(library.error().text(), "Decode failed: Invalid data found when processing input");
        }
    }
}

// Raw little-endian 16-bit noise, for sources at rates ffmpeg's own
// generators do not make.
void raw_source(fs::path const& path, std::uint32_t rate, std::uint16_t channels, std::size_t frames)
{
    // Two bytes for each sample of each channel: 2000 stereo frames make 8000 bytes.
    std::string bytes(frames * channels * 2, '\0');
    std::uint32_t noise = 99;
    for (char& byte : bytes) {
        noise = noise * 1103515245 + 12345;
        // Bits 16 to 23 are used because the lowest bits of such a generator repeat after a few
        // steps.
        byte = static_cast<char>(noise >> 16);
    }
    // The suffix is appended to the whole name, as in `1hz.flac.raw`, so the raw input sits beside
    // the target without being overwritten by it.
    fs::path raw = path;
    raw += ".raw";
    write_file(raw, bytes);
    // Raw samples have no header, so format, rate and channel count must be given before `-i`,
    // where ffmpeg applies them to the input.
    ffmpeg({ "-f", "s16le", "-ar", std::to_string(rate), "-ac", std::to_string(channels), "-i", raw.string(), path.string() });
}

// A field of a WAV file's format chunk rewritten in place.
void patch_format(fs::path const& from, fs::path const& to, std::size_t offset, std::uint16_t value)
{
    std::string bytes = slurp(from);
    // A chunk starts with a four-byte name and a four-byte size, hence the 8. `offset` counts from
    // the chunk's body, where the channel count is at 2.
    std::size_t at = bytes.find("fmt ") + 8 + offset;
    // WAV numbers are little-endian, so the low byte goes first. The other fields keep their old
    // values, and the file keeps its length.
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
    write_file(to, bytes);
}

// What may not be opened at all: containers outside the accepted kinds of
// export (a playlist first among them), files without a channel or at a rate
// no sound is made at, and files with a stream whose decoder cannot start.
// Both paths refuse them alike, before decoding anything.
TEST_F(DecoderTest, UnreadableSourcesAreRefusedByBothProbes)
{
    // The playlist below names this real, playable file, so its refusal cannot come from a missing
    // target.
    fs::path mp3 = dir / "local.mp3";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=1", mp3.string() });
    write_file(dir / "kick.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + mp3.string() + "\n#EXT-X-ENDLIST\n");
    std::string const tone = "sine=frequency=440:duration=1:sample_rate=";
    ffmpeg({ "-f", "lavfi", "-i", tone + "44100", "-c:a", "sbc", "-f", "sbc", (dir / "take.sbc").string() });
    ffmpeg({ "-f", "lavfi", "-i", tone + "48000", "-ac", "2", "-c:a", "aptx", "-f", "aptx", (dir / "take.aptx").string() });
    ffmpeg({ "-f", "lavfi", "-i", tone + "16000", "-c:a", "libspeex", "-f", "flv", (dir / "speex.flv").string() });
    ffmpeg({ "-f", "lavfi", "-i", tone + "44100", (dir / "take.mka").string() });
    ffmpeg({ "-f", "lavfi", "-i", tone + "44100", "-c:a", "pcm_s16le", (dir / "plain.wav").string() });
    // Offset 2 is the channel count; the samples themselves stay as ffmpeg wrote them.
    patch_format(dir / "plain.wav", dir / "no-channels.wav", 2, 0);
    patch_format(dir / "plain.wav", dir / "65535-channels.wav", 2, 65535);
    // The three rates lie just outside or far below the accepted range of 1000 to 768000 Hz: 999
    // and 768001 miss it by one.
    raw_source(dir / "1hz.flac", 1, 1, 20000);
    raw_source(dir / "999hz.flac", 999, 1, 2000);
    raw_source(dir / "768001hz.wav", 768001, 1, 2000);
    // Two tracks, the second with a decoder configuration no decoder takes.
    ffmpeg({ "-f", "lavfi", "-i", tone + "44100", "-f", "lavfi", "-i", tone + "44100", "-map", "0", "-map", "1", "-c:a", "aac",
        (dir / "two.m4a").string() });
    std::string two = slurp(dir / "two.m4a");
    // The second search starts four bytes past the first match, so it finds the next `esds`, the
    // one of the second track.
    std::size_t second = two.find("esds", two.find("esds") + 4);
    std::size_t config = two.find(std::string("\x05\x80\x80\x80", 4), second);
    // Without this check a failed search would go unnoticed: `npos + 5` wraps round to 4, and the
    // lines below would overwrite bytes near the start of the file.
    ASSERT_NE(config, std::string::npos);
    // Two bytes are zeroed in place. Nothing is inserted or removed, so the offsets stored
    // elsewhere in the file still hold.
    two[config + 5] = 0;
    two[config + 6] = 0;
    write_file(dir / "broken-second-track.m4a", two);

    for (char const* name : { "kick.wav", "take.sbc", "take.aptx", "speex.flv", "take.mka", "no-channels.wav",
             "65535-channels.wav", "1hz.flac", "999hz.flac", "768001hz.wav", "broken-second-track.m4a" }) {
        SCOPED_TRACE(name);
        auto tool_info = with_tools(true, [&] { return probe::probe(dir / name); });
        auto library_info = with_tools(false, [&] { return probe::probe(dir / name); });
        ASSERT_FALSE(tool_info.has_value()) << tool_info->json(false, 0);
        ASSERT_FALSE(library_info.has_value()) << library_info->json(false, 0);
        EXPECT_EQ(tool_info.error().text(), PROBE_FAILED);
        EXPECT_EQ(library_info.error().text(), PROBE_FAILED);
        // Nor does either decoder read what the playlist names.
        auto tool = with_tools(true, [&] { return pcm::decode(dir / name, dir / "tool.wav", 44100); });
        // Decoding is called although the probe has refused the file, which shows that
        // `pcm::decode` refuses it by itself and does not depend on callers probing first.
        auto library = with_tools(false, [&] { return pcm::decode(dir / name, dir / "library.wav", 44100); });
        EXPECT_FALSE(tool.has_value());
        EXPECT_FALSE(library.has_value());
    }

    // The lowest and the highest rate accepted.
    raw_source(dir / "1000hz.flac", 1000, 1, 2000);
    raw_source(dir / "768000hz.wav", 768000, 2, 2000);
    // Each source is decoded once at its own rate and once at a distant one: 1000 to 48000 is 48
    // times up, 768000 to 44100 about 17 times down.
    expect_paths_agree(dir / "1000hz.flac", dir.path(), { 1000u, 48000u });
    expect_paths_agree(dir / "768000hz.wav", dir.path(), { 768000u, 44100u });
}

// Streams whose channel count changes on the way: the first frame's layout
// is kept and later frames are remixed into it, the same on both paths.
TEST_F(DecoderTest, AChangeOfChannelsMidStreamKeepsTheFirstLayout)
{
    // Encodes a mono and a stereo part with the same codec, then joins their bytes in both orders.
    // The left tone is 300 Hz in the mono part and 600 Hz in the stereo one, so the two parts
    // cannot be mistaken for each other.
    auto make = [&](std::string const& name, char const* codec, std::string const& format) {
        for (int channels : { 1, 2 }) {
            fs::path part = dir / (std::to_string(channels) + "-" + name);
            ffmpeg({ "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*" + std::to_string(300 * channels) + "*t)|0.2*sin(2*PI*500*t):s=44100:d=0.7",
                "-ac", std::to_string(channels), "-c:a", codec, "-f", format, part.string() });
        }
        // Plain joining works because MP3, Ogg and ADTS are runs of self-describing frames or
        // pages, with no index that would have to cover the whole file.
        std::string mono = slurp(dir / ("1-" + name));
        std::string stereo = slurp(dir / ("2-" + name));
        write_file(dir / ("mono-first-" + name), mono + stereo);
        write_file(dir / ("stereo-first-" + name), stereo + mono);
    };
    make("take.mp3", "libmp3lame", "mp3");
    make("take.ogg", "libvorbis", "ogg");
    make("take.aac", "aac", "adts");
    for (char const* order : { "mono-first-", "stereo-first-" }) {
        for (char const* name : { "take.mp3", "take.ogg", "take.aac" }) {
            SCOPED_TRACE(std::string(order) + name);
            expect_paths_agree(dir / (std::string(order) + name), dir.path(), { 22050u, 44100u, 48000u });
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

    // The reference is made once, at the source's own rate, and serves all three rounds below.
    auto tool = with_tools(true, [&] { return decoded(input, dir / "tool.wav", 48000); });
    // The same whichever outputs are converted beside the decoder, the
    // failing one among them or not.
    for (std::vector<bool> apart : { std::vector { false, false, false }, { false, true, true }, { true, true, true } }) {
        SCOPED_TRACE(std::to_string(apart[0]) + std::to_string(apart[1]) + std::to_string(apart[2]));
        // Opened again in each round, so that every decode starts from the beginning of the file.
        auto source = pcm::Source::open(input);
        ASSERT_TRUE(source.has_value()) << source.error().text();
        std::vector<float> at_source;
        std::size_t refused_calls = 0;
        // The two callbacks share no variable, so they need no lock between them when outputs run
        // apart. What they capture lives until after `decode` has returned.
        std::vector<pcm::Output> outputs(3);
        outputs[0].rate = 48000;
        outputs[0].consume = [&](std::span<float const> s, std::uint16_t) -> Result<void> {
            at_source.insert(at_source.end(), s.begin(), s.end());
            return {};
        };
        // This output has no consumer, yet its frames must still be counted.
        outputs[1].rate = 22050;
        outputs[2].rate = 44100;
        outputs[2].consume = [&](std::span<float const>, std::uint16_t) -> Result<void> {
            ++refused_calls;
            return fail("No space left on device (os error 28)");
        };
        for (std::size_t i = 0; i < outputs.size(); ++i)
            outputs[i].apart = apart[i];
        // The decode as a whole succeeds although one output fails; that failure is reported in
        // the output's own `error`.
        ASSERT_TRUE(source->decode(outputs).has_value());
        // Half a second at 48000 Hz is 24000 frames, and two channels make 48000 floats. At 22050
        // Hz the same half second is 11025 frames.
        EXPECT_EQ(outputs[0].frames, 24000u);
        EXPECT_EQ(at_source.size(), 48000u);
        EXPECT_EQ(outputs[0].channels, 2);
        EXPECT_FALSE(outputs[0].error.has_value());
        EXPECT_EQ(outputs[1].frames, 11025u);
        EXPECT_EQ(outputs[2].error->text(), "No space left on device (os error 28)");
        // After its first error a consumer is not called again, while the other outputs run to the
        // end.
        EXPECT_EQ(refused_calls, 1u);
        // The samples at the source's rate are the command line's.
        EXPECT_TRUE(tool.data == std::string(reinterpret_cast<char const*>(at_source.data()), at_source.size() * 4));
    }
}

}
