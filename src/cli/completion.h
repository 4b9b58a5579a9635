// Shell completion scripts for kluva-cli, printed by `kluva-cli completion
// bash|zsh|fish` and installed by the build. All three are generated from one
// table of commands and options, so a new option is added once and every
// shell learns it.
#pragma once

#include "base/command.h"
#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kluva::cli {

enum class Shell { Bash, Zsh, Fish };

std::optional<Shell> shell_named(std::string_view name);

// The whole script for `shell`, ending in a line feed.
std::string completion_script(Shell shell);

// `completion bash|zsh|fish`.
Result<void> completion_command(Args const& args);

}
