#include "convert/convert.h"

#include "base/paths.h"
#include "platform/process.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::convert {

namespace {

// The process id of a stage name ".kluva-<pid>-<n>", or nothing.
std::optional<int> stage_owner(std::string_view name)
{
    constexpr std::string_view PREFIX = ".kluva-";
    if (!name.starts_with(PREFIX))
        return std::nullopt;
    name.remove_prefix(PREFIX.size());
    size_t const dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size())
        return std::nullopt;
    int pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash || pid <= 0)
        return std::nullopt;
    for (char c : name.substr(dash + 1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return pid;
}

}

void sweep_stale_stages(fs::path const& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer { dir };
    int const self = static_cast<int>(::getpid());
    while (dirent* entry = ::readdir(dir)) {
        auto owner = stage_owner(entry->d_name);
        if (!owner || *owner == self)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        auto const presence = process::presence(*owner);
        bool stale = !presence.running;
        if (presence.running && presence.started) {
            // A stage's folder changes after it is made, never before, so a
            // process started well after its last change cannot have made
            // it: the pid was reused. The margin covers the coarse boot time
            // the start is counted from.
            auto const changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtime));
            stale = *presence.started > changed + std::chrono::seconds(2);
        }
        if (stale) {
            std::error_code ignored;
            fs::remove_all(folder / entry->d_name, ignored);
        }
    }
}

Result<void> remove_stages_on_signal()
{
    // The signals are taken by one thread that waits for them (every thread
    // made later inherits the blocked mask; children get a clean one), so the
    // stages are removed outside a signal handler, then the signal ends the
    // process as it would have.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (int code = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); code != 0)
        return fail_errno(code);
    try {
        std::thread([signals] {
            int received = 0;
            while (::sigwait(&signals, &received) != 0) {
            }
            remove_live_stages();
            ::signal(received, SIG_DFL);
            ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            ::raise(received);
            ::_exit(128 + received);
        }).detach();
    } catch (std::system_error const& error) {
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return fail_errno(error.code().value());
    }
    return {};
}

}
