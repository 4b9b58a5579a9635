/*
 * Checks probing and decoding both with real audio made by ffmpeg and with shell scripts standing
 * in for the outside tools. A test writes a script, points the tool's environment variable at it
 * through a ScopedEnv, calls `probe::probe` or `pcm::decode`, and compares the result or the
 * arguments the script recorded. The script must exist and the variable must be set before the
 * call, and the guard has to live until the call is over. afinfo and afconvert are tried first,
 * with ffprobe and ffmpeg as the fallback, so the fixture disables the first pair unless a test
 * replaces it.
 */
#include "audio/audio.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sys/stat.h>

using namespace kluva;
using namespace kluva::testing;

namespace {

// Sets (or with nullptr removes) an environment variable for one test and puts
// the old value back afterwards. Every test runs in its own process.
class ScopedEnv {
public:
    // A null `value` removes the variable, which is not the same as setting it to an empty string.
    ScopedEnv(char const* name, char const* value) : name_(name)
    {
        // The old value is copied before the change, because the pointer from `getenv` may no
        // longer be valid after `setenv` or `unsetenv`.
        if (char const* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Guards on the same variable may be nested: they are destroyed in reverse order, so a test's
    // own guard gives back the fixture's value before the fixture gives back the original.
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    // An owned copy, since the destructor needs the name after the caller's pointer may be gone.
    std::string name_;
    // Empty means the variable did not exist, so the destructor removes it rather than leaving it
    // blank.
    std::optional<std::string> old_;
};

// Writes a shell script and makes it executable, replacing any earlier one at that path. Tests
// call it repeatedly with one path to change how a tool behaves while its variable stays the same.
void write_script(fs::path const& path, std::string const& body)
{
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Reads back the arguments a fake tool printed, one on each line. It relies on a newline after
// every argument, which the scripts' `printf '%s\n'` supplies, and an argument with a newline
// inside would come back as two.
std::vector<std::string> recorded_args(fs::path const& file)
{
    std::vector<std::string> out;
    std::string text = slurp(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}

// The base of the tests that run tools, each with its own directory and its own tool variables.
class ProbeTest : public ::testing::Test {
protected:
    // Declared first, because the guards below build their paths from it. Members are destroyed in
    // reverse order, so the directory also outlasts them.
    TempDir dir;
    // The platform tools are replaced by missing paths (or fakes in a test),
    // so the tests behave the same on a machine that has them.
    ScopedEnv afinfo { "KLUVA_AFINFO", (dir / "no-afinfo").c_str() };
    ScopedEnv afconvert { "KLUVA_AFCONVERT", (dir / "no-afconvert").c_str() };
    // Unset, so that a value inherited from the shell cannot redirect the fallback.
    ScopedEnv ffprobe { "KLUVA_FFPROBE", nullptr };
    // Not called `ffmpeg`, because a member of that name would hide the helper function
    // `ffmpeg(...)` inside every test body.
    ScopedEnv ffmpeg_tool { "KLUVA_FFMPEG", nullptr };
};

// A file to generate and what probing it should give: `codec` is the expected format name.
// `duration_tolerance` is in seconds around a length of one second, and also scales the allowed
// error in decoded frames.
struct FormatCase {
    char const* file;
    std::vector<std::string> encode;
    char const* codec;
    std::uint16_t channels;
    double duration_tolerance;
};

// One case per ctest entry, so the ffmpeg runs of the formats go in parallel.
class ProbeFormatTest : public ProbeTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ProbeFormatTest, RealToolsProbeAndDecode)
{
    auto const& c = GetParam();
    auto input = dir / c.file;
    // The generator gives one second of mono sound, so a case with more channels has to ask for
    // them in `encode`.
    std::vector<std::string> args { "-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100" };
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(input.string());
    ffmpeg(args);

    auto info = probe::probe(input);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->format, c.codec);
    EXPECT_EQ(info->sample_rate, 44100u);
    EXPECT_EQ(info->channels, c.channels);
    ASSERT_TRUE(info->duration.has_value());
    EXPECT_NEAR(*info->duration, 1.0, c.duration_tolerance);

    auto output = dir / "decoded.wav";
    auto backend = pcm::decode(input, output, 48000);
    ASSERT_TRUE(backend.has_value()) << backend.error().text();
    // The fixture's missing afconvert leaves ffmpeg as the backend that must be named.
    EXPECT_EQ(*backend, "ffmpeg");
    auto decoded = probe::probe(output).value();
    // Whatever the source's codec, the decoded file holds 32-bit floats at the requested rate with
    // the source's channel count.
    EXPECT_EQ(decoded.format, "pcm_f32le");
    EXPECT_EQ(decoded.sample_rate, 48000u);
    EXPECT_EQ(decoded.channels, c.channels);
    auto wave = pcm::Wave::read(output, pcm::Encoding::Float32);
    // The six-channel file decodes and probes normally, but `Wave::read` refuses it, so the error
    // text is checked instead of the samples.
    if (c.channels <= 2) {
        ASSERT_TRUE(wave.has_value()) << wave.error().text();
        EXPECT_EQ(wave->sample_rate(), 48000u);
        // `sample_count` covers all channels, hence the division. A tolerance of 0.001 allows
        // 48000 * 0.001 + 1 = 49 frames, and 0.1 allows 4801.
        EXPECT_NEAR(static_cast<double>(wave->sample_count() / c.channels), 48000.0, 48000 * c.duration_tolerance + 1);
    } else {
        EXPECT_EQ(wave.error().text(), "Unsupported WAV encoding or frame layout");
    }
}

// The lossy formats get the wide tolerance because their encoders work in fixed blocks and pad the
// ends. The uncompressed and lossless ones must be within a millisecond.
INSTANTIATE_TEST_SUITE_P(Formats, ProbeFormatTest,
    ::testing::Values(FormatCase { "float.wav", { "-c:a", "pcm_f32le" }, "pcm_f32le", 1, 1e-3 },
        FormatCase { "s16.wav", { "-c:a", "pcm_s16le" }, "pcm_s16le", 1, 1e-3 },
        FormatCase { "s24.wav", { "-ac", "2", "-c:a", "pcm_s24le" }, "pcm_s24le", 2, 1e-3 },
        FormatCase { "take.aiff", {}, "pcm_s16be", 1, 1e-3 },
        FormatCase { "take.flac", {}, "flac", 1, 1e-3 },
        FormatCase { "take.mp3", {}, "mp3", 1, 0.1 },
        FormatCase { "take.ogg", {}, "vorbis", 1, 0.1 },
        FormatCase { "take.m4a", { "-c:a", "aac" }, "aac", 1, 0.1 },
        FormatCase { "surround.wav", { "-af", "aformat=channel_layouts=5.1", "-c:a", "pcm_f32le" }, "pcm_f32le", 6, 1e-3 }),
    [](auto const& info) { return test_name(info.param.file); });

// The extension must not be believed: the content decides, for probing and decoding alike.
TEST_F(ProbeTest, TextFileWithAnAudioNameFailsBothTools)
{
    auto input = dir / "notes.mp3";
    write_file(input, "these are not sounds, only words\n");
    auto info = probe::probe(input);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().text(), "Audio probe failed. Choose a readable audio file or MIDI export.");

    auto decoded = pcm::decode(input, dir / "out.wav", 48000);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().text().starts_with("Decode failed: ")) << decoded.error().text();
    // Something must follow the prefix, so that the user is told a reason and not just that
    // decoding failed.
    EXPECT_GT(decoded.error().text().size(), std::string("Decode failed: ").size());
}

TEST_F(ProbeTest, MissingFallbackToolIsTheSystemError)
{
    // The input exists, so "No such file" can only refer to the tool. With both the platform tool
    // and the fallback missing, it is the system's error that comes back and not the general probe
    // message.
    auto input = dir / "any.wav";
    write_file(input, "RIFF");
    ScopedEnv no_ffprobe("KLUVA_FFPROBE", (dir / "no-ffprobe").c_str());
    ScopedEnv no_ffmpeg("KLUVA_FFMPEG", (dir / "no-ffmpeg").c_str());
    auto info = probe::probe(input);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().text(), "No such file or directory (os error 2)");
    auto decoded = pcm::decode(input, dir / "out.wav", 44100);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), "No such file or directory (os error 2)");
}

TEST_F(ProbeTest, AfinfoOutputIsReadOrFallsBack)
{
    // The fallback reports a recognisable format, so a fallback shows.
    auto fake_ffprobe = dir / "ffprobe";
    // The doubled backslashes leave `\n` in the script, where the shell's `printf` turns it into a
    // line break.
    write_script(fake_ffprobe, "printf 'codec_name=fallback\\nsample_rate=8000\\nchannels=1\\n'\n");
    ScopedEnv use_ffprobe("KLUVA_FFPROBE", fake_ffprobe.c_str());

    // `script` is the body of the fake afinfo, and the rest is the expected result. Cases with the
    // format "fallback" are those where its output must be thrown away.
    struct Case {
        char const* name;
        std::string script;
        char const* format;
        std::uint32_t rate;
        std::uint16_t channels;
        std::optional<double> duration;
    };
    std::vector<Case> cases {
        { "full description",
            "printf 'File:           x.wav\\nFile type ID:   WAVE\\nNum Tracks:     1\\n----\\n"
            "Data format:     2 ch,  44100 Hz, Lei24 (0x0000000C) 24 bits/channel, 6 bytes/packet\\n"
            "estimated duration: 1.500000 sec\\n'\n",
            "WAVE \u00b7 Lei24 (0x0000000C) 24 bits/channel", 44100, 2, 1.5 },
        { "two fields and no file type", "echo 'Data format: 1 ch, 48000 Hz'\n", "audio \u00b7 ", 48000, 1, std::nullopt },
        { "duration without a number", "printf 'Data format: 1 ch, 48000 Hz, x\\nestimated duration: ? sec\\n'\n",
            "audio \u00b7 x", 48000, 1, std::nullopt },
        { "first matching line wins",
            "printf 'Data format: 1 ch, 22050 Hz, a\\nData format: 2 ch, 44100 Hz, b\\nFile type ID: AIFF\\nFile type ID: WAVE\\n'\n",
            "AIFF \u00b7 a", 22050, 1, std::nullopt },
        { "runs with LC_ALL=C", "echo \"File type ID: $LC_ALL\"; echo 'Data format: 1 ch, 8000 Hz, lpcm'\n",
            "C \u00b7 lpcm", 8000, 1, std::nullopt },
        { "failing afinfo", "echo 'Data format: 2 ch, 44100 Hz, x'; exit 1\n", "fallback", 8000, 1, std::nullopt },
        { "no data format line", "echo 'File type ID: WAVE'\n", "fallback", 8000, 1, std::nullopt },
        { "one field only", "echo 'Data format: 2 ch'\n", "fallback", 8000, 1, std::nullopt },
        { "channels not a number", "echo 'Data format: two ch, 44100 Hz, x'\n", "fallback", 8000, 1, std::nullopt },
        { "channels beyond 16 bits", "echo 'Data format: 70000 ch, 44100 Hz, x'\n", "fallback", 8000, 1, std::nullopt },
        { "empty rate field", "echo 'Data format: 2 ch,, x'\n", "fallback", 8000, 1, std::nullopt },
    };
    // One path serves all cases, and the loop rewrites the script there before each probe.
    auto fake_afinfo = dir / "afinfo";
    ScopedEnv use_afinfo("KLUVA_AFINFO", fake_afinfo.c_str());
    auto input = dir / "in.wav";
    // Both tools are fakes that never open the input, so its content does not matter.
    write_file(input, "whatever");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(fake_afinfo, c.script);
        auto info = probe::probe(input);
        ASSERT_TRUE(info.has_value()) << info.error().text();
        EXPECT_EQ(info->format, c.format);
        EXPECT_EQ(info->sample_rate, c.rate);
        EXPECT_EQ(info->channels, c.channels);
        // Exact comparison works here, as 1.5 has an exact binary form.
        EXPECT_EQ(info->duration, c.duration);
    }

    // afinfo gets the path as its only argument.
    write_script(fake_afinfo, "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\necho 'Data format: 1 ch, 8000 Hz'\n");
    ASSERT_TRUE(probe::probe(input).has_value());
    // Comparing the whole list also catches extra options, not just a wrong path.
    EXPECT_EQ(recorded_args(dir / "args"), std::vector<std::string> { input.string() });
}

TEST_F(ProbeTest, FfprobeOutputIsChecked)
{
    // `output` is what the fake ffprobe prints and `status` its exit code. `json` is compared only
    // when `error` is null.
    struct Case {
        char const* name;
        std::string output;
        int status;
        char const* error; // nullptr: accepted
        std::string json;
    };
    // A missing or unusable duration becomes null, while a missing rate or channel count is an
    // error. Numbers that parse can still be refused: 0 channels, 999 Hz and 768001 Hz fail, and
    // 768000 Hz passes. The overflow cases are one past the type's limit, 65536 for 16 bits and
    // 4294967296 for 32. Output with no stream fields gives the general message instead of
    // "Unknown rate", and the last case shows that a failing exit code outweighs good output.
    std::vector<Case> cases {
        { "duration N/A", "codec_name=pcm_f32le\nsample_rate=48000\nchannels=2\nduration=N/A\n", 0, nullptr,
            R"({"format":"pcm_f32le","sample_rate":48000,"channels":2,"duration_seconds":null,"peak":null})" },
        { "duration and untrimmed codec", "codec_name= aac \nsample_rate=+44100\nchannels=1\nduration=2.500000\n", 0, nullptr,
            R"({"format":" aac ","sample_rate":44100,"channels":1,"duration_seconds":2.5,"peak":null})" },
        { "infinite duration dropped", "codec_name=x\nsample_rate=1000\nchannels=1\nduration=inf\n", 0, nullptr,
            R"({"format":"x","sample_rate":1000,"channels":1,"duration_seconds":null,"peak":null})" },
        { "highest rate", "codec_name=x\nsample_rate=768000\nchannels=2\n", 0, nullptr,
            R"({"format":"x","sample_rate":768000,"channels":2,"duration_seconds":null,"peak":null})" },
        { "no audio stream comes first", "duration=1.0\n", 0, "Audio probe failed. Choose a readable audio file or MIDI export.", "" },
        { "no channels at all", "codec_name=x\nsample_rate=44100\nchannels=0\n", 0,
            "Audio probe failed. Choose a readable audio file or MIDI export.", "" },
        { "rate below 1 kHz", "codec_name=x\nsample_rate=999\nchannels=1\n", 0,
            "Audio probe failed. Choose a readable audio file or MIDI export.", "" },
        { "rate above 768 kHz", "codec_name=x\nsample_rate=768001\nchannels=1\n", 0,
            "Audio probe failed. Choose a readable audio file or MIDI export.", "" },
        { "no rate", "codec_name=mp3\nchannels=2\n", 0, "Unknown rate", "" },
        { "no channels", "codec_name=mp3\nsample_rate=44100\n", 0, "Unknown channels", "" },
        { "rate not a number", "codec_name=mp3\nsample_rate=44.1k\nchannels=2\n", 0, "invalid digit found in string", "" },
        { "empty rate", "codec_name=mp3\nsample_rate=\nchannels=2\n", 0, "cannot parse integer from empty string", "" },
        { "negative channels", "codec_name=mp3\nsample_rate=44100\nchannels=-1\n", 0, "invalid digit found in string", "" },
        { "channels beyond 16 bits", "codec_name=mp3\nsample_rate=44100\nchannels=65536\n", 0,
            "number too large to fit in target type", "" },
        { "rate beyond 32 bits", "codec_name=mp3\nsample_rate=4294967296\nchannels=1\n", 0,
            "number too large to fit in target type", "" },
        { "tool error", "codec_name=mp3\nsample_rate=44100\nchannels=2\n", 1,
            "Audio probe failed. Choose a readable audio file or MIDI export.", "" },
    };
    auto fake = dir / "ffprobe";
    auto out = dir / "out.txt";
    ScopedEnv use("KLUVA_FFPROBE", fake.c_str());
    auto input = dir / "in.flac";
    write_file(input, "x");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The text goes through a file and `cat`, so the shell does not interpret any of it.
        write_file(out, c.output);
        write_script(fake, "cat \"" + out.string() + "\"\nexit " + std::to_string(c.status) + "\n");
        auto info = probe::probe(input);
        if (c.error) {
            ASSERT_FALSE(info.has_value());
            EXPECT_EQ(info.error().text(), c.error);
        } else {
            ASSERT_TRUE(info.has_value()) << info.error().text();
            // The peak of 0.9 must not show up: with `false` as the first argument the field stays
            // null.
            EXPECT_EQ(info->json(false, 0.9), c.json);
        }
    }

    // The script records its arguments before it fails, so they can be checked although the probe
    // is refused.
    write_script(fake, "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\nexit 1\n");
    ASSERT_FALSE(probe::probe(input).has_value());
    // The order counts as well. The two whitelists limit what ffprobe may open to local files and
    // pipes and to the listed containers, and `a:0` selects the first audio stream.
    EXPECT_EQ(recorded_args(dir / "args"),
        (std::vector<std::string> { "-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist",
            "wav,aiff,flac,mp3,ogg,mov,caf,aac", "-select_streams", "a:0",
            "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1",
            input.string() }));
}

TEST_F(ProbeTest, AfconvertFirstThenFfmpeg)
{
    auto input = dir / "in.flac";
    // Real audio, because the second half of the test has ffmpeg decode it.
    ffmpeg({ "-f", "lavfi", "-i", "sine=duration=0.25:sample_rate=44100", input.string() });
    auto output = dir / "out.wav";
    auto args = dir / "args";
    auto fake_afconvert = dir / "afconvert";
    ScopedEnv use("KLUVA_AFCONVERT", fake_afconvert.c_str());

    // A working afconvert is used and gets exactly its arguments.
    write_script(fake_afconvert, "printf '%s\\n' \"$@\" > \"" + args.string() + "\"\n");
    // The fake writes no output file and still counts as a success, so `pcm::decode` goes by the
    // exit status here.
    EXPECT_EQ(pcm::decode(input, output, 22050).value(), "afconvert");
    // The requested rate is passed inside the data format, as `LEF32@22050`.
    EXPECT_EQ(recorded_args(args),
        (std::vector<std::string> { "-f", "WAVE", "-d", "LEF32@22050", input.string(), output.string() }));

    // A failing one that leaves a partial file: it is removed and the real
    // ffmpeg decodes.
    write_script(fake_afconvert, "echo partial > \"$6\"\nexit 3\n");
    // `$6` in the script is the output path, the last of the six arguments checked above. The fake
    // leaves text there and fails, and the result must name the other backend.
    EXPECT_EQ(pcm::decode(input, output, 22050).value(), "ffmpeg");
    // Reading the file as a WAV shows that the partial text did not survive in it.
    auto wave = pcm::Wave::read(output, pcm::Encoding::Float32);
    ASSERT_TRUE(wave.has_value()) << wave.error().text();
    EXPECT_EQ(wave->sample_rate(), 22050u);
    EXPECT_EQ(wave->channels(), 1);
}

TEST_F(ProbeTest, FfmpegArgumentsAndItsErrorText)
{
    // The same variable holds for three scripts in turn: one that records its arguments, one with
    // a long error and one with a broken byte.
    auto fake = dir / "ffmpeg";
    ScopedEnv use("KLUVA_FFMPEG", fake.c_str());
    auto input = dir / "in.ogg";
    auto output = dir / "out.wav";
    write_file(input, "x");

    write_script(fake, "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\n");
    EXPECT_EQ(pcm::decode(input, output, 48000).value(), "ffmpeg");
    // `-nostdin` keeps ffmpeg from reading the terminal, `-map 0:a:0` takes the first audio stream
    // alone, and `-fs` limits the output to 268435457 bytes, which is 256 MiB plus one.
    EXPECT_EQ(recorded_args(dir / "args"),
        (std::vector<std::string> { "-v", "error", "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist",
            "wav,aiff,flac,mp3,ogg,mov,caf,aac", "-i", input.string(), "-map", "0:a:0", "-map_metadata", "-1", "-ar", "48000",
            "-c:a", "pcm_f32le", "-fs", "268435457", "-f", "wav", output.string() }));

    // 600 two-byte characters: the message keeps 500 characters, not bytes.
    std::string e_acute = "\u00e9";
    std::string long_text;
    for (int i = 0; i < 600; ++i)
        long_text += e_acute;
    // The message is printed with `cat` from a file, which spares the script a 1200-byte literal.
    write_file(dir / "err.txt", long_text);
    write_script(fake, "cat \"" + (dir / "err.txt").string() + "\" >&2\nexit 1\n");
    auto failed = pcm::decode(input, output, 48000);
    ASSERT_FALSE(failed.has_value());
    // 500 characters of two bytes each are 1000 bytes. A limit counted in bytes would have kept
    // only 250 characters.
    EXPECT_EQ(failed.error().text(), "Decode failed: " + long_text.substr(0, 1000));

    // Invalid UTF-8 is shown with replacement characters.
    write_script(fake, "printf 'bad \\377 byte' >&2\nexit 1\n");
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. That one byte becomes one
    // replacement character, and the text around it is kept.
    EXPECT_EQ(pcm::decode(input, output, 48000).error().text(), "Decode failed: bad \ufffd byte");
}

TEST(ProbeJson, InfoAndNumbers)
{
    // The quotes inside the format test JSON escaping, while the middle dot must pass through as
    // plain UTF-8.
    probe::Info info { 1.5, "WAVE \u00b7 \"x\"", 48000, 2 };
    EXPECT_EQ(info.json(false, 0.5),
        "{\"format\":\"WAVE \u00b7 \\\"x\\\"\",\"sample_rate\":48000,\"channels\":2,\"duration_seconds\":1.5,\"peak\":null}");
    // Without a duration the key stays in the output with null as its value, so readers find the
    // same fields each time.
    info.duration.reset();
    EXPECT_EQ(info.json(true, 0.25),
        "{\"format\":\"WAVE \u00b7 \\\"x\\\"\",\"sample_rate\":48000,\"channels\":2,\"duration_seconds\":null,\"peak\":0.25}");

    struct Case {
        std::optional<double> value;
        char const* text;
    };
    // Numbers are written without an exponent, however small or large: 1e-7 becomes 0.0000001 and
    // 1e21 a one with 21 zeros. Whole values have no decimal point, and 0.1 keeps its short form
    // instead of showing binary rounding digits.
    for (auto const& c : std::vector<Case> { { std::nullopt, "null" }, { 2.0, "2" }, { 0.5, "0.5" }, { 1e-7, "0.0000001" },
             { 0.1, "0.1" }, { 1e21, "1000000000000000000000" }, { -3.25, "-3.25" }, { 0.8912509 , "0.8912509" } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(probe::num(c.value), c.text);
    }
}
