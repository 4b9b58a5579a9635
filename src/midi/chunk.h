// Internal to the MIDI library: writes one "MTrk" chunk in place at the end
// of a buffer, so the normaliser can stream events straight from the source
// tracks without copying them first.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace kluva::convert::detail {

inline constexpr char const* DELTA_TOO_LARGE = "MIDI delta too large";
inline constexpr char const* INTEGER_RANGE = "out of range integral type conversion attempted";

class ChunkWriter {
public:
    // Starts a chunk at the end of `output` behind a length placeholder.
    explicit ChunkWriter(std::string& output);

    // Appends one event; ticks must not decrease. `status`, when non-zero,
    // replaces the first byte of `bytes`.
    Result<void> add(std::uint64_t tick, std::span<std::uint8_t const> bytes, std::uint8_t status = 0);
    // Closes the chunk with its end-of-track (a zero delta when `end` is not
    // after the last event) and fills in the length.
    Result<void> finish(std::uint64_t end);
    // Cuts the output back to where the chunk began.
    void abandon();

private:
    std::string& output_;
    std::size_t start_;
    std::uint64_t previous_ { 0 };
};

}
