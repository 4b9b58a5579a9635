// Small sound files for the catalog and watched-folder tests.
#pragma once

#include "support/support.h"

#include <string>

namespace kluva::testing {

// A sine tone made by the real ffmpeg.
inline void sine(fs::path const& path, double seconds = 0.5)
{
    fs::create_directories(path.parent_path());
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-ar", "44100", path.string() });
}

// A one-note Standard MIDI File whose tempo event says 502091 microseconds per
// quarter note, i.e. 119.50022 BPM. MIDI files are converted in-process, so
// they make cheap items where the audio path is not the point.
inline std::string one_note_midi()
{
    std::string track = {
        0x00, char(0xFF), 0x51, 0x03, 0x07, char(0xA9), 0x0B,
        0x00, char(0x90), 0x3C, 0x64,
        char(0x83), 0x60, char(0x80), 0x3C, 0x40,
        0x00, char(0xFF), 0x2F, 0x00,
    };
    std::string file = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) + "MTrk";
    file += std::string { 0, 0, 0, static_cast<char>(track.size()) };
    return file + track;
}

}
