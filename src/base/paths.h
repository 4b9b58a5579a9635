// The system's folders, private staging directories and whole-file replacement.
//
// A `Stage` is a hidden directory ".kluva-<pid>-<n>" inside a chosen parent,
// removed with everything below it when the Stage is destroyed. Results are
// built in a stage and published out of it, so nothing half-made is ever
// visible under a real name. `atomic` uses a stage beside its target so the
// final rename stays on one file system.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kluva {

namespace fs = std::filesystem;

// $HOME as a path, unchanged. Fails with "HOME is unset".
Result<fs::path> home();
// ~/Music/Kluva. Creates nothing.
Result<fs::path> output_dir();
// ~/Library/Application Support/Kluva. Creates nothing.
Result<fs::path> state_dir();

// Removes every stage this process holds at this moment, for a command that
// a signal is about to end: their owners will not get to drop them.
void remove_live_stages() noexcept;

class Stage {
public:
    // Creates `parent` (and its ancestors) if needed, then a fresh staging
    // directory inside it (mode 0700), drawing new names while the drawn one
    // already exists.
    static Result<Stage> create(fs::path const& parent);

    Stage(Stage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    Stage& operator=(Stage&& other) noexcept;
    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;
    ~Stage();

    fs::path const& path() const { return path_; }
    fs::path operator/(fs::path const& name) const { return path_ / name; }
    operator fs::path const&() const { return path_; }

private:
    explicit Stage(fs::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    fs::path path_;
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
