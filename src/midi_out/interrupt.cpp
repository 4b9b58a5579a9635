#include "midi_out/midi_out.h"

#include <csignal>

namespace kluva::midi_out {

std::atomic<bool> INTERRUPTED { false };

namespace {

extern "C" void interrupt(int)
{
    // A lock-free atomic store is one of the few things a handler may do.
    INTERRUPTED.store(true);
}

}

Result<void> install_interrupt()
{
    bool failed = std::signal(SIGINT, interrupt) == SIG_ERR;
    failed = std::signal(SIGTERM, interrupt) == SIG_ERR || failed;
    if (failed)
        return fail_errno();
    return {};
}

}
