// Byte builders for WAV and AIFF test files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::testing::files {

// Takes the low bytes of v, least significant first, and drops what lies above them: le(0x4000, 2)
// gives 00 40. bytes may be at most 8, since shifting a 64-bit value by 64 or more is undefined.
inline std::string le(std::uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

inline std::string be(std::uint64_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The size field holds the length without padding: "abc" gets size 3, yet takes 12 bytes with its
// header and the pad byte that keeps the next chunk on an even offset.
inline std::string chunk_le(std::string_view id, std::string_view body)
{
    std::string out = std::string(id) + le(body.size(), 4) + std::string(body);
    if (body.size() % 2)
        out += '\0';
    return out;
}

inline std::string chunk_be(std::string_view id, std::string_view body)
{
    std::string out = std::string(id) + be(body.size(), 4) + std::string(body);
    if (body.size() % 2)
        out += '\0';
    return out;
}

inline std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    // Sample sizes round up to whole bytes, so 12 bits take 2.
    std::uint32_t const frame = channels * ((bits + 7) / 8);
    return chunk_le("fmt ", le(tag, 2) + le(channels, 2) + le(rate, 4) + le(frame * rate, 4) + le(frame, 2) + le(bits, 2));
}

inline std::string riff(std::string const& chunks) { return "RIFF" + le(chunks.size() + 4, 4) + "WAVE" + chunks; }

// 16-bit integer WAV of interleaved samples in −1..1.
inline std::string wav16(std::vector<float> const& samples, std::uint32_t rate, std::uint16_t channels)
{
    std::string data;
    data.reserve(samples.size() * 2);
    for (float s : samples) {
        // 1.0 would scale to 32768, one more than the type holds, so it becomes 32767. Samples
        // below −1 are not clamped and must not be passed.
        auto v = static_cast<std::int16_t>(s >= 1 ? 32767 : s * 32768);
        data += le(static_cast<std::uint16_t>(v), 2);
    }
    return riff(fmt(1, channels, rate, 16) + chunk_le("data", data));
}

// The 80-bit extended form of a positive whole number.
inline std::string extended(std::uint32_t value)
{
    // With the value in the upper half, bit 63 stands for 2^31. Each shift towards a set top bit
    // lowers the exponent by one: 44100 takes 16 shifts and ends at 16383 + 15.
    int exponent = 16383 + 31;
    std::uint64_t mantissa = static_cast<std::uint64_t>(value) << 32;
    while (mantissa && !(mantissa >> 63)) {
        mantissa <<= 1;
        --exponent;
    }
    if (!mantissa)
        exponent = 0;
    return be(static_cast<std::uint64_t>(exponent), 2) + be(mantissa, 8);
}

inline std::string comm(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, std::string const& rate80, std::string_view compression = {})
{
    std::string body = be(channels, 2) + be(frames, 4) + be(bits, 2) + rate80;
    if (!compression.empty())
        body += std::string(compression) + "\x04none";
    return chunk_be("COMM", body);
}

inline std::string ssnd(std::string_view data, std::uint32_t offset = 0)
{
    return chunk_be("SSND", be(offset, 4) + be(0, 4) + std::string(offset, 'x') + std::string(data));
}

inline std::string form(bool aifc, std::string const& chunks)
{
    return "FORM" + be(chunks.size() + 4, 4) + (aifc ? "AIFC" : "AIFF") + chunks;
}

}
