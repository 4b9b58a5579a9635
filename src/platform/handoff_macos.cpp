/*
 * Runs the system opener with the arguments untouched and returns its status.
 */
#include "platform/handoff_native.h"

namespace kluva::platform::handoff::detail {

Result<int> native_open(std::vector<std::string> const& args)
{
    auto outcome = TRY(process::run("/usr/bin/open", args, inherited()));
    return outcome.status;
}

}
