// Child processes: a program started by path with an argument list (never a
// shell), its standard streams wired as the caller asks, both output streams
// read at the same time with a byte cap each, an optional deadline after which
// the child is killed and reaped. A child is never left running or unreaped
// when `run` returns, whatever the outcome.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kluva::process {

enum class Input {
    Closed,  // file descriptor 0 is closed in the child
    Null,    // /dev/null
    Buffer,  // `stdin_data` is written by the parent, then the pipe is closed
    Inherit, // the parent's own standard input
};

enum class Output {
    Capture, // read into the outcome, up to the stream's cap
    Null,    // /dev/null
    Inherit, // the parent's own stream
};

struct Options {
    Input input { Input::Null };
    std::string stdin_data;
    Output out { Output::Capture };
    Output err { Output::Capture };
    // Bytes kept of each captured stream. Once a stream reaches its cap the
    // parent closes its end, so a child that keeps writing meets a broken pipe.
    std::size_t out_limit { SIZE_MAX };
    std::size_t err_limit { SIZE_MAX };
    // Set (value) or remove (nullopt) variables of the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::chrono::milliseconds> deadline;
    // How often the end of the child is checked while waiting.
    std::chrono::milliseconds poll_interval { 25 };
};

struct Outcome {
    std::string out;
    std::string err;
    // Exit status when the child exited, -1 when a signal ended it.
    int status { -1 };
    int signal { 0 };
    bool timed_out { false };

    bool success() const { return status == 0 && !timed_out; }
};

// Starts `program` (a path; a bare name is looked up in PATH) with `args`
// (not including argv[0], which is `program`). A start failure is returned as
// the system error; everything after start is reported in the Outcome.
Result<Outcome> run(std::string const& program, std::vector<std::string> const& args, Options const& options = {});

}
