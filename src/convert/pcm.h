// WAV files in memory: 32-bit IEEE float (what the decoders produce) and 24-bit
// integer PCM (what the converter publishes), mono or stereo only.
//
// A Wave holds the complete file bytes; the samples are the interleaved
// little-endian values between `data_start` and `data_end`. Files of other
// formats become float WAV files through `pcm::decode` (convert/probe.h).
//
// `read` maps a large file read-only instead of copying it: fresh anonymous
// memory is costly to touch, while pages the file system already caches are
// handed over in one call. The callers read only files in their own private
// stage that the decoder has finished with (or that they wrote themselves),
// so nothing changes a file while it is mapped and the mapping is the same
// snapshot a whole-file read would give. Bytes handed to `parse` or built by
// `from_floats` live on the heap as before.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::pcm {

enum class Encoding { Float32, Int24 };

class Wave {
public:
    // Reads a WAV file that must hold 32-bit float samples (Encoding::Float32)
    // or 24-bit integer samples (Encoding::Int24). Files above 256 MiB are
    // refused before they are read; the samples stay in the one file buffer
    // (a read-only mapping of the file when it is large).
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

    std::string_view bytes() const
    {
        return mapping_ ? std::string_view(static_cast<char const*>(mapping_.get()), mapped_size_) : std::string_view(bytes_);
    }
    std::size_t data_start() const { return data_start_; }
    std::size_t data_end() const { return data_end_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    Encoding encoding() const { return encoding_; }

    // Builds a float wave in memory (tests and analysis of synthetic signals).
    static Wave from_floats(std::vector<float> const& interleaved, std::uint32_t sample_rate, std::uint16_t channels);

private:
    static Result<Wave> parse_view(std::string_view view, Encoding encoding);

    // The bytes live in the heap string, or, when `mapping_` is set, in a
    // read-only file mapping of `mapped_size_` bytes (shared, so a copy of a
    // Wave stays cheap).
    std::string bytes_;
    std::shared_ptr<void const> mapping_;
    std::size_t mapped_size_ { 0 };
    std::size_t data_start_ { 0 };
    std::size_t data_end_ { 0 };
    std::uint32_t sample_rate_ { 0 };
    std::uint16_t channels_ { 0 };
    Encoding encoding_ { Encoding::Float32 };
};

}
