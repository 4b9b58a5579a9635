// How every command stops on SIGINT, SIGTERM and SIGHUP (the terminal's
// Ctrl-C, a service manager or the companion quitting, a closed terminal).
//
// The three signals are blocked in every thread and taken by one thread that
// waits for them, so nothing is done inside a signal handler and no system
// call of the command is cut short. Children are started with the default
// handling (platform/socket.h), so the signals reach tools as usual.
#pragma once

#include "base/error.h"

namespace kluva::signals {

enum class Stop {
    // The first signal asks the command to wind down on its own (`requested`
    // turns true): the server answers what it is handling, the watcher ends
    // after its item, playback silences its notes. A second signal ends the
    // process at once, as with Immediate.
    Graceful,
    // The first signal ends the process at once: no stage is created any
    // more, this process's stages are removed, and the signal then ends the
    // process with its usual status.
    Immediate,
};

// Call once per process, before any other thread is made: threads made later
// inherit the blocked signals.
Result<void> install(Stop how);

// Whether a stop has been asked for. Never turns false again.
bool requested();

}
