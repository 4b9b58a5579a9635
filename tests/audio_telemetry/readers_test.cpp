/*
 * Feeds WAV and AIFF bytes built in memory to the two readers and compares the rate and the
 * samples, averaged down to one channel. The cases sit in tables that go through check(), where an
 * expected rate of 0 means that the reader must refuse the bytes. The last test goes one level up:
 * it wraps the same samples in each container and expects identical tables, then damages the
 * header and expects empty ones.
 */
#include "audio_telemetry/telemetry.h"
#include "files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace kluva::testing::files;
using namespace std::string_literals;
namespace telemetry = kluva::audio_telemetry;

namespace {

// These pass on the bit pattern of the number, so the byte order in the file comes from le or be
// alone and not from the machine running the test.
std::string f32le(float v) { return le(std::bit_cast<std::uint32_t>(v), 4); }
std::string f64le(double v) { return le(std::bit_cast<std::uint64_t>(v), 8); }
std::string f32be(float v) { return be(std::bit_cast<std::uint32_t>(v), 4); }
std::string f64be(double v) { return be(std::bit_cast<std::uint64_t>(v), 8); }

struct Case {
    char const* name;
    std::string bytes;
    std::vector<float> samples; // empty with rate 0: the reader gives nothing
    std::uint32_t rate;
};

// Samples are compared for exact equality. That works because the expected values are sums of a
// few powers of two, such as 0.375, which a float holds without rounding.
void check(Case const& c, std::optional<telemetry::Decoded> const& got)
{
    SCOPED_TRACE(c.name);
    if (c.rate == 0) {
        // The message is evaluated only when the expectation fails, which is when got holds a
        // value to dereference.
        EXPECT_FALSE(got) << got->samples.size() << " samples";
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rate, c.rate);
    EXPECT_EQ(got->samples, c.samples);
}

}

TEST(TelemetryReaders, Wav)
{
    // Tag 0xFFFE says that the real format stands in the first two bytes of the 16-byte field at
    // the end: 3 for float here, 1 for integers below. The s suffix is needed because the literal
    // contains zero bytes, at which a plain C string would end.
    std::string const extensible_float = chunk_le("fmt ",
        le(0xFFFE, 2) + le(1, 2) + le(8000, 4) + le(32000, 4) + le(4, 2) + le(32, 2) + le(22, 2) + le(32, 2) + le(4, 4)
            + le(3, 2) + "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"s);
    std::string const extensible_pcm = chunk_le("fmt ",
        le(0xFFFE, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + le(22, 2) + le(16, 2) + le(4, 4)
            + le(1, 2) + "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"s);
    // The headers promise 999 and 1000 bytes, but four bytes of samples follow. The reader has to
    // stop at the end of the input and still return both samples.
    std::string const wrong_chunk_size = "RIFF" + le(999, 4) + "WAVE" + fmt(1, 1, 8000, 16) + "data" + le(1000, 4) + le(0x4000, 2) + le(0xC000, 2);
    // 8-bit WAV samples are unsigned around 0x80, so 0xC0 is (192 − 128) / 128 = 0.5. Wider
    // integers are signed: in the stereo case the second frame holds 0x4000 and 0x2000, or 0.5 and
    // 0.25, which average to 0.375. The partial frame case has 6 bytes at 4 bytes per frame, so
    // one frame comes out and 2 bytes are left over.
    Case const cases[] = {
        { "unsigned 8-bit", riff(fmt(1, 1, 8000, 8) + chunk_le("data", "\x80\xC0\x00\xFF"s)), { 0.0f, 0.5f, -1.0f, 127.0f / 128 }, 8000 },
        { "16-bit stereo averages", riff(fmt(1, 2, 44100, 16) + chunk_le("data", le(0x4000, 2) + le(0xC000, 2) + le(0x4000, 2) + le(0x2000, 2))), { 0.0f, 0.375f }, 44100 },
        { "24-bit", riff(fmt(1, 1, 48000, 24) + chunk_le("data", le(0x400000, 3) + le(0x800000, 3))), { 0.5f, -1.0f }, 48000 },
        { "32-bit", riff(fmt(1, 1, 96000, 32) + chunk_le("data", le(0xC0000000, 4))), { -0.5f }, 96000 },
        { "float", riff(fmt(3, 1, 22050, 32) + chunk_le("data", f32le(0.25f) + f32le(-2.0f))), { 0.25f, -2.0f }, 22050 },
        { "double", riff(fmt(3, 1, 22050, 64) + chunk_le("data", f64le(0.125))), { 0.125f }, 22050 },
        { "extensible float", riff(extensible_float + chunk_le("data", f32le(0.75f))), { 0.75f }, 8000 },
        { "extensible integer", riff(extensible_pcm + chunk_le("data", le(0x2000, 2))), { 0.25f }, 8000 },
        { "data before fmt, odd chunk padded", riff(chunk_le("junk", "abc") + chunk_le("data", le(0x4000, 2)) + fmt(1, 1, 8000, 16)), { 0.5f }, 8000 },
        { "later chunk replaces an earlier one", riff(fmt(1, 1, 8000, 8) + chunk_le("data", "\xFF\xFF"s) + fmt(1, 1, 11025, 16) + chunk_le("data", le(0x4000, 2))), { 0.5f }, 11025 },
        { "partial frame ignored", riff(fmt(1, 2, 8000, 16) + chunk_le("data", le(0x4000, 2) + le(0x4000, 2) + le(0x4000, 2))), { 0.5f }, 8000 },
        { "chunk size past the end is clamped", wrong_chunk_size, { 0.5f, -0.5f }, 8000 },
        { "rate 0 is read (the table is empty)", riff(fmt(1, 1, 0, 16) + chunk_le("data", le(0, 2))), { 0.0f }, 0 },
        { "12-bit", riff(fmt(1, 1, 8000, 12) + chunk_le("data", le(0, 2))), {}, 0 },
        { "A-law", riff(fmt(6, 1, 8000, 8) + chunk_le("data", "a")), {}, 0 },
        { "float of 16 bits", riff(fmt(3, 1, 8000, 16) + chunk_le("data", "ab")), {}, 0 },
        { "no channels", riff(fmt(1, 0, 8000, 16) + chunk_le("data", "ab")), {}, 0 },
        { "no data", riff(fmt(1, 1, 8000, 16)), {}, 0 },
        { "short fmt", riff(chunk_le("fmt ", le(1, 2) + le(1, 2) + le(8000, 4)) + chunk_le("data", "ab")), {}, 0 },
        { "fewer than 20 bytes", "RIFF\x08\x00\x00\x00WAVEdata"s, {}, 0 },
    };
    for (auto const& c : cases) {
        // This case is picked out by the start of its name, because check() would take its rate of
        // 0 to mean that no result is expected. Renaming the case would send it there and make it
        // fail.
        if (std::string_view(c.name).starts_with("rate 0")) {
            auto got = telemetry::wav(c.bytes);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->rate, 0u);
            EXPECT_EQ(telemetry::table(c.bytes), "");
            continue;
        }
        check(c, telemetry::wav(c.bytes));
    }
}

TEST(TelemetryReaders, Aiff)
{
    std::string const r44 = extended(44100);
    // 11025.4 Hz rounds to 11025: mantissa of 11025.4 × 2^50, exponent 16383 + 13.
    std::string const r_fraction = be(16383 + 13, 2) + be(static_cast<std::uint64_t>(11025.4 * std::ldexp(1.0, 50)), 8);
    // The bits of 44100 with the sign bit set, that is −44100.
    std::string const negative_rate = be(0x8000 | (16383 + 15), 2) + be(0xAC44000000000000ull, 8);
    // Unlike WAV, 8-bit samples are signed here: 0x40 is 64 / 128 = 0.5. Samples of 12 bits sit at
    // the top of their two bytes, so 0x8000 is full scale, −1. "sowt" is the little-endian
    // variant, hence le instead of be for its samples. In the offset case three filler bytes come
    // before the sample, and reading them as audio would give a wrong value.
    Case const cases[] = {
        { "AIFF 16-bit", form(false, comm(1, 2, 16, r44) + ssnd(be(0x4000, 2) + be(0xC000, 2))), { 0.5f, -0.5f }, 44100 },
        { "AIFF 24-bit stereo", form(false, comm(2, 1, 24, r44) + ssnd(be(0x400000, 3) + be(0x200000, 3))), { 0.375f }, 44100 },
        { "AIFF 12-bit in 16-bit containers", form(false, comm(1, 1, 12, r44) + ssnd(be(0x8000, 2))), { -1.0f }, 44100 },
        { "AIFF 8-bit is signed", form(false, comm(1, 2, 8, r44) + ssnd("\x40\xC0"s)), { 0.5f, -0.5f }, 44100 },
        { "AIFF-C NONE", form(true, comm(1, 1, 16, r44, "NONE") + ssnd(be(0x2000, 2))), { 0.25f }, 44100 },
        { "AIFF-C twos", form(true, comm(1, 1, 16, r44, "twos") + ssnd(be(0x2000, 2))), { 0.25f }, 44100 },
        { "AIFF-C sowt", form(true, comm(1, 2, 16, r44, "sowt") + ssnd(le(0x2000, 2) + le(0xE000, 2))), { 0.25f, -0.25f }, 44100 },
        { "AIFF-C fl32", form(true, comm(1, 1, 32, r44, "fl32") + ssnd(f32be(0.625f))), { 0.625f }, 44100 },
        { "AIFF-C FL64", form(true, comm(1, 1, 64, r44, "FL64") + ssnd(f64be(-0.125))), { -0.125f }, 44100 },
        { "SSND offset skips bytes", form(false, comm(1, 1, 16, r44) + ssnd(be(0x4000, 2), 3)), { 0.5f }, 44100 },
        { "SSND before COMM", form(false, ssnd(be(0x4000, 2)) + comm(1, 1, 16, r44)), { 0.5f }, 44100 },
        { "fractional rate rounds", form(false, comm(1, 1, 16, r_fraction) + ssnd(be(0, 2))), { 0.0f }, 11025 },
        { "AIFF without compression type in an AIFC form", form(true, comm(1, 1, 16, r44) + ssnd(be(0x4000, 2))), { 0.5f }, 44100 },
        { "IMA ADPCM", form(true, comm(1, 1, 16, r44, "ima4") + ssnd(be(0, 2))), {}, 0 },
        { "SSND offset outside the chunk", form(false, comm(1, 1, 16, r44) + chunk_be("SSND", be(100, 4) + be(0, 4) + "ab")), {}, 0 },
        { "no SSND", form(false, comm(1, 1, 16, r44)), {}, 0 },
        { "no COMM", form(false, ssnd(be(0, 2))), {}, 0 },
        { "rate 0", form(false, comm(1, 1, 16, extended(0)) + ssnd(be(0, 2))), {}, 0 },
        { "negative rate", form(false, comm(1, 1, 16, negative_rate) + ssnd(be(0, 2))), {}, 0 },
        { "rate above 1 MHz", form(false, comm(1, 1, 16, extended(1000001)) + ssnd(be(0, 2))), {}, 0 },
        { "40-bit integers", form(false, comm(1, 1, 40, r44) + ssnd("abcde")), {}, 0 },
        { "no channels", form(false, comm(0, 1, 16, r44) + ssnd("ab")), {}, 0 },
    };
    for (auto const& c : cases)
        check(c, telemetry::aiff(c.bytes));
    // The top of the rate range is accepted.
    auto top = telemetry::aiff(form(false, comm(1, 1, 16, extended(1000000)) + ssnd(be(0, 2))));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->rate, 1000000u);
}

TEST(TelemetryReaders, TableChoosesTheReaderByTheFirstTwelveBytes)
{
    std::vector<float> tone(4410);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(i * 0.3));
    std::string const wav = wav16(tone, 44100, 1);
    std::string aiff_data;
    // The samples start after 44 bytes: 12 of RIFF header, 24 of fmt chunk and 8 of data header.
    // Swapping the two bytes of each sample turns them into the big-endian order of AIFF.
    for (std::size_t i = 44; i < wav.size(); i += 2)
        aiff_data += std::string { wav[i + 1], wav[i] };
    std::string const aiff = form(false, comm(1, static_cast<std::uint32_t>(tone.size()), 16, extended(44100)) + ssnd(aiff_data));

    // The reference is computed from the decoded samples and not from tone, because rounding to 16
    // bits has already changed them slightly. A tenth of a second gives 6 frames of 16 bytes.
    std::string const expected = telemetry::table(telemetry::wav(wav)->samples, 44100);
    EXPECT_EQ(expected.size(), 6u * 16);
    EXPECT_EQ(telemetry::table(wav), expected);
    EXPECT_EQ(telemetry::table(aiff), expected);
    // Only the last letter of the form type changes. The COMM chunk still names no compression,
    // which the reader accepts as plain big-endian integers.
    std::string aifc = aiff;
    aifc[11] = 'C';
    EXPECT_EQ(telemetry::table(aifc), expected);

    // Byte 3 ends the container name and byte 11 ends the form type, so a reader choice that skips
    // either of them would show up here. The shortened WAV has 11 bytes, one too few for the
    // header.
    std::string rifx = wav;
    rifx[3] = 'X';
    std::string aifx = aiff;
    aifx[11] = 'X';
    for (std::string const& other : { rifx, aifx, std::string("ID3\x03\x00\x00\x00\x00\x00\x00\xff\xfb"), wav.substr(0, 11), std::string() })
        EXPECT_EQ(telemetry::table(other), "");
}
