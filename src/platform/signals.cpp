/*
 * Turns the three stop signals into ordinary control flow. `install` blocks them and starts a
 * detached thread that loops in sigwait; that thread either sets the flag read by `requested` or
 * goes on to `end_now`, which does not return. The atomic flag is the state it shares with other
 * threads.
 */
#include "platform/signals.h"

#include "base/paths.h"

#include <atomic>
#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace kluva::signals {

namespace {

std::atomic<bool> REQUESTED { false };

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void end_now(int received)
{
    // Stage creation is closed before the removal, so a thread still working
    // cannot make a new stage behind it.
    end_staging();
    // raise targets this thread, where the signal is still blocked, so the default action is
    // restored and the mask lifted first. _exit is reached only if raise comes back.
    sigset_t set = stop_signals();
    ::signal(received, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(received);
    ::_exit(128 + received);
}

}

Result<void> install(Stop how)
{
    sigset_t set = stop_signals();
    if (int code = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0)
        return fail_errno(code);
    try {
        std::thread([set, how] {
            for (;;) {
                int received = 0;
                if (::sigwait(&set, &received) != 0)
                    continue;
                // exchange returns the old value: false for the first signal, which only sets the
                // flag, and true for the second, which falls through.
                if (how == Stop::Graceful && !REQUESTED.exchange(true))
                    continue;
                REQUESTED.store(true);
                end_now(received);
            }
        }).detach();
    } catch (std::system_error const& error) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return fail_errno(error.code().value());
    }
    return {};
}

bool requested() { return REQUESTED.load(); }

}
