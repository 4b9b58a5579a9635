// The Linux hand-off with its tools' locations as parameters, so tests can
// stand fakes in for xdg-open and gdbus and watch the mapping and fallback.
#pragma once

#include "base/error.h"

#include <string>
#include <vector>

namespace kluva::platform::handoff::detail {

struct LinuxTools {
    std::string xdg_open { "/usr/bin/xdg-open" };
    std::string gdbus { "/usr/bin/gdbus" };
};

Result<int> linux_open(std::vector<std::string> const& args, LinuxTools const& tools);

}
