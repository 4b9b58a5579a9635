// WAV and AIFF readers. Both first find the sample layout (encoding,
// channels, rate, the byte range of the samples) and then decode whole
// frames only, so a truncated or lying header can never make them read past
// the file's bytes.
#include "audio_telemetry/telemetry.h"

#include "audio_telemetry/internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kluva::audio_telemetry {

namespace {

// A new enumerator also needs a case in width(), a branch in sample() and a line in decode_any();
// sample() treats whatever has no branch of its own as F64BE.
enum class Encoding { U8, S8, S16LE, S16BE, S24LE, S24BE, S32LE, S32BE, F32LE, F32BE, F64LE, F64BE };

// What decode() needs to walk the samples, filled in by wav_layout() or aiff_layout() once their
// checks pass. It borrows the file's bytes and must not outlive them.
struct Layout {
    Encoding encoding;
    // At least 1: both layout functions reject 0 before they divide by the frame size.
    std::size_t channels;
    // Can be 0 from a WAV header, which is taken as it stands; table() then gives an empty result.
    std::uint32_t rate;
    unsigned char const* data;
    // Rounded down to whole frames: 10 bytes of 16-bit stereo, at 4 bytes a frame, give 2.
    std::size_t frames;
};

// The 12 bytes that chunks() skips plus one 8-byte chunk header.
constexpr std::size_t MIN_FILE = 20;
// About this many samples are decoded at once before they go to the
// analyser (always whole blocks, at least one).
constexpr std::size_t SAMPLES_PER_RUN = 4096;

// Bytes one stored sample takes. Both the frame size in the layouts and the stride in decode()
// come from here, so the two agree on where the samples end.
std::size_t width(Encoding e)
{
    switch (e) {
    case Encoding::U8:
    case Encoding::S8:
        return 1;
    case Encoding::S16LE:
    case Encoding::S16BE:
        return 2;
    case Encoding::S24LE:
    case Encoding::S24BE:
        return 3;
    case Encoding::S32LE:
    case Encoding::S32BE:
    case Encoding::F32LE:
    case Encoding::F32BE:
        return 4;
    case Encoding::F64LE:
    case Encoding::F64BE:
        return 8;
    }
    return 1;
}

std::uint16_t le16(unsigned char const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, since a byte of 128 or more shifted by 24
// would not fit a signed int. Bytes 44 AC 00 00 (hex) give 44100.
std::uint32_t le32(unsigned char const* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t be16(unsigned char const* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(unsigned char const* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]); }
std::uint64_t le64(unsigned char const* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
std::uint64_t be64(unsigned char const* p) { return std::uint64_t(be32(p)) << 32 | std::uint64_t(be32(p + 4)); }

// One sample as a float in about −1..1.
template<Encoding E>
inline float sample(unsigned char const* p)
{
    // Integers are divided by 2 to the power of (bits − 1), so the lowest value gives exactly −1
    // and the highest stays just below 1; for U8, 0 gives −1, 128 gives 0 and 255 gives 127/128.
    // The 24-bit forms put their bytes at the top of a 32-bit word and shift back by 8, which
    // copies the sign bit down: FF FF FF becomes −1, not 16777215. Floats are not scaled or
    // clamped, so they may lie outside −1..1.
    if constexpr (E == Encoding::U8)
        return (static_cast<float>(p[0]) - 128.0f) * (1.0f / 128);
    else if constexpr (E == Encoding::S8)
        return static_cast<float>(static_cast<std::int8_t>(p[0])) * (1.0f / 128);
    else if constexpr (E == Encoding::S16LE)
        return static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768);
    else if constexpr (E == Encoding::S16BE)
        return static_cast<float>(static_cast<std::int16_t>(be16(p))) * (1.0f / 32768);
    else if constexpr (E == Encoding::S24LE)
        return static_cast<float>(static_cast<std::int32_t>((std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24)) >> 8) * (1.0f / 8388608);
    else if constexpr (E == Encoding::S24BE)
        return static_cast<float>(static_cast<std::int32_t>((std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24)) >> 8) * (1.0f / 8388608);
    else if constexpr (E == Encoding::S32LE)
        return static_cast<float>(static_cast<std::int32_t>(le32(p))) * (1.0f / 2147483648.0f);
    else if constexpr (E == Encoding::S32BE)
        return static_cast<float>(static_cast<std::int32_t>(be32(p))) * (1.0f / 2147483648.0f);
    else if constexpr (E == Encoding::F32LE)
        return std::bit_cast<float>(le32(p));
    else if constexpr (E == Encoding::F32BE)
        return std::bit_cast<float>(be32(p));
    else if constexpr (E == Encoding::F64LE)
        return static_cast<float>(std::bit_cast<double>(le64(p)));
    else
        return static_cast<float>(std::bit_cast<double>(be64(p)));
}

// Calls `sink(samples, count)` with consecutive runs of at most `run` mono
// samples, each frame's channels averaged.
template<Encoding E, typename Sink>
void decode(Layout const& layout, std::size_t run, float* buffer, Sink&& sink)
{
    std::size_t const channels = layout.channels;
    std::size_t const stride = width(E) * channels;
    float const scale = 1.0f / static_cast<float>(channels);
    unsigned char const* p = layout.data;
    // `run` must not be 0 while frames remain, or `done` would never advance. `p` carries on
    // across runs, and the last run may be shorter.
    for (std::size_t done = 0; done < layout.frames;) {
        std::size_t const count = std::min(run, layout.frames - done);
        // One and two channels give the mean without the inner loop that the general case needs.
        if (channels == 1) {
            for (std::size_t i = 0; i < count; ++i, p += stride)
                buffer[i] = sample<E>(p) * scale;
        } else if (channels == 2) {
            for (std::size_t i = 0; i < count; ++i, p += stride)
                buffer[i] = (sample<E>(p) + sample<E>(p + width(E))) * scale;
        } else {
            for (std::size_t i = 0; i < count; ++i, p += stride) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c)
                    sum += sample<E>(p + c * width(E));
                buffer[i] = sum * scale;
            }
        }
        // The next run overwrites the same buffer, so a sink has to use or copy the samples before
        // it returns.
        sink(buffer, count);
        done += count;
    }
}

// Turns the encoding found at run time into a template argument, so the choice is made once per
// file and not once per sample.
template<typename Sink>
void decode_any(Layout const& layout, std::size_t run, float* buffer, Sink&& sink)
{
    switch (layout.encoding) {
#define KLUVA_CASE(e)                                \
    case Encoding::e:                                \
        decode<Encoding::e>(layout, run, buffer, sink); \
        break;
        KLUVA_CASE(U8)
        KLUVA_CASE(S8)
        KLUVA_CASE(S16LE)
        KLUVA_CASE(S16BE)
        KLUVA_CASE(S24LE)
        KLUVA_CASE(S24BE)
        KLUVA_CASE(S32LE)
        KLUVA_CASE(S32BE)
        KLUVA_CASE(F32LE)
        KLUVA_CASE(F32BE)
        KLUVA_CASE(F64LE)
        KLUVA_CASE(F64BE)
#undef KLUVA_CASE
    }
}

// `body` points into the file's bytes, and `id` has no terminating zero, so it is compared by
// length.
struct Chunk {
    char id[4];
    unsigned char const* body;
    std::size_t size; // clamped to the end of the file
};

// Walks the chunks from byte 12; `little` selects the size byte order.
template<typename Visit>
void chunks(std::string_view bytes, bool little, Visit&& visit)
{
    auto const* base = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const end = bytes.size();
    std::size_t at = 12;
    // `at <= end` has to come first: for input shorter than 12 bytes the unsigned subtraction
    // would wrap to a huge number.
    while (at <= end && end - at >= 8) {
        // Held in 64 bits so that adding a size near 4 GiB to the position below cannot wrap.
        std::uint64_t const declared = little ? le32(base + at + 4) : be32(base + at + 4);
        std::size_t const body = at + 8;
        std::size_t const size = static_cast<std::size_t>(std::min<std::uint64_t>(declared, end - body));
        Chunk chunk;
        std::memcpy(chunk.id, base + at, 4);
        chunk.body = base + body;
        chunk.size = size;
        visit(chunk);
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a chunk at 12
        // with size 5 has its body at 20 and the next chunk at 26. The declared size is used here,
        // not the clamped one, so a chunk that runs past the end is still visited and then ends
        // the walk.
        std::uint64_t const next = body + declared + (declared & 1);
        if (next > end)
            break;
        at = static_cast<std::size_t>(next);
    }
}

// `id` must have at least four characters, hence the trailing space in "fmt ".
bool is(Chunk const& chunk, char const* id) { return std::memcmp(chunk.id, id, 4) == 0; }

// Chunks are collected first and interpreted afterwards, so "fmt " and "data" may come in either
// order; of duplicates the last one counts.
std::optional<Layout> wav_layout(std::string_view bytes)
{
    if (bytes.size() < MIN_FILE)
        return std::nullopt;
    std::optional<Chunk> format, data;
    chunks(bytes, true, [&](Chunk const& chunk) {
        // The fields read below reach up to byte 15; a shorter chunk is treated as absent.
        if (is(chunk, "fmt ") && chunk.size >= 16)
            format = chunk;
        else if (is(chunk, "data"))
            data = chunk;
    });
    if (!format || !data)
        return std::nullopt;
    unsigned char const* f = format->body;
    std::uint16_t tag = le16(f);
    std::size_t const channels = le16(f + 2);
    std::uint32_t const rate = le32(f + 4);
    std::uint16_t const bits = le16(f + 14);
    // The extensible format names its real encoding at the start of the
    // sub-format GUID.
    if (tag == 0xFFFE && format->size > 25)
        tag = le16(f + 24);
    Encoding encoding;
    if (tag == 1 && bits == 8)
        encoding = Encoding::U8;
    else if (tag == 1 && bits == 16)
        encoding = Encoding::S16LE;
    else if (tag == 1 && bits == 24)
        encoding = Encoding::S24LE;
    else if (tag == 1 && bits == 32)
        encoding = Encoding::S32LE;
    else if (tag == 3 && bits == 32)
        encoding = Encoding::F32LE;
    else if (tag == 3 && bits == 64)
        encoding = Encoding::F64LE;
    else
        return std::nullopt;
    // Must come before the division below.
    if (channels == 0)
        return std::nullopt;
    std::size_t const frame = width(encoding) * channels;
    return Layout { encoding, channels, rate, data->body, data->size / frame };
}

// An 80-bit IEEE extended value: 15-bit exponent with sign, 64-bit mantissa
// with its explicit integer bit.
double extended(unsigned char const* p)
{
    // The mask drops the sign bit, which is applied at the end.
    int const exponent = be16(p) & 0x7FFF;
    // 16446 is the exponent bias 16383 plus the 63 bits below the mantissa's integer bit. For
    // 44100 the exponent is 16398 and the mantissa 0xAC44 shifted left by 48, so scaling by 2^−48
    // gives 44100 back.
    double const value = std::ldexp(static_cast<double>(be64(p + 2)), exponent - 16446);
    return (p[0] & 0x80) ? -value : value;
}

std::optional<Layout> aiff_layout(std::string_view bytes)
{
    if (bytes.size() < MIN_FILE)
        return std::nullopt;
    bool const compressed = bytes.substr(8, 4) == "AIFC";
    std::optional<Chunk> common;
    std::optional<Chunk> sound;
    bool sound_bad = false;
    chunks(bytes, false, [&](Chunk const& chunk) {
        if (is(chunk, "COMM") && chunk.size >= 18) {
            common = chunk;
        } else if (is(chunk, "SSND") && chunk.size >= 8) {
            std::uint64_t const offset = be32(chunk.body);
            // The sound chunk opens with 8 bytes of its own, the first four being the offset to
            // the samples. Checking in 64 bits before subtracting keeps the size from wrapping: a
            // chunk of 108 bytes with offset 4 leaves 96. The last such chunk decides, so a bad
            // one after a good one rejects the file.
            sound_bad = 8 + offset > chunk.size;
            if (!sound_bad)
                sound = Chunk { { 'S', 'S', 'N', 'D' }, chunk.body + 8 + offset, chunk.size - 8 - static_cast<std::size_t>(offset) };
        }
    });
    if (!common || !sound || sound_bad)
        return std::nullopt;
    unsigned char const* c = common->body;
    std::size_t const channels = be16(c);
    std::uint16_t const bits = be16(c + 6);
    double const rate = extended(c + 8);
    // Plain AIFF, or a common chunk too short to hold a type, counts as big-endian integers.
    char type[4] = { 'N', 'O', 'N', 'E' };
    if (compressed && common->size >= 22)
        std::memcpy(type, c + 18, 4);
    auto named = [&](char const* name) { return std::memcmp(type, name, 4) == 0; };

    Encoding encoding;
    // Odd bit depths are stored in whole bytes: 12 bits give 19 / 8 = 2, so they are read as
    // 16-bit. A depth of 0 gives 0 and is rejected below.
    std::size_t const container = (bits + 7) / 8;
    bool const big = named("NONE") || named("twos");
    if (big || named("sowt")) {
        if (container == 1)
            encoding = Encoding::S8;
        else if (container == 2)
            encoding = big ? Encoding::S16BE : Encoding::S16LE;
        else if (container == 3)
            encoding = big ? Encoding::S24BE : Encoding::S24LE;
        else if (container == 4)
            encoding = big ? Encoding::S32BE : Encoding::S32LE;
        else
            return std::nullopt;
    } else if (named("fl32") || named("FL32")) {
        encoding = Encoding::F32BE;
    } else if (named("fl64") || named("FL64")) {
        encoding = Encoding::F64BE;
    } else {
        return std::nullopt;
    }
    // An extended value can be negative or overflow to infinity; the range rejects both and lets
    // the rounded rate fit 32 bits.
    if (!(rate >= 1 && rate <= 1000000) || channels == 0)
        return std::nullopt;
    std::size_t const frame = width(encoding) * channels;
    return Layout { encoding, channels, static_cast<std::uint32_t>(std::lround(rate)), sound->body, sound->size / frame };
}

std::optional<Decoded> decoded(std::optional<Layout> const& layout)
{
    if (!layout)
        return std::nullopt;
    Decoded out;
    out.rate = layout->rate;
    out.samples.resize(layout->frames);
    // The output vector is itself the buffer and one run covers all frames, so the sink has
    // nothing left to do.
    decode_any(*layout, layout->frames, out.samples.data(), [](float const*, std::size_t) {});
    return out;
}

}

std::optional<Decoded> wav(std::string_view bytes) { return decoded(wav_layout(bytes)); }
std::optional<Decoded> aiff(std::string_view bytes) { return decoded(aiff_layout(bytes)); }

std::string table(std::string_view file_bytes)
{
    // Makes the reads up to byte 11 below valid.
    if (file_bytes.size() < 12)
        return {};
    std::optional<Layout> layout;
    if (file_bytes.substr(0, 4) == "RIFF" && file_bytes.substr(8, 4) == "WAVE")
        layout = wav_layout(file_bytes);
    else if (file_bytes.substr(0, 4) == "FORM" && file_bytes.substr(8, 3) == "AIF" && (file_bytes[11] == 'F' || file_bytes[11] == 'C'))
        layout = aiff_layout(file_bytes);
    if (!layout || layout->rate == 0 || layout->frames == 0)
        return {};
    // Decode straight into the analyser a run of blocks at a time, so a long
    // file never exists as a second, decoded copy.
    Analyser analyser(layout->rate);
    std::size_t const d = analyser.decimation();
    // A whole multiple of the block size: with d = 3 it holds 1365 blocks, 4095 samples, and with
    // d above 4096 a single block. Only the very last block of the file can therefore be short, as
    // the analyser expects.
    std::vector<float> run(d * std::max<std::size_t>(1, SAMPLES_PER_RUN / d));
    decode_any(*layout, run.size(), run.data(), [&](float const* samples, std::size_t count) {
        for (std::size_t at = 0; at < count; at += d)
            analyser.block(samples + at, std::min(d, count - at));
    });
    // Has to precede frames(), since it may still append the last, partial frame.
    analyser.finish();
    return encode(analyser.frames());
}

}
