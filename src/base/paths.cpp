#include "base/paths.h"

#include "base/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/file.h>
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

// The stages alive in this process, for `end_staging`, and whether creating
// stages has ended.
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

bool& staging_ended()
{
    static bool ended = false;
    return ended;
}

// Stages of this process whose removal failed, tried again at every later
// removal.
std::set<std::string>& leftovers()
{
    static std::set<std::string> paths;
    return paths;
}

// Empties and removes a stage folder. Its lock file goes last, so a stage
// that could not be removed whole can still be proved a stage.
Result<void> remove_stage_folder(fs::path const& path) noexcept
{
    std::error_code error;
    fs::directory_iterator entries(path, error);
    if (error)
        return error.value() == ENOENT ? Result<void>() : fail_errno(error.value());
    for (auto const& entry : entries) {
        if (entry.path().filename() == STAGE_LOCK)
            continue;
        fs::remove_all(entry.path(), error);
        if (error)
            return fail_errno(error.value());
    }
    if (::unlink((path / STAGE_LOCK).c_str()) != 0 && errno != ENOENT)
        return fail_errno();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return fail_errno();
    return {};
}

void report_leftover(fs::path const& path, Error const& error)
{
    console::line(STDERR_FILENO, "kluva: could not remove the staging folder " + path.string() + ": " + error.text());
}

}

std::unique_lock<std::mutex> hold_staging() { return std::unique_lock(live_lock()); }

void end_staging() noexcept
{
    std::lock_guard guard(live_lock());
    staging_ended() = true;
    for (auto const& path : live()) {
        // A thread that is still working may add a file between the listing
        // and the removal; it cannot keep that up for long.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (remove_stage_folder(path))
                break;
        }
    }
    live().clear();
}

bool is_stage_name(std::string_view name)
{
    constexpr std::string_view PREFIX = ".kluva-";
    if (!name.starts_with(PREFIX))
        return false;
    name.remove_prefix(PREFIX.size());
    auto const dash = name.find('-');
    if (dash == std::string_view::npos)
        return false;
    auto number = [](std::string_view digits, bool zero_allowed) {
        if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        if (!zero_allowed && digits == "0")
            return false;
        return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    return number(name.substr(0, dash), false) && number(name.substr(dash + 1), true);
}

void sweep_stages(fs::path const& folder, std::function<void(fs::path const& stage)> const& before_removal)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer { dir };
    while (dirent* entry = ::readdir(dir)) {
        if (!is_stage_name(entry->d_name))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        std::string const lock_name = std::string(entry->d_name) + "/" + STAGE_LOCK;
        int fd = ::openat(::dirfd(dir), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct Fd {
            int fd;
            ~Fd() { ::close(fd); }
        } held { fd };
        // Held by its owner: alive, wherever that owner runs.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        fs::path const stage = folder / entry->d_name;
        if (before_removal)
            before_removal(stage);
        if (auto removed = remove_stage_folder(stage); !removed)
            report_leftover(stage, removed.error());
    }
}

Result<Stage> Stage::create(fs::path const& parent)
{
    TRY(make_directories(parent));
    std::string const prefix = ".kluva-" + std::to_string(::getpid()) + "-";
    for (;;) {
        fs::path candidate = parent / (prefix + std::to_string(next_stage_sequence()));
        std::lock_guard guard(live_lock());
        if (staging_ended())
            return fail("Interrupted");
        if (::mkdir(candidate.c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return fail_errno();
            continue;
        }
        fs::path lock = candidate / STAGE_LOCK;
        int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int code = errno;
            ::rmdir(candidate.c_str());
            // A sweep may have taken the new folder for an abandoned stage.
            if (code == ENOENT)
                continue;
            return fail_errno(code);
        }
        struct stat info {};
        // Between the file's creation and its lock, a sweep elsewhere may
        // have locked it and removed the stage: then it no longer has a name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        live().insert(candidate.native());
        return Stage(std::move(candidate), fd);
    }
}

Stage& Stage::operator=(Stage&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

Stage::~Stage() { remove(); }

void Stage::remove() noexcept
{
    if (path_.empty())
        return;
    std::vector<std::string> retry;
    {
        std::lock_guard guard(live_lock());
        live().erase(path_.native());
        retry.assign(leftovers().begin(), leftovers().end());
    }
    // Removed while still locked, so no sweep elsewhere meets it half gone.
    auto removed = remove_stage_folder(path_);
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (!removed) {
        report_leftover(path_, removed.error());
        std::lock_guard guard(live_lock());
        leftovers().insert(path_.native());
    }
    path_.clear();
    for (auto const& path : retry) {
        if (remove_stage_folder(path)) {
            std::lock_guard guard(live_lock());
            leftovers().erase(path);
        }
    }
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
