// Shared between the readers and the analyser; not part of the module's face.
#pragma once

#include <string>
#include <vector>

namespace kluva::audio_telemetry {

// Frame values as little-endian IEEE-754 32-bit floats.
std::string encode(std::vector<float> const& frames);

}
