// The platform's own hand-off, used when KLUVA_OPEN does not replace it. One
// implementation per platform, chosen in handoff.cmake.
#pragma once

#include "base/error.h"
#include "platform/process.h"

#include <string>
#include <vector>

namespace kluva::platform::handoff::detail {

Result<int> native_open(std::vector<std::string> const& args);

// The opener shares the program's standard streams.
inline process::Options inherited()
{
    process::Options options;
    options.input = process::Input::Inherit;
    options.out = process::Output::Inherit;
    options.err = process::Output::Inherit;
    return options;
}

}
