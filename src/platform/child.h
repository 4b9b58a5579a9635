// A child process that keeps running beside its parent: started with an
// argument list (never a shell), standard input on /dev/null, standard error
// shared with the parent and standard output read on a thread of its own. Two
// handlers report what happens, each on its own thread: `output` gets every
// chunk the child writes and then one empty chunk at the end of the stream;
// `exited` gets the child's end once it has been reaped.
//
// `signal` and `wait` may be called from any thread. A signal is never sent
// once the child has been reaped, so it cannot reach another process that
// happens to get the same process id later.
#pragma once

#include "base/error.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kluva::process {

struct Exit {
    // Exit status when the child exited, -1 when a signal ended it.
    int status { -1 };
    int signal { 0 };
};

class Child {
public:
    struct Handlers {
        std::function<void(std::string_view)> output;
        std::function<void(Exit)> exited;
    };

    // Starts `program` (a path) with `args` (argv[0] excluded). A start
    // failure is the system error; no handler is called then.
    static Result<std::unique_ptr<Child>> start(std::string const& program, std::vector<std::string> const& args,
        Handlers handlers);

    // Stops reading; a child still running is killed (SIGKILL) and reaped.
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const;
    // Sends `number` unless the child has already ended; false then.
    bool signal(int number);
    // Blocks until the child has been reaped.
    Exit wait();

private:
    Child(pid_t pid, int out, int stop_read, int stop_write, Handlers handlers);
    void read_loop();
    void reap_loop();

    pid_t pid_;
    int out_;
    int stop_read_;
    int stop_write_;
    Handlers handlers_;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ { false };
    Exit exit_;
    std::thread reader_;
    std::thread reaper_;
};

}
