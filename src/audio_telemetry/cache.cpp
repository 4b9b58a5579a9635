#include "audio_telemetry/telemetry.h"

#include "base/paths.h"

#include <algorithm>
#include <system_error>

namespace kluva::audio_telemetry {

namespace fs = std::filesystem;

namespace {

Error system_error(std::error_code const& code)
{
    return Error::from_errno(code.value());
}

}

Result<std::string> Cache::get(fs::path const& path)
{
    std::error_code code;
    [[maybe_unused]] auto const status = fs::status(path, code);
    if (code)
        return fail(system_error(code));
    auto const modified = fs::last_write_time(path, code);
    if (code)
        return fail(system_error(code));

    auto const same = std::find_if(entries_.begin(), entries_.end(),
        [&](Entry const& e) { return e.path == path && e.modified == modified; });
    if (same != entries_.end()) {
        Entry entry = std::move(*same);
        entries_.erase(same);
        entries_.push_back(std::move(entry));
        return entries_.back().bytes;
    }

    // An older version of the file will never be asked for again.
    std::erase_if(entries_, [&](Entry const& e) { return e.path == path; });

    auto const size = fs::file_size(path, code);
    if (code)
        return fail(system_error(code));
    std::string bytes;
    if (size <= MAX_FILE_BYTES)
        bytes = table(TRY(read_file(path)));
    entries_.push_back(Entry { path, modified, bytes });
    while (entries_.size() > LIMIT)
        entries_.pop_front();
    return bytes;
}

}
