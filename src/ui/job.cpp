/*
 * Runs a task on its own thread and brings the outcome back through a slot that both sides hold.
 * The thread writes the outcome before `done`, and the release store there pairs with the acquire
 * load in `running`.
 */
#include "ui/job.h"

#include <system_error>

namespace kluva::ui {

Job::~Job()
{
    stop();
    finish();
}

Result<void> Job::start(Task task)
{
    if (running())
        return fail("Already running");
    error_.clear();
    stop_->store(false);
    auto slot = std::make_shared<Slot>();
    try {
        thread_.emplace([slot, task = std::move(task), stop = stop_]() mutable {
            try {
                slot->outcome = task(stop);
            } catch (...) {
                // A fault in one background task is reported through the
                // status routes; the server itself carries on.
                slot->outcome = PANICKED;
            }
            // Destroys what the task captured before `done` is visible, so a caller that sees the
            // job ended finds those objects released.
            task = nullptr;
            slot->done.store(true, std::memory_order_release);
        });
    } catch (std::system_error const& error) {
        return fail_errno(error.code().value());
    }
    // Set only once the thread exists, so `thread_` and `slot_` are held or empty together.
    slot_ = std::move(slot);
    return {};
}

bool Job::running()
{
    if (!thread_)
        return false;
    if (!slot_->done.load(std::memory_order_acquire))
        return true;
    finish();
    return false;
}

void Job::finish()
{
    if (!thread_)
        return;
    thread_->join();
    thread_.reset();
    error_ = slot_->outcome.value_or("");
    slot_.reset();
}

}
