/*
 * Resolves a path and hands it to macOS to open in GarageBand or, with `reveal`, to show in
 * Finder.
 */
#include "bridge/bridge.h"

#include "platform/handoff.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace kluva::bridge {

Result<void> open(std::filesystem::path const& path, bool reveal)
{
    std::vector<std::string> args;
    if (reveal)
        args = { "-R" };
    else
        args = { "-a", "GarageBand" };

    char resolved[PATH_MAX];
    // The resolved path starts with '/', so it cannot look like an option; a missing file fails
    // here.
    if (!::realpath(path.c_str(), resolved))
        return fail_errno();
    args.emplace_back(resolved);

    int status = TRY(platform::handoff::open(args));
    if (status != 0)
        return fail("macOS handoff failed. Check GarageBand or Finder.");
    return {};
}

}
