// Handing files, folders and addresses to the desktop: opening with an
// application, revealing in the file manager, opening a folder or a URL.
//
// Requests are spelled as the argument lists of macOS's /usr/bin/open:
//     { "-a", "GarageBand", path }   open `path` with an application
//     { "-R", path }                 reveal `path` in the file manager
//     { target }                     open a file, folder or URL
// On macOS they go to /usr/bin/open unchanged. On Linux an application
// request opens the file with its default application (xdg-open), a reveal
// asks the desktop's file manager over D-Bus to show the item and falls back
// to opening its parent folder, and anything else goes to xdg-open.
//
// KLUVA_OPEN=PROGRAM replaces the whole mapping on every platform: PROGRAM
// receives the argument list unchanged and its exit status is the result.
#pragma once

#include "base/error.h"

#include <string>
#include <vector>

namespace kluva::platform::handoff {

// Runs the request with the caller's standard streams and waits for the
// opener itself to exit (never for the application it starts). Returns its
// exit status (-1 when a signal ended it); fails only when no opener could
// be started, with the system error.
Result<int> open(std::vector<std::string> const& args);

}
