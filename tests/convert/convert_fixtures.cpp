/*
 * Builds test inputs, byte by byte or through ffmpeg, and reads results back for comparison. The
 * put functions append to a string owned by the caller: WAV fields go out low byte first, MIDI
 * fields high byte first. A small scanner finds where a JSON key or value stops, and the member
 * lookup walks an object with it. The calls share no state apart from the files they write or read
 * on disk.
 */
#include "convert_fixtures.h"

#include "audio/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kluva::testing {

namespace {

void put16(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put_be(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Seven bits go in each byte, lowest group last, and the bytes before the last have the top bit
// set. For 480 the last byte is 60, then 480 >> 7 = 3 goes in front as 83, giving 83 60. Zero
// still gives one byte.
void put_vlq(std::string& out, std::uint32_t value)
{
    std::string bytes(1, static_cast<char>(value & 0x7F));
    while (value >>= 7)
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    out += bytes;
}

// End of the JSON value that starts at `i`.
std::size_t value_end(std::string_view doc, std::size_t i)
{
    int depth = 0;
    bool in_string = false;
    for (; i < doc.size(); ++i) {
        char c = doc[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"') {
                in_string = false;
                // At depth 0 the string was the whole value. This is also how member() gets from a
                // key's opening quote to its colon.
                if (depth == 0)
                    return i + 1;
            }
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']') {
            // This bracket closes the enclosing object, so a bare number such as 120 in
            // {"bpm":120} ends just before it.
            if (depth == 0)
                return i;
            if (--depth == 0)
                return i + 1;
        } else if (c == ',' && depth == 0)
            return i;
    }
    return doc.size();
}

}

std::string float_wav(std::vector<float> const& interleaved, std::uint32_t rate, std::uint16_t channels)
{
    std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * 4);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    put32(out, 36 + data);
    out += "WAVEfmt ";
    put32(out, 16);
    // Code 3 is IEEE float; with 1 the samples would be read as integers.
    put16(out, 3);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 4);
    put16(out, channels * 4);
    put16(out, 32);
    out += "data";
    put32(out, data);
    for (float sample : interleaved) {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        put32(out, bits);
    }
    return out;
}

std::string smf(std::uint16_t format, std::uint16_t ppq, std::vector<MidiTrack> const& tracks)
{
    std::string out = "MThd";
    put_be(out, 6, 4);
    put_be(out, format, 2);
    put_be(out, static_cast<std::uint32_t>(tracks.size()), 2);
    put_be(out, ppq, 2);
    for (auto const& track : tracks) {
        std::string body;
        for (auto const& [delta, bytes] : track) {
            put_vlq(body, delta);
            body.append(bytes.begin(), bytes.end());
        }
        // The literal starts with a NUL (the zero delta), so without the explicit length the
        // string would be empty.
        body += std::string("\x00\xFF\x2F\x00", 4);
        out += "MTrk";
        put_be(out, static_cast<std::uint32_t>(body.size()), 4);
        out += body;
    }
    return out;
}

fs::path export_file(fs::path const& path, double seconds, std::uint32_t rate, std::vector<std::string> extra)
{
    // Clicks at 120 BPM over a quiet A, so the analysis has a beat to find.
    std::string expression = "0.5*lt(mod(t\\,0.5)\\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*220*t)|0.5*lt(mod(t\\,0.5)\\,0.01)*sin(2*PI*1000*t)+0.2*sin(2*PI*330*t)";
    std::vector<std::string> args { "-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) };
    // ffmpeg applies options to the file that follows them, so these must come after the input.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.string());
    fs::create_directories(path.parent_path());
    ffmpeg(args);
    return path;
}

std::string member(std::string_view doc, std::string_view name)
{
    if (doc.empty() || doc.front() != '{')
        return {};
    std::string key = "\"" + std::string(name) + "\":";
    std::size_t i = 1;
    while (i < doc.size() && doc[i] == '"') {
        std::size_t colon = value_end(doc, i);
        std::size_t start = colon + 1;
        std::size_t end = value_end(doc, start);
        // The key is compared with its quotes and colon, so "bpm" does not match "bpm_confidence".
        // There must be no space around the colon or comma.
        if (doc.substr(i, start - i) == key)
            return std::string(doc.substr(start, end - start));
        i = end + 1;
    }
    return {};
}

std::vector<std::string> entries(fs::path const& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::int32_t peak24(fs::path const& wav)
{
    auto wave = pcm::Wave::read(wav, pcm::Encoding::Int24);
    EXPECT_TRUE(wave.has_value()) << (wave ? "" : wave.error().text());
    // A real peak is at least 0, so -1 cannot pass for silence.
    if (!wave)
        return -1;
    std::int32_t peak = 0;
    for (auto sample : wave->samples())
        peak = std::max(peak, std::abs(sample));
    return peak;
}

}
