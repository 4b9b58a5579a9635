// The command-line dispatcher of kluva-cli and its usage text. The argument
// list, the printer and the option parsers that the commands share are in
// base/command.h, below every module that registers a command here.
#pragma once

#include "base/command.h"
#include "base/error.h"

#include <string_view>

namespace kluva::cli {

extern std::string_view const USAGE;

// "kluva-cli " and the version, as `--version` and `version` print it.
extern std::string_view const VERSION_LINE;

using Handler = Result<void> (*)(Args const& args);

// Dispatches on args[0] (the program name already removed).
Result<void> run(Args const& args);

}
