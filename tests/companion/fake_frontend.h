// A front end without a toolkit: the test's own thread is the main thread and
// runs posted tasks when it pumps; everything the companion asks for is
// recorded.
#pragma once

#include "companion/companion.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kluva::testing {

class FakeFrontend : public companion::Frontend {
public:
    using Clock = std::chrono::steady_clock;
    using Item = companion::Item;

    FakeFrontend();

    void set_title(Item item, std::string const& title) override;
    void set_enabled(Item item, bool enabled) override;
    void alert(std::string const& text) override;
    bool open(std::string const& target) override;
    void post(std::function<void()> task) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    void terminate() override;

    // Runs posted tasks (and delayed ones once due, unless held) on the
    // calling thread until `done` holds; false after `limit`.
    bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs whatever is posted during `span`.
    void pump_for(std::chrono::milliseconds span);

    // Held delayed tasks stay queued until `fire_delayed`.
    bool hold_delayed { false };
    void fire_delayed();

    std::map<Item, std::string> titles;
    std::map<Item, bool> enabled;
    std::vector<std::string> alerts;
    std::vector<std::string> opened;
    // Every title and enabled state in the order the companion set them,
    // e.g. "Start=0", "State=Watched folder running".
    std::vector<std::string> events;
    std::vector<Clock::time_point> state_times;
    std::vector<std::chrono::milliseconds> delays;
    // When each delayed task ran.
    std::vector<Clock::time_point> delayed_runs;
    int terminations { 0 };

private:
    struct Task {
        Clock::time_point due;
        std::function<void()> run;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::deque<Task> delayed_;
};

}
