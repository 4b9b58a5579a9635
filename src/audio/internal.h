// What the probes and decoders of this module share, whichever does the
// work: the texts and limits that must not differ between the libraries and
// the tools. Not part of the module's public face.
#pragma once

#include "audio/audio.h"

#include <cstdint>

namespace kluva::probe::detail {

inline constexpr char const* PROBE_FAILED = "Audio probe failed. Choose a readable audio file or MIDI export.";

// The containers an input may be opened as: the kinds of export that are
// accepted, and none that reads other files on a file's say-so (playlists,
// concatenation lists). FFmpeg matches each against every name of a demuxer,
// so "mov" also stands for MP4 and M4A.
inline constexpr char const* ACCEPTED_CONTAINERS = "wav,aiff,flac,mp3,ogg,mov,caf,aac";

// Source rates outside this range are not sound a musician exports; below
// it a single frame resamples into gigabytes.
inline constexpr std::uint32_t LOWEST_RATE = 1000;
inline constexpr std::uint32_t HIGHEST_RATE = 768000;

// The largest decoded float WAV file, as the reader of decoded files takes it.
inline constexpr std::uint64_t MAX_DECODED_FILE_BYTES = 268'435'456;
inline constexpr char const* DECODED_TOO_LARGE = "Decoded WAV exceeds the 256 MiB demo limit";

// A probe that found no sound, or a rate no decode should attempt, fails as
// an unreadable file does.
inline Result<Info> checked(Info info)
{
    if (info.channels == 0 || info.sample_rate < LOWEST_RATE || info.sample_rate > HIGHEST_RATE)
        return fail(PROBE_FAILED);
    return info;
}

}
