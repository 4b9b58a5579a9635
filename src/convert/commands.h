// The `inspect` and `convert` commands of kluva-cli. Each takes the arguments
// after its command name.
#pragma once

#include "base/error.h"

#include <string>
#include <vector>

namespace kluva::convert {

// inspect FILE [--json]
Result<void> inspect_command(std::vector<std::string> const& args);

// convert FILE|DIR ... [--rate 44100|48000] [--out DIR] [--normalize-peak] [--dry-run] [--json]
Result<void> convert_command(std::vector<std::string> const& args);

}
