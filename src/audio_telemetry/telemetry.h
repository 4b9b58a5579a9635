// Visual-feedback tables of prepared sounds: 60 frames per second of audio,
// each frame four little-endian 32-bit floats — bass level, transient
// strength, spectral tilt and a silence flag, all in 0..1.
//
// The module reads WAV and AIFF/AIFF-C itself and never fails on audio it
// cannot read: damaged or unsupported files, files over 256 MiB and empty
// audio give an empty table. Only reading the file itself can fail.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::audio_telemetry {

// Frames per second of audio in a table, and bytes per frame.
inline constexpr int FRAMES_PER_SECOND = 60;
inline constexpr std::size_t FRAME_BYTES = 16;
// Larger files are not read at all.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 256u * 1024 * 1024;

// Mono samples (each frame's channels averaged) and the rate in Hz.
struct Decoded {
    std::vector<float> samples;
    std::uint32_t rate { 0 };
};

// Little-endian RIFF/WAVE: integer PCM of 8, 16, 24 or 32 bits, float of 32
// or 64 bits (also behind the extensible tag). Nothing for anything else.
std::optional<Decoded> wav(std::string_view bytes);
// Big-endian AIFF and AIFF-C ("NONE", "twos", "sowt", "fl32", "fl64").
std::optional<Decoded> aiff(std::string_view bytes);

// The table of a whole file's bytes, choosing the reader by its first 12
// bytes; empty when nothing can be read.
std::string table(std::string_view file_bytes);
// The table of mono samples at `rate` Hz (empty for rate 0 or no samples).
std::string table(std::span<float const> samples, std::uint32_t rate);

// The state of one table computation: decimating filters, envelope
// followers and the per-frame sums. Feed it blocks of `decimation()` samples
// (the last one may be shorter), then call finish().
class Analyser {
public:
    explicit Analyser(std::uint32_t rate);

    std::size_t decimation() const { return decimation_; }
    void block(float const* samples, std::size_t count);
    // Emits the last, partial frame when it holds at least half a frame.
    void finish();
    // Closes the current frame and appends its four values.
    void emit();

    std::vector<float> const& frames() const { return out_; }

private:
    struct Biquad {
        float b0, b1, b2, a1, a2;
        float z1 { 0 }, z2 { 0 };
        float run(float x)
        {
            float const y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    struct Envelope {
        float attack, release;
        float value { 0 };
        float follow(float x)
        {
            float const c = x > value ? attack : release;
            value = x + (value - x) * c + 1e-24f;
            return value;
        }
    };

    Biquad low_pass(double cutoff) const;
    Biquad high_pass(double cutoff) const;
    Envelope envelope(double attack_seconds, double release_seconds) const;

    std::vector<float> out_;
    std::size_t decimation_;
    double block_rate_;
    double blocks_per_frame_;
    double frame_seconds_ { 1.0 / FRAMES_PER_SECOND };
    double block_counter_ { 0 };
    double sum_squares_ { 0 };
    double silence_timer_ { 0 };
    Biquad low_, high_, low2_, mid_high_, upper_high_;
    Envelope low_env_, mid_env_, upper_env_, fast_env_, slow_env_;
    std::uint32_t frame_blocks_ { 0 };
    std::uint32_t frame_samples_ { 0 };
    float low_sum_ { 0 }, mid_sum_ { 0 }, upper_sum_ { 0 };
    float transient_ { 0 };
    float silent_ { 1 };
};

// The most recently used tables, keyed by path and modification time. One
// per server; not thread-safe (the server calls it from its request thread).
class Cache {
public:
    static constexpr std::size_t LIMIT = 16;

    // The table of the file at `path`, computed at most once per version of
    // the file. Fails only when the file's metadata or bytes cannot be read.
    Result<std::string> get(std::filesystem::path const& path);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type modified;
        std::string bytes;
    };
    std::deque<Entry> entries_; // least recently used first
};

}
