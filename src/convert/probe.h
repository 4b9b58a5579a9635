// Describing and decoding audio files with the platform's tools, never with a
// decoder of our own. The platform tools (afinfo, afconvert) are asked first;
// when they are missing or fail, ffprobe and ffmpeg do the same job.
//
// Tool locations are fixed per platform and can be replaced for one run with
// the environment variables KLUVA_AFINFO, KLUVA_AFCONVERT, KLUVA_FFPROBE and
// KLUVA_FFMPEG (a non-empty value is the tool's path). Every tool is started
// directly with an argument list, standard input closed, both outputs
// captured, and waited for without a time limit. All functions are reentrant.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
