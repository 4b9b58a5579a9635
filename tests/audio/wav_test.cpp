/*
 * Checks reading, measuring and writing of WAV data by building files byte by byte and comparing
 * results with values worked out independently. The small helpers nest: a format body goes into a
 * chunk, chunks go into a RIFF wrapper, and the fixture writes the string to a temporary file and
 * reads it back. Read tests expect either decoded samples or an exact error text. Write tests
 * start from floats in memory, write 24-bit files and compare them with literal bytes or with a
 * reference rounding done in double. The streaming writer is used in the order create, write,
 * finish, and its file is opened for checking only after finish.
 */
#include "audio/audio.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace kluva;
using namespace std::string_literals;
using namespace kluva::testing;
using pcm::Encoding;
using pcm::Wave;

namespace {

// Puts the low byte first whatever the host's byte order, so 0xFFFE becomes FE FF.
std::string le16(std::uint16_t v) { return { static_cast<char>(v & 0xFF), static_cast<char>(v >> 8) }; }
std::string le32(std::uint32_t v)
{
    return { static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
        static_cast<char>(v >> 24) };
}

// The size field holds the body length without the pad byte: "abc" declares 3 but takes 4 bytes
// after the header. Passing pad as false leaves that byte out, which lets a test place the next
// chunk at an odd offset.
std::string chunk(std::string_view id, std::string_view body, bool pad = true)
{
    std::string out(id);
    out += le32(static_cast<std::uint32_t>(body.size()));
    out += body;
    if (pad && body.size() % 2 == 1)
        out += '\0';
    return out;
}

// Yields the 16-byte basic format body. The frame size and byte rate are derived from the other
// arguments, so they agree with them: 2 channels of 24 bits at 48000 give a frame of 6 and a rate
// of 288000 bytes. Zero channels or a zero rate give zeros here rather than a failure, and the
// refusal cases depend on that.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    std::uint16_t frame = static_cast<std::uint16_t>(channels * bits / 8);
    return le16(tag) + le16(channels) + le32(rate) + le32(frame * rate) + le16(frame) + le16(bits);
}

// A complete chunk of 24 bytes, 8 of header and 16 of body. The size arithmetic in the limit test
// counts on this length.
std::string float_fmt(std::uint16_t channels = 1, std::uint32_t rate = 48000)
{
    return chunk("fmt ", fmt_body(3, channels, rate, 32));
}

// Copies the floats in the host's byte order, unlike le16 and le32, so the result matches the file
// format on a little-endian machine.
std::string floats(std::vector<float> const& values)
{
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The added 4 counts the WAVE tag. The first 8 bytes, the RIFF tag and the size itself, are not
// counted.
std::string riff(std::string const& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

struct ReadCase {
    char const* name;
    std::string bytes;
    Encoding encoding;
    char const* error;
};

}

class PcmTest : public ::testing::Test {
protected:
    // Each call reuses the same file name, so a test that needs two files at once must choose its
    // own paths in dir.
    Result<Wave> read_bytes(std::string const& bytes, Encoding encoding)
    {
        auto path = dir / "in.wav";
        write_file(path, bytes);
        return Wave::read(path, encoding);
    }

    // The framework builds a new fixture object for each test, so files left by one test are not
    // seen by another.
    TempDir dir;
};

TEST_F(PcmTest, MalformedFilesGiveTheirMessage)
{
    std::string one = floats({ 0.5f });
    // Each entry is meant to break one rule and have the rest in order. "nineteen bytes" stops one
    // short of the 20 needed for a chunk header after the 12-byte preamble, so the leftover is
    // ignored and the format is missing, not truncated. "three channels" holds one whole 12-byte
    // frame, so only the channel count can refuse it, while "partial stereo frame" has 12 bytes
    // against a frame of 8. Strings with embedded zeros need an explicit length or the s suffix,
    // or they would end at the first zero.
    std::vector<ReadCase> cases {
        { "empty", "", Encoding::Float32, "Expected RIFF/WAVE" },
        { "eleven bytes", std::string("RIFF\0\0\0\0WAV", 11), Encoding::Float32, "Expected RIFF/WAVE" },
        { "RIFX", "RIFX" + le32(4) + "WAVE" + float_fmt() + chunk("data", one), Encoding::Float32, "Expected RIFF/WAVE" },
        { "AVI", riff(float_fmt()).replace(8, 4, "AVI "), Encoding::Float32, "Expected RIFF/WAVE" },
        { "twelve bytes", riff(""), Encoding::Float32, "Missing WAV format" },
        { "nineteen bytes", riff("fmt " + le16(0) + "\0"s), Encoding::Float32, "Missing WAV format" },
        { "no format", riff(chunk("data", one)), Encoding::Float32, "Missing WAV format" },
        { "format of 14 bytes is skipped", riff(chunk("fmt ", fmt_body(3, 1, 48000, 32).substr(0, 14)) + chunk("data", one)),
            Encoding::Float32, "Missing WAV format" },
        { "no data", riff(float_fmt() + chunk("LIST", "abcd")), Encoding::Float32, "Missing PCM data" },
        { "chunk one byte past the end", riff(float_fmt() + "data" + le32(5) + one), Encoding::Float32, "Truncated WAV chunk" },
        { "chunk size near 4 GiB", riff(float_fmt() + "data" + le32(0xFFFFFFFF) + one), Encoding::Float32,
            "Truncated WAV chunk" },
        { "16-bit PCM read as 24-bit", riff(chunk("fmt ", fmt_body(1, 1, 48000, 16)) + chunk("data", "\1\2\3\4")),
            Encoding::Int24, "Unsupported WAV encoding or frame layout" },
        { "float read as 24-bit", riff(float_fmt() + chunk("data", one)), Encoding::Int24,
            "Unsupported WAV encoding or frame layout" },
        { "24-bit read as float", riff(chunk("fmt ", fmt_body(1, 1, 48000, 24)) + chunk("data", "\1\2\3", false) + "\0"),
            Encoding::Float32, "Unsupported WAV encoding or frame layout" },
        { "float tag with 24 bits", riff(chunk("fmt ", fmt_body(3, 1, 48000, 24)) + chunk("data", "\1\2\3\0")),
            Encoding::Float32, "Unsupported WAV encoding or frame layout" },
        { "three channels", riff(float_fmt(3) + chunk("data", floats({ 0, 0, 0 }))), Encoding::Float32,
            "Unsupported WAV encoding or frame layout" },
        { "no channels", riff(float_fmt(0) + chunk("data", one)), Encoding::Float32,
            "Unsupported WAV encoding or frame layout" },
        { "rate zero", riff(float_fmt(1, 0) + chunk("data", one)), Encoding::Float32,
            "Unsupported WAV encoding or frame layout" },
        { "empty data", riff(float_fmt() + chunk("data", "")), Encoding::Float32, "Unsupported WAV encoding or frame layout" },
        { "partial stereo frame", riff(float_fmt(2) + chunk("data", floats({ 0, 0, 0 }))), Encoding::Float32,
            "Unsupported WAV encoding or frame layout" },
        { "extensible with integer sub-format read as float",
            riff(chunk("fmt ", fmt_body(0xFFFE, 1, 48000, 32) + le16(22) + le16(32) + le32(4) + le16(1) + std::string(14, 'x'))
                + chunk("data", one)),
            Encoding::Float32, "Unsupported WAV encoding or frame layout" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto wave = read_bytes(c.bytes, c.encoding);
        // A failed ASSERT leaves the whole test, so later cases do not run after it. The trace
        // above names the case that stopped it.
        ASSERT_FALSE(wave.has_value());
        EXPECT_EQ(wave.error().text(), c.error);
    }
}

// These files are unusual but must be accepted, which fixes how far the reader tolerates odd chunk
// order, repeats and loose ends.
TEST_F(PcmTest, ChunkLayoutsAreWalked)
{
    std::string first = floats({ 0.25f });
    std::string second = floats({ -0.5f, 0.75f });
    struct Case {
        char const* name;
        std::string bytes;
        std::vector<float> expected;
        std::uint16_t channels;
    };
    // The 40-byte extensible form: the basic 16 bytes, an extension length of 22, valid bits, a
    // channel mask, then a 16-byte sub-format whose first two bytes carry the real tag, here 3 for
    // float. The last 14 bytes are filler and the file is still accepted, so the reader does not
    // insist on the standard remainder.
    std::string extensible = fmt_body(0xFFFE, 2, 44100, 32) + le16(22) + le16(32) + le32(3) + le16(3) + std::string(14, 'x');
    // The format can only be judged once the walk is over, since data may come first and a later
    // chunk replaces an earlier one of its kind. In "later format replaces earlier" the 4 data
    // bytes are one mono sample but half a stereo frame, so using the first format would refuse
    // the file. The unpadded last chunk makes the skip over its pad step past the end of the file,
    // which must count as a normal end.
    std::vector<Case> cases {
        { "data before format", riff(chunk("data", second) + float_fmt()), { -0.5f, 0.75f }, 1 },
        { "second data chunk wins", riff(float_fmt() + chunk("data", first) + chunk("data", second)), { -0.5f, 0.75f }, 1 },
        { "later format replaces earlier", riff(float_fmt(2) + float_fmt(1) + chunk("data", first)), { 0.25f }, 1 },
        { "odd chunk and its pad byte", riff(float_fmt() + chunk("junk", "abc") + chunk("data", first)), { 0.25f }, 1 },
        { "short format chunk is skipped", riff(chunk("fmt ", "abcdefgh") + float_fmt() + chunk("data", first)), { 0.25f }, 1 },
        { "trailing bytes shorter than a header", riff(float_fmt() + chunk("data", first) + "LIS"), { 0.25f }, 1 },
        { "last chunk odd without its pad byte", riff(float_fmt() + chunk("data", first) + chunk("odd ", "x", false)),
            { 0.25f }, 1 },
        { "extensible float", riff(chunk("fmt ", extensible) + chunk("data", second)), { -0.5f, 0.75f }, 2 },
        { "RIFF size not consulted", "RIFF" + le32(0) + "WAVE" + float_fmt() + chunk("data", first), { 0.25f }, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto wave = read_bytes(c.bytes, Encoding::Float32);
        ASSERT_TRUE(wave.has_value()) << wave.error().text();
        EXPECT_EQ(wave->channels(), c.channels);
        ASSERT_EQ(wave->sample_count(), c.expected.size());
        // Exact comparison is right here, because the values are representable in binary and the
        // float bytes should pass through unchanged.
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(wave->float_sample(i), c.expected[i]);
    }
}

TEST_F(PcmTest, OddChunkWithoutPadInFrontOfData)
{
    // "odd " declares 1 byte but its pad byte is missing, so the walk skips
    // the "d" of "data" and reads "ata" plus a zero size byte as a header:
    // the data chunk is never seen.
    auto wave = read_bytes(riff(float_fmt() + chunk("odd ", "x", false) + chunk("data", floats({ 0.25f }))), Encoding::Float32);
    // The misread header takes its size from the four bytes after the first size byte, and they
    // are all zero. Three bytes then remain, too few for another header, so the walk ends normally
    // and the result is a missing data chunk, not a truncated one.
    ASSERT_FALSE(wave.has_value());
    EXPECT_EQ(wave.error().text(), "Missing PCM data");
}

TEST_F(PcmTest, SizeLimitIsTwoHundredFiftySixMebibytes)
{
    // 256 × 1024 × 1024. The limit applies to the whole file, header included.
    constexpr std::uint32_t limit = 268'435'456;
    // A float header (12 + 24 + 8 = 44 bytes) extended to `size` by a sparse tail.
    auto make = [&](std::uint32_t size) {
        auto path = dir / "big.wav";
        write_file(path, "RIFF" + le32(0) + "WAVE" + float_fmt() + "data" + le32(size - 44));
        // Growing the file this way fills it with zeros without writing them, so the declared data
        // size of `size` - 44 is true. EXPECT is used because ASSERT cannot stand in a lambda that
        // returns a value.
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    };
    // One byte over also leaves the data short of a whole float sample, so getting this message
    // shows that the size is checked before the frame layout.
    auto over = Wave::read(make(limit + 1), Encoding::Float32);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "Decoded WAV exceeds the 256 MiB demo limit");

    // (limit - 44) is a whole number of float samples, so exactly 256 MiB reads.
    auto at = Wave::read(make(limit), Encoding::Float32);
    ASSERT_TRUE(at.has_value()) << at.error().text();
    EXPECT_EQ(at->sample_count(), (limit - 44) / 4);
    EXPECT_EQ(at->bytes().size(), limit);
}

TEST_F(PcmTest, MissingFileIsTheSystemError)
{
    auto wave = Wave::read(dir / "absent.wav", Encoding::Float32);
    ASSERT_FALSE(wave.has_value());
    EXPECT_EQ(wave.error().text(), "No such file or directory (os error 2)");
}

// Checks the reader against files made by an independent encoder, so that a mistake shared by the
// helpers above and the reader does not go unnoticed.
TEST_F(PcmTest, FfmpegFilesAreReadAndRefused)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        Encoding encoding;
        char const* error; // nullptr: accepted
    };
    std::vector<std::string> sine { "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2:sample_rate=44100" };
    // Works on a copy of the shared input arguments, so cases do not add to each other. The output
    // path must come last on the command line and is therefore appended in the loop.
    auto with = [&](std::vector<std::string> extra) {
        auto args = sine;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    std::vector<Case> cases {
        { "float mono", with({ "-c:a", "pcm_f32le" }), Encoding::Float32, nullptr },
        { "float stereo", with({ "-af", "pan=stereo|c0=c0|c1=c0", "-c:a", "pcm_f32le" }), Encoding::Float32, nullptr },
        { "24-bit", with({ "-c:a", "pcm_s24le" }), Encoding::Int24, nullptr },
        { "16-bit without float flag", with({ "-c:a", "pcm_s16le" }), Encoding::Int24, "Unsupported WAV encoding or frame layout" },
        { "16-bit with float flag", with({ "-c:a", "pcm_s16le" }), Encoding::Float32, "Unsupported WAV encoding or frame layout" },
        { "5.1 float", with({ "-af", "aformat=channel_layouts=5.1", "-c:a", "pcm_f32le" }), Encoding::Float32,
            "Unsupported WAV encoding or frame layout" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "fixture.wav";
        auto args = c.args;
        args.push_back(path.string());
        ffmpeg(args);
        auto wave = Wave::read(path, c.encoding);
        if (c.error) {
            ASSERT_FALSE(wave.has_value());
            EXPECT_EQ(wave.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(wave.has_value()) << wave.error().text();
        EXPECT_EQ(wave->sample_rate(), 44100u);
        // The sample count covers all channels, so it is divided to get frames: 0.2 s at 44100 Hz
        // gives 8820 for mono and stereo alike.
        std::size_t frames = wave->sample_count() / wave->channels();
        EXPECT_EQ(frames, 8820u);
        if (c.encoding == Encoding::Float32) {
            // ffmpeg's sine source is 16-bit with an amplitude of 4095.
            EXPECT_NEAR(wave->float_peak().value(), 4095.0 / 32768.0, 1e-4);
        } else {
            auto samples = wave->samples();
            auto peak = *std::max_element(samples.begin(), samples.end());
            // Going from 16 to 24 bits multiplies by 256, so the peak is near 1048320, and the
            // tolerance is one 16-bit step. The minimum is checked as well because a missing sign
            // extension would leave no negative samples.
            EXPECT_NEAR(peak, 4095 * 256, 256);
            EXPECT_LT(*std::min_element(samples.begin(), samples.end()), -1000000);
        }
    }
}

TEST_F(PcmTest, FloatPeakIsTheExactLargestMagnitude)
{
    // The largest magnitude is negative and barely above its positive neighbour, so ignoring the
    // sign or comparing loosely would give the wrong answer.
    auto wave = Wave::from_floats({ 0.1f, -0.7000001f, 0.7f, 0.0f }, 48000, 2);
    EXPECT_EQ(wave.float_peak().value(), static_cast<double>(0.7000001f));
    EXPECT_EQ(Wave::from_floats({ 0, 0, -0.0f }, 48000, 1).float_peak().value(), 0.0);

    for (float bad : { NAN, INFINITY, -INFINITY }) {
        SCOPED_TRACE(bad);
        // The bad sample has finite ones on both sides. NaN compares false with everything, so a
        // plain running maximum would drop it and report 0.5.
        auto peak = Wave::from_floats({ 0.5f, bad, 0.25f }, 48000, 1).float_peak();
        ASSERT_FALSE(peak.has_value());
        EXPECT_EQ(peak.error().text(), "Non-finite audio sample");
    }

    // The same through a file, which also checks that from_floats makes a
    // file that reads back.
    auto path = dir / "nan.wav";
    write_file(path, Wave::from_floats({ 0.5f, NAN }, 44100, 2).bytes());
    auto read = Wave::read(path, Encoding::Float32);
    // Reading succeeds although a sample is NaN. The values are judged when the peak is asked for,
    // not when the file is opened.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->float_peak().error().text(), "Non-finite audio sample");
}

TEST_F(PcmTest, LargeMappedWavesAreScannedWhole)
{
    // Over a mebibyte, so the file is mapped, and millions of samples, so
    // the scan is shared out between threads: the peak and a bad sample are
    // found wherever they sit.
    std::size_t const count = 5'000'003;
    for (std::size_t at : { std::size_t { 0 }, count / 2 + 1, count - 1 }) {
        SCOPED_TRACE(at);
        std::vector<float> samples(count, -0.25f);
        // Negative, so each part of the scan must take magnitudes before the partial results are
        // combined.
        samples[at] = -0.875f;
        auto path = dir / "large.wav";
        write_file(path, Wave::from_floats(samples, 44100, 1).bytes());
        auto wave = Wave::read(path, Encoding::Float32);
        ASSERT_TRUE(wave.has_value()) << wave.error().text();
        EXPECT_EQ(wave->bytes().size(), 44 + 4 * count);
        EXPECT_EQ(wave->float_peak().value(), 0.875);

        samples[at] = INFINITY;
        auto bad = Wave::from_floats(samples, 44100, 1).float_peak();
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().text(), "Non-finite audio sample");
    }
}

TEST_F(PcmTest, SamplesSignExtendAndIgnoreARemainder)
{
    auto path = dir / "s24.wav";
    // Low byte first: 00 00 80 is the smallest 24-bit value, FF FF 7F the largest, and FF FF FF is
    // -1. The explicit lengths keep the zero bytes in.
    std::string data = std::string("\x00\x00\x80", 3) + std::string("\xff\xff\x7f", 3) + std::string("\xff\xff\xff", 3)
        + std::string("\x01\x00\x00", 3);
    write_file(path, riff(chunk("fmt ", fmt_body(1, 2, 48000, 24)) + chunk("data", data)));
    auto wave = Wave::read(path, Encoding::Int24);
    ASSERT_TRUE(wave.has_value()) << wave.error().text();
    EXPECT_EQ(wave->samples(), (std::vector<std::int32_t> { -8388608, 8388607, -1, 1 }));

    // A float wave's data cut in 3-byte groups: 8 bytes give two groups.
    auto odd = Wave::from_floats({ 0, 0 }, 48000, 1);
    // samples() does not look at the encoding, so calling it on float data gives meaningless
    // numbers rather than an error. The last two bytes are dropped.
    EXPECT_EQ(odd.samples().size(), 2u);
}

TEST_F(PcmTest, WriteHeaderIsExactAndOddDataIsPadded)
{
    auto wave = Wave::from_floats({ 0.5f, -0.5f, 0.25f }, 44100, 1);
    auto path = dir / "out.wav";
    // The third argument is the peak the gain is based on. The caller supplies it, and 0.5 is
    // below the ceiling, so without normalizing the gain stays 1.
    auto gain = wave.write24(path, false, 0.5);
    ASSERT_TRUE(gain.has_value()) << gain.error().text();
    EXPECT_EQ(*gain, 1.0);

    // Three samples make 9 data bytes. The data size says 9, but the RIFF size counts the pad: 9 +
    // 1 + 36 = 46, which is the 54-byte file less its first 8. The first sample is 0.5 × 8388608 =
    // 0x400000, stored as 00 00 40.
    std::string expected = "RIFF" + le32(9 + 1 + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(44100)
        + le32(3 * 44100) + le16(3) + le16(24) + "data" + le32(9)
        + std::string("\x00\x00\x40\x00\x00\xc0\x00\x00\x20", 9) + std::string(1, '\0');
    EXPECT_EQ(slurp(path), expected);

    auto back = Wave::read(path, Encoding::Int24);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->samples(), (std::vector<std::int32_t> { 4194304, -4194304, 2097152 }));

    // Stereo, even data: no pad byte.
    auto stereo = Wave::from_floats({ 0.5f, -0.5f }, 48000, 2);
    ASSERT_TRUE(stereo.write24(path, false, 0.5).has_value());
    std::string bytes = slurp(path);
    // This write reuses the path of the 54-byte file above, so a size of 50 also shows that the
    // old contents are gone.
    EXPECT_EQ(bytes.size(), 44u + 6u);
    EXPECT_EQ(bytes.substr(4, 4), le32(6 + 36));
    EXPECT_EQ(bytes.substr(22, 14), le16(2) + le32(48000) + le32(6 * 48000) + le16(6) + le16(24));
}

TEST_F(PcmTest, GainRuleRoundingAndClamp)
{
    // The largest magnitude a written sample may have, counted in 24-bit steps, where 8388608
    // would be full scale.
    constexpr double ceiling = 7476354.0;
    struct Case {
        char const* name;
        std::vector<float> input;
        bool normalize;
        double gain;
        std::vector<std::int32_t> output;
    };
    float const half_step = std::ldexp(1.0f, -24); // half of one 24-bit step
    // Normalizing brings the peak to the ceiling. Without it the gain is lowered for a peak above
    // the ceiling but never raised, so full scale is reduced and 0.25 is kept. Silence keeps a
    // gain of 1, as dividing by its zero peak would give infinity. In the tie case the samples
    // scale to 0.5, 1.5 and 2.5 steps and become 1, 2 and 3, where rounding to even would give 0,
    // 2 and 2.
    std::vector<Case> cases {
        { "silence", { 0, 0, 0, 0 }, true, 1.0, { 0, 0, 0, 0 } },
        { "full scale lowered", { 1.0f, -1.0f }, false, ceiling / 8388608.0, { 7476354, -7476354 } },
        { "quiet raised", { 0.25f, -0.125f }, true, ceiling / (0.25 * 8388608.0), { 7476354, -3738177 } },
        { "quiet kept", { 0.25f, -0.125f }, false, 1.0, { 2097152, -1048576 } },
        { "ties away from zero", { half_step, -half_step, 3 * half_step, 5 * half_step, -5 * half_step, 0.4f * half_step * 2 },
            false, 1.0, { 1, -1, 2, 3, -3, 0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto wave = Wave::from_floats(c.input, 48000, 1);
        auto path = dir / "gain.wav";
        // write24 trusts the peak it is given, so it is measured first from the same samples.
        auto gain = wave.write24(path, c.normalize, wave.float_peak().value());
        ASSERT_TRUE(gain.has_value()) << gain.error().text();
        EXPECT_DOUBLE_EQ(*gain, c.gain);
        auto back = Wave::read(path, Encoding::Int24);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->samples(), c.output);
    }
    // The table computes its gains from the ceiling, so these two lines pin the results to plain
    // decimals.
    EXPECT_NEAR(ceiling / 8388608.0, 0.8912509, 1e-7);
    EXPECT_NEAR(ceiling / (0.25 * 8388608.0), 3.5650034, 1e-7);

    // Samples beyond the peak handed in are clamped to the ceiling whatever
    // the gain; a non-finite sample cannot wrap around.
    auto loud = Wave::from_floats({ 2.0f, -2.0f, 1e30f, -INFINITY, NAN }, 48000, 1);
    auto path = dir / "loud.wav";
    ASSERT_EQ(loud.write24(path, false, 0.5).value(), 1.0);
    EXPECT_EQ(Wave::read(path, Encoding::Int24)->samples(),
        (std::vector<std::int32_t> { 7476354, -7476354, 7476354, -7476354, 0 }));
}

TEST_F(PcmTest, LongWriteCrossesTheBufferAndRoundTrips)
{
    // More than one 8 KiB buffer, an odd count, a gain that lands products
    // anywhere between integers, and peaks that hit the ceiling.
    std::vector<float> input(10'001);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
    // The sine need not land exactly on its maximum. Setting one sample to 0.5 makes the peak
    // handed in below true, so this sample must come out at the ceiling.
    input[77] = 0.5f;
    auto wave = Wave::from_floats(input, 22050, 1);
    auto path = dir / "long.wav";
    double gain = wave.write24(path, true, 0.5).value();
    EXPECT_DOUBLE_EQ(gain, 7476354.0 / (0.5 * 8388608.0));
    auto back = Wave::read(path, Encoding::Int24);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    auto samples = back->samples();
    ASSERT_EQ(samples.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        double reference = std::clamp(std::round(gain * static_cast<double>(input[i]) * 8388608.0), -7476354.0, 7476354.0);
        ASSERT_EQ(samples[i], static_cast<std::int32_t>(reference)) << i;
    }
    EXPECT_EQ(samples[77], 7476354);
    // 10001 samples of 3 bytes are 30003, an odd length, hence the one pad byte.
    EXPECT_EQ(slurp(path).size(), 44u + 30'003u + 1u);
}

TEST_F(PcmTest, WriteErrorsAreReturned)
{
    // 5000 samples are 15000 bytes, more than one 8 KiB buffer, so the device can fail while
    // samples are still being written and not only at the end.
    auto wave = Wave::from_floats(std::vector<float>(5000, 0.1f), 48000, 1);
    auto missing = wave.write24(dir / "no" / "such" / "out.wav", false, 0.1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // The device opens normally and then fails each write for lack of space. Where it does not
    // exist this part is skipped.
    if (::access("/dev/full", W_OK) == 0) {
        auto full = wave.write24("/dev/full", false, 0.1);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().text(), "No space left on device (os error 28)");
    }
}

TEST_F(PcmTest, StreamedWriterMatchesTheWholeWriteAndScansBack)
{
    // Pieces of uneven sizes against one whole write; lengths that leave every
    // remainder of the four-sample packing and the scan's sixteen-byte steps;
    // the largest magnitude negative, positive, or at the ceiling after gain.
    for (std::size_t count : { 1u, 5u, 7u, 10'001u, 70'003u }) {
        for (float extreme : { -0.75f, 0.75f, 1.5f }) {
            SCOPED_TRACE(std::to_string(count) + " samples, extreme " + std::to_string(extreme));
            std::vector<float> input(count);
            for (std::size_t i = 0; i < count; ++i)
                input[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 0.5);
            input[count / 2] = extreme;
            // The 1.5 case runs at unity gain so that clamping is exercised and the file can be
            // compared byte for byte with the whole write. The others use 0.9 to cover scaled
            // samples, where only the decoded values are compared.
            double const gain = extreme > 1 ? 1.0 : 0.9;
            auto wave = Wave::from_floats(input, 44100, 1);
            auto whole = dir / "whole.wav";
            // Handing in 0.5 rather than the real extreme keeps the gain at 1, so a sample of 1.5
            // is clamped and not scaled down.
            ASSERT_EQ(wave.write24(whole, false, 0.5).value(), 1.0);

            auto streamed = dir / "streamed.wav";
            // The writer is told the channels and rate but not the length, so the sizes in the
            // header can only be settled once the last piece has been written.
            auto writer = pcm::Writer24::create(streamed, 1, 44100);
            ASSERT_TRUE(writer.has_value()) << writer.error().text();
            // Pieces run 1, 4, 13, 40, 121 and so on, wrapping to stay between 1 and 4097. The
            // position must advance by the piece just written before the next length is computed,
            // and min cuts the last piece to what is left.
            for (std::size_t at = 0, piece = 1; at < count; at += piece, piece = piece * 3 % 4097 + 1)
                ASSERT_TRUE(writer->write(std::span<float const>(input).subspan(at, std::min(piece, count - at)), gain).has_value());
            ASSERT_TRUE(writer->finish().has_value());

            auto back = Wave::read(streamed, Encoding::Int24);
            ASSERT_TRUE(back.has_value()) << back.error().text();
            auto samples = back->samples();
            ASSERT_EQ(samples.size(), count);
            std::int32_t expected_largest = 0;
            for (std::size_t i = 0; i < count; ++i) {
                double reference = std::clamp(std::round(gain * static_cast<double>(input[i]) * 8388608.0), -7476354.0, 7476354.0);
                ASSERT_EQ(samples[i], static_cast<std::int32_t>(reference)) << i;
                expected_largest = std::max(expected_largest, std::abs(samples[i]));
            }
            if (gain == 1.0)
                EXPECT_EQ(slurp(streamed), slurp(whole));

            auto scanned = pcm::scan24(streamed);
            ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
            EXPECT_EQ(scanned->largest, expected_largest);
            EXPECT_EQ(scanned->channels, 1);
            EXPECT_EQ(scanned->sample_rate, 44100u);
            // The data size leaves out the pad: 7 samples give 21 although the file carries 22
            // bytes after the header.
            EXPECT_EQ(scanned->data_bytes, 3u * count);
        }
    }
}

TEST_F(PcmTest, StreamedWriteAtUnityGainRoundsEveryKindOfFloat)
{
    // Bit patterns across the whole float range (zeros, subnormals, halves
    // between steps, values beyond the ceiling, infinities, NaNs) against
    // rounding half away from zero in double, clamped, NaN as 0.
    std::vector<float> input;
    // The counter is 64 bits wide because a 32-bit one would wrap before reaching the bound and
    // never stop. An odd stride varies the low bits too, and gives about a million patterns.
    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 4093) {
        float f;
        auto const u = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &u, sizeof f);
        input.push_back(f);
    }
    // Scaled by one 24-bit step, so these values reach the rounding as exactly 1, 0.5, 1.5 and 2.5
    // steps, and as one far below a half.
    for (float step : { 1.0f, 0.5f, 1.5f, 2.5f, 1e-7f })
        for (float sign : { 1.0f, -1.0f })
            input.push_back(sign * step * std::ldexp(1.0f, -23));
    // Just below and at a half step, where adding a half would round up.
    for (float whole : { 0.0f, 1.0f, 2.0f, 1000.0f, 123456.0f, 4194303.0f })
        for (float sign : { 1.0f, -1.0f })
            for (float at : { std::nextafter(whole + 0.5f, 0.0f), whole + 0.5f })
                input.push_back(sign * at * std::ldexp(1.0f, -23));
    input.insert(input.end(), { INFINITY, -INFINITY, NAN, 0.8912509f, -0.8912509f, 0.89125097f, 1.0f, -1.0f });
    auto path = dir / "unity.wav";
    auto writer = pcm::Writer24::create(path, 1, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error().text();
    ASSERT_TRUE(writer->write(input, 1.0).has_value());
    ASSERT_TRUE(writer->finish().has_value());
    auto back = Wave::read(path, Encoding::Int24);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    auto samples = back->samples();
    ASSERT_EQ(samples.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Multiplying by a power of two in double is exact for a float, so the reference is
        // rounded only once.
        double const v = static_cast<double>(input[i]) * 8388608.0;
        // NaN has to be caught before the clamp, which would pass it through to an integer
        // conversion with undefined behaviour. Infinities need no such case, as the clamp brings
        // them to the ceiling.
        double const reference = std::isnan(v) ? 0.0 : std::clamp(std::round(v), -7476354.0, 7476354.0);
        ASSERT_EQ(samples[i], static_cast<std::int32_t>(reference)) << i << ": " << input[i];
    }
}
