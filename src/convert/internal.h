// Pieces of the conversion and inspection code shared between its own files
// and its tests; not part of the module's public face.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace kluva::convert {

// The last component of a path given as text, the way a file name is shown:
// trailing slashes and "." components are skipped; nothing for "/", "." or a
// path ending in "..".
std::optional<std::string> file_name(std::string_view path);

namespace detail {

// Largest absolute sample of a decoded 32-bit float WAV file.
Result<double> measure_peak(std::filesystem::path const& decoded);

// Whether the independent decodes of one conversion or inspection run side by
// side (the default) or one after another. Tests compare the two.
void set_concurrent_decodes(bool on);
bool concurrent_decodes();

// Starts `job` on a thread of its own, or leaves it to run when its result is
// asked for: when side-by-side decodes are off, or when no thread can be made.
template<typename Job>
auto start(Job job)
{
    if (concurrent_decodes()) {
        try {
            return std::async(std::launch::async, job);
        } catch (std::system_error const&) {
        }
    }
    return std::async(std::launch::deferred, std::move(job));
}

}

}
