/*
 * Turns starting at login on or off by writing or deleting one desktop entry, and keeps no other
 * record of the choice. The query and the switch find the entry through the same path lookup, so
 * they agree as long as the environment does. The query reads the file afresh, which lets it
 * notice edits made by the desktop.
 */
#include "companion/autostart.h"

#include "base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kluva::companion {

namespace {

// A desktop entry's Exec value quotes an argument that holds anything but
// plain characters, and escapes what stays special inside the quotes.
std::string exec_argument(std::string const& path)
{
    bool plain = !path.empty();
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.'
            || c == '-' || c == '_' || c == '+';
        plain = plain && ok;
    }
    if (plain)
        return path;
    std::string quoted = "\"";
    for (char c : path) {
        // The value is unescaped twice, as an entry string and then as a quoted argument, so `$`
        // is written as `\\$`.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";
        // A single percent sign would begin a field code, so "50%" becomes "50%%".
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

}

Result<fs::path> autostart_file()
{
    char const* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: an unset, empty or relative value means the default.
    if (config && *config == '/')
        return fs::path(config) / "autostart" / AUTOSTART_NAME;
    return TRY(home()) / ".config" / "autostart" / AUTOSTART_NAME;
}

bool starts_at_login()
{
    auto file = autostart_file();
    if (!file)
        return false;
    std::ifstream in(*file);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // The whole line must match exactly; an entry with neither line counts as on.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

Result<void> set_start_at_login(bool on, fs::path const& executable)
{
    fs::path file = TRY(autostart_file());
    if (!on) {
        // An entry that is already gone is what switching off wants, so ENOENT counts as success.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return fail_errno();
        return {};
    }
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return fail_errno(error.value());
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Kluva\n"
                        "Comment=Prepare sounds for GarageBand from the notification area\n"
                        "Exec="
        + exec_argument(executable.string())
        + "\n"
          "Icon=kluva-menubar\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
    return atomic(file, entry);
}

}
