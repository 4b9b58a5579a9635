// "Start at login" for the Linux tray companion: an autostart entry in the
// user's XDG autostart folder ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart), which every XDG desktop runs when the session starts.
// Switching it off removes the entry; an entry the user or the desktop marked
// Hidden=true counts as off.
#pragma once

#include "base/error.h"

#include <filesystem>

namespace kluva::companion {

namespace fs = std::filesystem;

inline constexpr char const* AUTOSTART_NAME = "kluva-menubar.desktop";

// Where the entry lives; fails when neither XDG_CONFIG_HOME nor HOME is set.
Result<fs::path> autostart_file();

bool starts_at_login();

// Writes (atomically) or removes the entry. `executable` is the companion's
// own path, so the entry starts the same program that wrote it.
Result<void> set_start_at_login(bool on, fs::path const& executable);

}
