// One updating line on standard error for commands that work through many
// items (a batch `convert`, `index`, `watch --once`): "[3/200] Groove.mp3 ·
// 0:12 · about 0:48 left". It is drawn only when standard error is a
// terminal, so pipes and logs get exactly the command's usual output, and it
// is cleared before anything else is written and when the work ends.
//
// A ticker thread redraws the line once a second so the elapsed time moves
// during a long item. Every other write to the terminal while the line is up
// goes through `write_out`/`write_err`, which clear the line, write, and draw
// it again, so output never lands in the middle of it.
#pragma once

#include "base/error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kluva {

// Whether text written to `fd` may carry colour: a terminal, TERM other than
// "dumb", and NO_COLOR unset or empty (https://no-color.org).
bool colour_allowed(int fd);

// "12 prepared, 1 failed"; the failed part only when something failed.
std::string batch_summary(std::size_t prepared, std::size_t failed);

class Progress {
public:
    enum class Show { Auto, Never };

    // `total` items; with Show::Never (e.g. --json) or when standard error is
    // not a terminal, nothing is ever drawn.
    explicit Progress(std::size_t total, Show show = Show::Auto);
    ~Progress();
    Progress(Progress const&) = delete;
    Progress& operator=(Progress const&) = delete;

    bool visible() const { return visible_; }

    // Item `index` (counted from 0) named `name` begins.
    void item(std::size_t index, std::string_view name);
    // The total grows (a watched folder finds more files while it works).
    void set_total(std::size_t total);

    // Writes to standard output or standard error without tearing the line;
    // standard output's write error (a closed reader) is the caller's.
    Result<void> write_out(std::string_view text);
    void write_err(std::string_view text);

    // Takes the line away for good; the destructor does it too.
    void finish();

    // The line for these figures, cut to `width` columns; exposed for tests.
    static std::string line(std::size_t index, std::size_t total, std::string_view name,
                            std::chrono::seconds elapsed, std::chrono::seconds const* left,
                            std::size_t width, bool colour);

private:
    void draw_locked();
    void clear_locked();
    void tick();

    bool visible_ = false;
    bool colour_ = false;
    bool drawn_ = false;
    bool stopping_ = false;
    std::size_t total_ = 0;
    std::size_t index_ = 0;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point item_start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
};

}
