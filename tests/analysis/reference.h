// A plain, step-by-step version of the audio analysis, written for clarity
// and not for speed. The library's version must give exactly the same
// figures; comparing both catches a faster loop that changed the arithmetic.
#pragma once

#include "analysis/analysis.h"

#include <span>

namespace kluva::analysis::reference {

Analysis audio(std::span<float const> interleaved, unsigned channels);

}
