// Lines for the terminal that never hold up the thread that has them to say.
//
// A terminal stopped with Ctrl-S, or a pipe that nobody reads, blocks every
// write to it. Lines posted here are written in order by one thread of their
// own, so a watcher or a server that reports progress keeps working, and
// keeps answering, whatever happens to its terminal.
#pragma once

#include <chrono>
#include <string>

namespace kluva::console {

// Queues `text` and a line feed for `fd` (standard output or error) and
// returns at once. While the terminal does not take what is queued, lines
// beyond a bounded backlog are dropped and a count of them is written once
// it takes lines again.
void line(int fd, std::string text);

// Waits until everything queued so far has been written, or `limit` has
// passed (a stuck terminal must not keep a finished command from ending).
// Returns whether everything went out.
bool flush(std::chrono::milliseconds limit);

}
