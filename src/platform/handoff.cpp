/*
 * Chooses who handles a hand-off request: the program named in the environment, or else the
 * platform's own opener.
 */
#include "platform/handoff.h"

#include "platform/handoff_native.h"

#include <cstdlib>

namespace kluva::platform::handoff {

Result<int> open(std::vector<std::string> const& args)
{
    // An empty KLUVA_OPEN counts as unset.
    if (char const* replacement = std::getenv("KLUVA_OPEN"); replacement && *replacement) {
        auto outcome = TRY(process::run(replacement, args, detail::inherited()));
        return outcome.status;
    }
    return detail::native_open(args);
}

}
