// Descriptors for a server that never blocks and starts child processes from
// other threads: each is made non-blocking and close-on-exec in one step where
// the system allows it, so no child inherits a client's connection and keeps
// it open after the server has closed it.
#pragma once

#include "base/error.h"

#include <spawn.h>
#include <utility>

namespace kluva::platform {

// The next pending connection of a non-blocking `listener`. Fails with the
// system's error, "would block" when none is pending.
Result<int> accept_connection(int listener);

// A pipe whose two ends are close-on-exec, as {read end, write end}: no child
// started meanwhile by another thread keeps a copy. The caller owns both.
Result<std::pair<int, int>> cloexec_pipe();

// The same with both ends also non-blocking; used to wake a waiting loop
// from another thread.
Result<std::pair<int, int>> wake_pipe();

// Initialises spawn attributes under which a child starts with the default
// handling of SIGPIPE, SIGINT, SIGTERM and SIGHUP and an empty signal mask, whatever
// this process ignores or blocks. The caller destroys them.
void init_child_signals(posix_spawnattr_t& attributes);

}
