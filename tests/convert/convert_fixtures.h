// Fixtures shared by the conversion tests: hand-built float WAV and MIDI
// files, ffmpeg-made exports, and small readers for the one-line documents.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::testing {

// A 32-bit float WAV file holding exactly these interleaved samples.
std::string float_wav(std::vector<float> const& interleaved, std::uint32_t rate, std::uint16_t channels);

// One MIDI track: (delta, event bytes) pairs; the end-of-track is added.
using MidiTrack = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;
std::string smf(std::uint16_t format, std::uint16_t ppq, std::vector<MidiTrack> const& tracks);

// A short stereo export made by ffmpeg from a click track over a tone, at
// `rate`, encoded as the file name's extension asks (extra output arguments
// such as "-c:a", "pcm_s16le" go before the file name).
fs::path export_file(fs::path const& path, double seconds = 2.0, std::uint32_t rate = 44100, std::vector<std::string> extra = {});

// The text of member `name` of the JSON object `doc` (objects, arrays and
// strings included with their brackets or quotes); empty when absent. Only
// the object's own members are looked at, not nested ones.
std::string member(std::string_view doc, std::string_view name);

// Names in `dir`, sorted; staging folders (".kluva-…") included.
std::vector<std::string> entries(fs::path const& dir);

// Largest absolute 24-bit sample of a published WAV file.
std::int32_t peak24(fs::path const& wav);

}
