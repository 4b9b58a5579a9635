/*
 * Returns the encoded table for a file, computing it only when the path or its modification time
 * is new. Entries are kept in order of use: a hit moves to the back, and the front is dropped once
 * the limit is passed. Failures are returned to the caller and not stored.
 */
#include "audio_telemetry/telemetry.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kluva::audio_telemetry {

namespace fs = std::filesystem;

namespace {

Error system_error(std::error_code const& code)
{
    return Error::from_errno(code.value());
}

// The whole file in one buffer sized from its metadata. It may still grow or
// shrink while being read; reading stops one byte past the size limit.
Result<std::string> read_whole(fs::path const& path, std::uintmax_t expected)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    // The spare byte lets the read that reports end of file run without growing the buffer. A full
    // buffer must grow first, because a zero-length read would look like the end.
    std::string bytes(static_cast<std::size_t>(expected) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used > MAX_FILE_BYTES)
            break;
        if (used == bytes.size())
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, MAX_FILE_BYTES + 1));
        ssize_t const got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            int const code = errno;
            ::close(fd);
            return fail_errno(code);
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    return bytes;
}

}

Result<std::string> Cache::get(fs::path const& path)
{
    std::error_code code;
    [[maybe_unused]] auto const status = fs::status(path, code);
    if (code)
        return fail(system_error(code));
    // Taken before the contents are read, so a later write that changes the time causes a miss on
    // the next call.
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
    // Stays empty for a file over the limit, and that result is cached too, so the file is not
    // read again until it changes.
    std::string bytes;
    if (size <= MAX_FILE_BYTES) {
        std::string const file = TRY(read_whole(path, size));
        if (file.size() <= MAX_FILE_BYTES)
            bytes = table(file);
    }
    entries_.push_back(Entry { path, modified, bytes });
    while (entries_.size() > LIMIT)
        entries_.pop_front();
    return bytes;
}

}
