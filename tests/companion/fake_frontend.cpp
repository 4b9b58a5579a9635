/*
 * Keeps a log of the titles, enabled states, alerts, opened targets and quits asked of it, and
 * stands in for a main loop. post and post_after put tasks on two queues under a mutex; pump_until
 * takes them off one at a time and runs them on the caller's thread, posted tasks before due
 * delayed ones. With hold_delayed set, delayed tasks wait for fire_delayed, which ignores their
 * due times.
 */
#include "fake_frontend.h"

namespace kluva::testing {

namespace {

char const* name(companion::Item item)
{
    switch (item) {
    case companion::Item::OpenUI: return "OpenUI";
    case companion::Item::State: return "State";
    case companion::Item::Start: return "Start";
    case companion::Item::Stop: return "Stop";
    case companion::Item::OpenInbox: return "OpenInbox";
    case companion::Item::OpenOutput: return "OpenOutput";
    case companion::Item::Quit: return "Quit";
    case companion::Item::Separator: return "Separator";
    }
    return "?";
}

}

FakeFrontend::FakeFrontend()
{
    for (auto const& entry : companion::MENU) {
        if (entry.item == Item::Separator)
            continue;
        // Written to the maps directly, so events starts empty and holds just what was set later.
        titles[entry.item] = std::string(entry.title);
        enabled[entry.item] = entry.enabled;
    }
}

void FakeFrontend::set_title(Item item, std::string const& title)
{
    titles[item] = title;
    events.push_back(std::string(name(item)) + "=" + title);
    if (item == Item::State)
        state_times.push_back(Clock::now());
}

void FakeFrontend::set_enabled(Item item, bool on)
{
    enabled[item] = on;
    events.push_back(std::string(name(item)) + "=" + (on ? "1" : "0"));
}

void FakeFrontend::alert(std::string const& text)
{
    alerts.push_back(text);
    events.push_back("alert=" + text);
}

bool FakeFrontend::open(std::string const& target)
{
    opened.push_back(target);
    return companion::open_with_desktop(target);
}

void FakeFrontend::post(std::function<void()> task)
{
    std::lock_guard guard(mutex_);
    tasks_.push_back({ Clock::now(), std::move(task) });
    cv_.notify_all();
}

void FakeFrontend::post_after(std::chrono::milliseconds delay, std::function<void()> task)
{
    std::lock_guard guard(mutex_);
    delays.push_back(delay);
    delayed_.push_back({ Clock::now() + delay, std::move(task) });
    cv_.notify_all();
}

void FakeFrontend::terminate()
{
    ++terminations;
}

void FakeFrontend::fire_delayed()
{
    std::deque<Task> due;
    {
        std::lock_guard guard(mutex_);
        // Taken out in one swap and run after the lock is released, so a task may post again; what
        // it delays waits for the next call.
        due.swap(delayed_);
    }
    for (auto& task : due) {
        delayed_runs.push_back(Clock::now());
        task.run();
    }
}

bool FakeFrontend::pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto const end = Clock::now() + limit;
    for (;;) {
        // Tested before the clock, so a condition that already holds succeeds even with a limit of
        // zero.
        if (done())
            return true;
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            auto now = Clock::now();
            if (now >= end)
                return false;
            if (!tasks_.empty()) {
                next = std::move(tasks_.front().run);
                tasks_.pop_front();
            } else if (!hold_delayed && !delayed_.empty() && delayed_.front().due <= now) {
                next = std::move(delayed_.front().run);
                delayed_.pop_front();
                delayed_runs.push_back(now);
            } else {
                auto wake = end;
                if (!hold_delayed && !delayed_.empty())
                    wake = std::min(wake, delayed_.front().due);
                // At most 50 ms at a time: done may depend on something that posts nothing here,
                // and no wake-up would come for it.
                cv_.wait_until(lock, std::min(wake, now + std::chrono::milliseconds(50)));
                continue;
            }
        }
        next();
    }
}

void FakeFrontend::pump_for(std::chrono::milliseconds span)
{
    pump_until([] { return false; }, span);
}

}
