// Shared test helpers: private temporary folders, running kluva-cli as a real
// process, and making audio fixtures with the real ffmpeg.
#pragma once

#include "base/paths.h"
#include "platform/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kluva::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return path_; }
    fs::path operator/(fs::path const& name) const { return path_ / name; }

private:
    fs::path path_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the kluva-cli binary built with the tests.
CliRun run_cli(std::vector<std::string> const& args, Env const& env = {}, std::optional<std::string> input = std::nullopt);

// The same, started in `dir`, for relative names as a user types them.
CliRun run_cli_in(fs::path const& dir, std::vector<std::string> const& args, Env const& env = {});

std::string cli_path();

void write_file(fs::path const& path, std::string_view bytes);
std::string slurp(fs::path const& path);

// A file name as a parameterised test's name: what is not a letter or digit
// becomes "_".
std::string test_name(std::string name);

// Runs /usr/bin/ffmpeg (or $KLUVA_FFMPEG) with "-v error -y" and the given
// arguments; the test fails when ffmpeg does.
void ffmpeg(std::vector<std::string> const& args);

}
