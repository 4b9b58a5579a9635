// A `Job` owns at most one background thread of one kind (the watched folder,
// MIDI playback), lets the server ask it to stop, notices without blocking
// when it has ended, and keeps the last run's failure text for the status
// routes. A job is not itself thread-safe: the server holds one lock per job
// around every operation; only the stop flag is shared with the job's thread.
#pragma once

#include "base/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kluva::ui {

// What a task returns: nothing on success, else the failure text.
using Outcome = std::optional<std::string>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Task = std::function<Outcome(StopFlag const& stop)>;

inline constexpr char const* PANICKED = "Background thread panicked";

class Job {
public:
    Job() = default;
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;
    // Sets the stop flag and waits for the thread, so the process never exits
    // with a job still running.
    ~Job();

    // Starts `task` on a new thread. An ended thread is collected first; a
    // thread still running gives "Already running" and `task` never runs.
    Result<void> start(Task task);
    // Whether a thread is held and has not ended; an ended one is collected.
    bool running();
    // Waits for a held thread and records its outcome as the error text.
    void finish();
    // Asks the thread to end; does not wait.
    void stop() { stop_->store(true); }

    std::string const& error() const { return error_; }
    StopFlag const& stop_flag() const { return stop_; }

private:
    // Kept by the thread until its very last step, so `done` set means the
    // thread has nothing left to do but return.
    struct Slot {
        std::atomic<bool> done { false };
        Outcome outcome;
    };

    std::string error_;
    StopFlag stop_ { std::make_shared<std::atomic<bool>>(false) };
    std::optional<std::thread> thread_;
    std::shared_ptr<Slot> slot_;
};

}
