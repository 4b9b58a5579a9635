// The system's folders, private staging directories and whole-file replacement.
//
// A `Stage` is a hidden directory ".kluva-<pid>-<n>" inside a chosen parent,
// removed with everything below it when the Stage is destroyed. Results are
// built in a stage and published out of it, so nothing half-made is ever
// visible under a real name. `atomic` uses a stage beside its target so the
// final rename stays on one file system.
//
// A stage holds an exclusive flock on its file "stage.lock" for its whole
// life. A stage that no process holds any more (its owner was killed) is
// proved abandoned by taking that lock, whatever pid namespace or host made
// it, and a folder without the lock file is never taken for a stage.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace kluva {

namespace fs = std::filesystem;

// $HOME as a path, unchanged. Fails with "HOME is unset".
Result<fs::path> home();
// ~/Music/Kluva. Creates nothing.
Result<fs::path> output_dir();
// ~/Library/Application Support/Kluva. Creates nothing.
Result<fs::path> state_dir();

inline constexpr char const* STAGE_LOCK = "stage.lock";

// For a process that a signal is about to end: from now on no stage can be
// created, and every stage this process holds is removed (their owners will
// not get to drop them).
void end_staging() noexcept;

// Held around a step that must finish whole once begun (publishing a result
// and then its sidecar): `end_staging` waits until it is released.
[[nodiscard]] std::unique_lock<std::mutex> hold_staging();

// Whether `name` is exactly a stage's name: ".kluva-", a process id, "-" and
// a counter, both in decimal without leading zeros.
bool is_stage_name(std::string_view name);

// Removes the abandoned stages in `folder`: those named like a stage whose
// lock file no process holds. `before_removal` sees each one first, with its
// lock held. A removal that fails is reported on standard error with its path
// and the stage stays provable, for the next sweep to retry.
void sweep_stages(fs::path const& folder, std::function<void(fs::path const& stage)> const& before_removal = {});

class Stage {
public:
    // Creates `parent` (and its ancestors) if needed, then a fresh staging
    // directory inside it (mode 0700), drawing new names while the drawn one
    // already exists.
    static Result<Stage> create(fs::path const& parent);

    Stage(Stage&& other) noexcept
        : path_(std::move(other.path_))
        , lock_fd_(std::exchange(other.lock_fd_, -1))
    {
        other.path_.clear();
    }
    Stage& operator=(Stage&& other) noexcept;
    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;
    ~Stage();

    fs::path const& path() const { return path_; }
    fs::path operator/(fs::path const& name) const { return path_ / name; }
    operator fs::path const&() const { return path_; }

private:
    Stage(fs::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    void remove() noexcept;

    fs::path path_;
    // The open "stage.lock", flocked for the stage's life.
    int lock_fd_ { -1 };
};

// The process-wide counter that numbers staging directories.
std::uint64_t next_stage_sequence();

// Makes the file at `path` hold exactly `bytes`, replacing any previous file in
// one step. On failure the previous file is unchanged and no stage remains.
Result<void> atomic(fs::path const& path, std::string_view bytes);

// Creates a directory and its missing ancestors (mode 0777 before umask).
Result<void> make_directories(fs::path const& path);

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole file. Fails with the system error.
Result<std::string> read_file(fs::path const& path);

}
