// WAV files in memory: 32-bit IEEE float (what the decoders produce) and 24-bit
// integer PCM (what the converter publishes), mono or stereo only.
//
// A Wave owns the complete file bytes; the samples are the interleaved
// little-endian values between `data_start` and `data_end`. Files of other
// formats become float WAV files through `pcm::decode` (convert/probe.h).
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kluva::pcm {

enum class Encoding { Float32, Int24 };

class Wave {
public:
    // Reads a WAV file that must hold 32-bit float samples (Encoding::Float32)
    // or 24-bit integer samples (Encoding::Int24). Files above 256 MiB are
    // refused before they are read; the samples stay in the one file buffer.
    static Result<Wave> read(std::filesystem::path const& path, Encoding encoding);
    // The same checks over bytes already in memory (taken over, not copied).
    static Result<Wave> parse(std::string bytes, Encoding encoding);

    // Largest absolute sample value. Float waves only.
    Result<double> float_peak() const;

    // Signed 24-bit sample values in file order. Int24 waves only.
    std::vector<std::int32_t> samples() const;

    // Number of samples (all channels).
    std::size_t sample_count() const;
    // The i-th float sample. Float waves only.
    float float_sample(std::size_t i) const;

    // Writes the samples as 24-bit PCM with the level rule and returns the gain
    // applied. Float waves only; `peak` is float_peak().
    Result<double> write24(std::filesystem::path const& path, bool normalize, double peak) const;

    std::string const& bytes() const { return bytes_; }
    std::size_t data_start() const { return data_start_; }
    std::size_t data_end() const { return data_end_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    Encoding encoding() const { return encoding_; }

    // Builds a float wave in memory (tests and analysis of synthetic signals).
    static Wave from_floats(std::vector<float> const& interleaved, std::uint32_t sample_rate, std::uint16_t channels);

private:
    std::string bytes_;
    std::size_t data_start_ { 0 };
    std::size_t data_end_ { 0 };
    std::uint32_t sample_rate_ { 0 };
    std::uint16_t channels_ { 0 };
    Encoding encoding_ { Encoding::Float32 };
};

}
