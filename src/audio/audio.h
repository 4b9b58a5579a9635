// Audio files: WAV files in memory and on disk (`pcm`), and describing and
// decoding every other format (`probe`, `pcm::decode`). Paths in, `Wave`s, `Info`s and decoded WAV files out; sample
// rates in Hz, durations in seconds, peaks as linear sample values.
//
// WAV files in memory: 32-bit IEEE float (what the decoders produce) and 24-bit
// integer PCM (what the converter publishes), mono or stereo only.
//
// A Wave holds the complete file bytes; the samples are the interleaved
// little-endian values between `data_start` and `data_end`. Files of other
// formats become float WAV files through `pcm::decode` (below).
//
// `read` maps a large file read-only instead of copying it: fresh anonymous
// memory is costly to touch, while pages the file system already caches are
// handed over in one call. The callers read only files in their own private
// stage that the decoder has finished with (or that they wrote themselves),
// so nothing changes a file while it is mapped and the mapping is the same
// snapshot a whole-file read would give. Bytes handed to `parse` or built by
// `from_floats` live on the heap.
//
// Describing and decoding audio files: FFmpeg's libraries do both inside the
// process, loaded on first use (on the Mac from Homebrew's prefix). Where they
// are missing, or a tool's path is replaced below, the tools take over: the
// platform's own (afinfo, afconvert) first, then ffprobe and ffmpeg.
//
// Tool locations are fixed per platform and can be replaced for one run with
// the environment variables KLUVA_AFINFO, KLUVA_AFCONVERT, KLUVA_FFPROBE and
// KLUVA_FFMPEG (a non-empty value is the tool's path). Every tool is started
// directly with an argument list, standard input closed, both outputs
// captured, and waited for without a time limit. All functions are reentrant.
#pragma once

#include "base/error.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kluva::pcm {

enum class Encoding { Float32, Int24 };

// Whether a data chunk without a single frame is a wave. Results and
// sources must hold sound; a resampled decode of a sound of a few frames
// may legitimately hold none.
enum class Empty { Refused, Allowed };

namespace detail {

// The largest of `part(first, last)` over [0, count), in ranges that run side
// by side when the count is large. The first touch of each page of a freshly
// mapped file is what such a scan mostly waits for, and separate threads
// wait for separate pages at once. A maximum does not depend on the order in
// which the ranges finish.
// The 44-byte header of a 32-bit float WAV file.
std::string float_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t data_bytes);

template<typename Part>
std::uint32_t largest_in_parallel(std::size_t count, Part const& part)
{
    constexpr std::size_t PER_THREAD = 1 << 20;
    constexpr unsigned MOST_THREADS = 4;
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MOST_THREADS);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(count / PER_THREAD, 1, threads));
    std::size_t const step = (count + threads - 1) / threads;
    std::vector<std::uint32_t> found(threads, 0);
    std::vector<std::thread> helpers;
    std::size_t first = 0;
    for (unsigned t = 1; t < threads; ++t) {
        std::size_t const last = std::min(first + step, count);
        try {
            helpers.emplace_back([&part, &found, t, first, last] { found[t] = part(first, last); });
        } catch (std::system_error const&) {
            found[t] = part(first, last);
        }
        first = last;
    }
    found[0] = part(first, count);
    for (auto& helper : helpers)
        helper.join();
    return *std::max_element(found.begin(), found.end());
}

}

class Wave;

// The 24-bit result written in a stream, with the same bytes `Wave::write24`
// writes for the same samples and gain. Write failures are the system's.
class Writer24 {
public:
    // Creates or truncates `path` (0666 less the umask).
    static Result<Writer24> create(std::filesystem::path const& path, std::uint16_t channels, std::uint32_t sample_rate);
    Writer24(Writer24&&) noexcept;
    Writer24& operator=(Writer24&&) noexcept;
    ~Writer24();

    // Appends float samples (interleaved) at `gain` on the level rule's scale.
    Result<void> write(std::span<float const> samples, double gain);
    // Pads, writes the header with the final sizes and closes the file.
    Result<void> finish();

private:
    struct State;
    explicit Writer24(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The gain `Wave::write24` applies for a peak.
double gain_for(bool normalize, double peak);

// What reading a 24-bit WAV back finds, read through one small buffer
// instead of the whole file: the checks and the size limit of `Wave::read`
// with Encoding::Int24, and the largest magnitude among its samples.
struct Scanned24 {
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
    std::uint64_t data_bytes { 0 };
    std::int32_t largest { 0 };
};
Result<Scanned24> scan24(std::filesystem::path const& path);

// Reads a decoder's output like `Wave::read`. A file the decoder could not
// finish because its disk is full reads as damaged; when reading fails and
// the disk holding the file has no room left, the failure is the system's
// "No space left on device" rather than a verdict on the input.
Result<Wave> read_decoded(std::filesystem::path const& path, Encoding encoding, Empty empty = Empty::Refused);

class Wave {
public:
    // Reads a WAV file that must hold 32-bit float samples (Encoding::Float32)
    // or 24-bit integer samples (Encoding::Int24). Files above 256 MiB are
    // refused before they are read; the samples stay in the one file buffer
    // (a read-only mapping of the file when it is large).
    static Result<Wave> read(std::filesystem::path const& path, Encoding encoding, Empty empty = Empty::Refused);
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
    static Result<Wave> parse_view(std::string_view view, Encoding encoding, Empty empty = Empty::Refused);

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

namespace kluva::probe {

struct Info {
    std::optional<double> duration; // seconds, when the tool reports one
    std::string format;             // container and encoding, for people
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };

    // {"format":F,"sample_rate":R,"channels":C,"duration_seconds":D,"peak":P}
    // with P null unless `peak_measured`.
    std::string json(bool peak_measured, double peak) const;
};

// What the tools say about the audio file at `path`.
Result<Info> probe(std::filesystem::path const& path);

// "null" when absent, else the shortest decimal that reads back to the same
// double, never with an exponent or a trailing ".0".
std::string num(std::optional<double> value);

// The path a tool is started from: its KLUVA_* override or the platform's
// default. `tool` is one of "afinfo", "afconvert", "ffprobe", "ffmpeg".
std::string tool_path(std::string_view tool);

// `path` as a tool must be given it: absolute, so that a relative name that
// begins with "-" is never read as an option, nor one with ":" as a URL.
std::string tool_argument(std::filesystem::path const& path);

}

namespace kluva::pcm {

// Decodes `input` into a 32-bit float WAV file at `output` with the input's
// channels at `rate` Hz. Returns the backend that did it, "afconvert" or
// "ffmpeg". A partial file left by a failed afconvert is removed before the
// fallback runs; on failure `output` may hold a partial file (callers decode
// into a staging directory).
Result<std::string> decode(std::filesystem::path const& input, std::filesystem::path const& output, std::uint32_t rate);

}

namespace kluva::pcm {

// Decoding in the process with FFmpeg's libraries, where the platform has
// them: one open of the file answers the probe and feeds every output rate
// from a single pass of the decoder. The samples are those the ffmpeg command
// line gives for the same file and rate (first audio stream, its decoder with
// automatic threads, one resampler per rate with float output and default
// options, flushed to the end), and the probe's fields are ffprobe's.

// One rate the decode is delivered at.
struct Output {
    std::uint32_t rate { 0 };
    // Receives whole interleaved float frames of the given channels as they
    // are decoded. Its error ends this output (the others go on) and becomes
    // its outcome.
    std::function<Result<void>(std::span<float const>, std::uint16_t channels)> consume;
    // Converted (resampled) and consumed on a thread of its own beside the
    // decoder, with `consume` called there: for an output whose resampling
    // would otherwise hold the decoder up.
    bool apart { false };

    // Filled by the decode: the channels of the first decoded frame (the
    // stream's when nothing was decoded), in which every frame is delivered,
    // later frames of other layouts remixed; the frames delivered; the first
    // failure of this output, among them the 256 MiB limit of a decoded file
    // at this rate.
    std::uint16_t channels { 0 };
    std::uint64_t frames { 0 };
    std::optional<Error> error;
};

class Source {
public:
    // Whether probing and decoding run in the process: the libraries load,
    // and no KLUVA_AFINFO, KLUVA_AFCONVERT, KLUVA_FFPROBE or KLUVA_FFMPEG
    // asks for a tool instead. Loads the libraries on its first call.
    static bool available();

    // Opens and probes a file, failing as the ffprobe probe does.
    static Result<Source> open(std::filesystem::path const& path);
    // The same over bytes in memory (held by the source).
    static Result<Source> open_bytes(std::string bytes);

    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();

    probe::Info const& info() const;

    // Decodes the first audio stream once, feeding every output. A failure
    // of the decode itself ("Decode failed: …") is returned and concerns
    // every output; an output's own failure is in its `error`.
    Result<void> decode(std::span<Output> outputs);

    // The open file and the libraries' state, private to the implementation.
    struct State;

private:
    explicit Source(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}
