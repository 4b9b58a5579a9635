#include "base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva {

namespace {
std::atomic<std::uint64_t> SEQ { 0 };
}

std::uint64_t next_stage_sequence() { return SEQ.fetch_add(1, std::memory_order_relaxed); }

Result<fs::path> home()
{
    char const* value = std::getenv("HOME");
    if (!value)
        return fail("HOME is unset");
    return fs::path(value);
}

Result<fs::path> output_dir()
{
    return TRY(home()) / "Music" / "Kluva";
}

Result<fs::path> state_dir()
{
    return TRY(home()) / "Library/Application Support" / "Kluva";
}

Result<void> make_directories(fs::path const& path)
{
    if (path.empty())
        return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return fail_errno(EEXIST);
    }
    // Walk up to the first existing ancestor, then create downwards one level
    // at a time so a racing creator of the same folder is not an error.
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        TRY(make_directories(parent));
    if (::mkdir(path.c_str(), 0777) != 0) {
        int code = errno;
        if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return fail_errno(code);
    }
    return {};
}

namespace {

// The stages alive in this process, for `remove_live_stages`.
std::mutex& live_lock()
{
    static std::mutex lock;
    return lock;
}

std::set<std::string>& live()
{
    static std::set<std::string> paths;
    return paths;
}

}

void remove_live_stages() noexcept
{
    std::lock_guard guard(live_lock());
    for (auto const& path : live()) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    live().clear();
}

Result<Stage> Stage::create(fs::path const& parent)
{
    TRY(make_directories(parent));
    std::string const prefix = ".kluva-" + std::to_string(::getpid()) + "-";
    for (;;) {
        fs::path candidate = parent / (prefix + std::to_string(next_stage_sequence()));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            std::lock_guard guard(live_lock());
            live().insert(candidate.native());
            return Stage(std::move(candidate));
        }
        if (errno != EEXIST)
            return fail_errno();
    }
}

Stage& Stage::operator=(Stage&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

Stage::~Stage() { remove(); }

void Stage::remove() noexcept
{
    if (path_.empty())
        return;
    {
        std::lock_guard guard(live_lock());
        live().erase(path_.native());
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Result<std::string> read_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            return fail_errno(code);
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

Result<void> atomic(fs::path const& path, std::string_view bytes)
{
    if (!path.has_filename())
        return fail("No parent directory");
    // A bare file name lives in the current directory.
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto stage = TRY(Stage::create(parent));
    fs::path data = stage / "data";
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_errno();
    auto written = write_all(fd, bytes);
    // The data must be on disk before the rename makes it the file's content,
    // or a power cut could leave the new name pointing at an empty file.
    if (written && ::fsync(fd) != 0)
        written = fail_errno();
    if (::close(fd) != 0 && written)
        written = fail_errno();
    if (!written)
        return written;
    if (::rename(data.c_str(), path.c_str()) != 0)
        return fail_errno();
    return {};
}

}
