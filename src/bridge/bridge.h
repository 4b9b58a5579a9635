// "Bridge" names the hand-off: it carries a prepared file over from Kluva to
// GarageBand, or shows it in the Finder.
#pragma once

#include "base/error.h"

#include <filesystem>

namespace kluva::bridge {

// Opens the file in GarageBand, or with `reveal` selects it in a Finder
// window. The path is made canonical first; when that fails (the file is
// gone) its system error is returned and nothing is started. A hand-off that
// reports failure gives "macOS handoff failed. Check GarageBand or Finder."
// Waits for the opener only, never for the application.
Result<void> open(std::filesystem::path const& path, bool reveal);

}
