#include "platform/process.h"

#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace kluva::process {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ { -1 };
};

Result<std::pair<Fd, Fd>> make_pipe()
{
    auto [read_end, write_end] = TRY(platform::cloexec_pipe());
    return std::pair { Fd(read_end), Fd(write_end) };
}

// A started child that has not been reaped yet. Dropping it kills and reaps
// the child so no early return can leave a process behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap_blocking();
        }
    }

    // Non-blocking check; true once the child has ended (status recorded).
    bool poll_exit()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(pid_, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            record(r == pid_ ? status : 0);
            return true;
        }
        return false;
    }

    void kill_and_reap()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        reap_blocking();
    }

    int status() const { return status_; }
    int signal() const { return signal_; }

private:
    void reap_blocking()
    {
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(pid_, &status, 0);
        while (r < 0 && errno == EINTR);
        record(r == pid_ ? status : 0);
    }

    void record(int status)
    {
        if (WIFEXITED(status)) {
            status_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            status_ = -1;
            signal_ = WTERMSIG(status);
        }
        pid_ = -1;
    }

    pid_t pid_;
    int status_ { -1 };
    int signal_ { 0 };
};

// A descriptor that becomes readable when the child ends (Linux pidfd), so
// the wait below wakes at the exit itself instead of at the next check.
// The child is ours and not yet reaped, so its pid cannot name another
// process meanwhile. Invalid where the system has no such descriptor.
Fd exit_descriptor([[maybe_unused]] pid_t pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Opened with close-on-exec set, so no other child inherits it.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        return Fd(static_cast<int>(fd));
#endif
    return Fd();
}

std::vector<std::string> build_environment(Options const& options)
{
    std::vector<std::string> entries;
    // The user's AI key may sit in our environment for `ai configure`; no
    // child (decoders, curl, AI tools, openers) has any use for it, and an
    // inherited copy would be readable in the child's /proc environ.
    constexpr std::string_view secret = "KLUVA_AI_API_KEY=";
    for (char** e = environ; e && *e; ++e) {
        if (!std::string_view(*e).starts_with(secret))
            entries.emplace_back(*e);
    }
    for (auto const& [name, value] : options.env) {
        std::erase_if(entries, [&](std::string const& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (value)
            entries.push_back(name + "=" + *value);
    }
    return entries;
}

void ignore_sigpipe_once()
{
    // Writing to a child that stopped reading must fail with EPIPE rather than
    // end this process, even when the program forgot to ignore SIGPIPE.
    static bool const done = [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// A null-terminated array of pointers into `strings`, for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& entry : strings)
        pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Both ends of each pipe to the child; ends stay invalid for a stream that is
// not piped.
struct Pipes {
    Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
};

Result<Pipes> open_pipes(Options const& options)
{
    Pipes pipes;
    if (options.input == Input::Buffer)
        std::tie(pipes.stdin_read, pipes.stdin_write) = TRY(make_pipe());
    if (options.out == Output::Capture)
        std::tie(pipes.out_read, pipes.out_write) = TRY(make_pipe());
    if (options.err == Output::Capture)
        std::tie(pipes.err_read, pipes.err_write) = TRY(make_pipe());
    return pipes;
}

// Starts the program with its standard streams wired as `options` asks (the
// child's ends of `pipes` where they are piped). A bare name is looked up in
// PATH.
Result<pid_t> spawn(std::string const& program, std::vector<std::string> const& args, Options const& options, Pipes const& pipes)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } actions_guard { &actions };

    switch (options.input) {
    case Input::Closed: posix_spawn_file_actions_addclose(&actions, 0); break;
    case Input::Null: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
    case Input::Buffer: posix_spawn_file_actions_adddup2(&actions, pipes.stdin_read.get(), 0); break;
    case Input::Inherit: break;
    }
    auto wire_output = [&](Output mode, Fd const& write_end, int target) {
        if (mode == Output::Capture)
            posix_spawn_file_actions_adddup2(&actions, write_end.get(), target);
        else if (mode == Output::Null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    };
    wire_output(options.out, pipes.out_write, 1);
    wire_output(options.err, pipes.err_write, 2);

    posix_spawnattr_t attributes;
    platform::init_child_signals(attributes);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { posix_spawnattr_destroy(a); }
    } attr_guard { &attributes };

    std::vector<std::string> environment = build_environment(options);
    std::vector<char*> envp = c_strings(environment);
    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv = c_strings(argv_storage);

    pid_t pid = 0;
    int spawn_error = program.find('/') == std::string::npos
        ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
        : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (spawn_error != 0)
        return fail_errno(spawn_error);
    return pid;
}

// The parent's side of a started child's standard streams: the input still
// to be written and the captured outputs still to be read, all non-blocking.
class Streams {
public:
    Streams(Pipes& pipes, Options const& options, Outcome& outcome)
        : input_(std::move(pipes.stdin_write))
        , out_(std::move(pipes.out_read))
        , err_(std::move(pipes.err_read))
        , pending_input_(options.stdin_data)
        , options_(options)
        , outcome_(outcome)
    {
        if (input_.get() >= 0) {
            ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
            if (pending_input_.empty())
                input_.reset();
        }
        for (Fd* fd : { &out_, &err_ })
            if (fd->get() >= 0)
                ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        if (options.out_limit == 0)
            out_.reset();
        if (options.err_limit == 0)
            err_.reset();
    }

    bool outputs_open() const { return out_.get() >= 0 || err_.get() >= 0; }

    // Nobody will read the rest of the input once the child has ended.
    void close_input() { input_.reset(); }

    // Waits up to one poll interval for a stream, or for `exit_fd` when given,
    // and serves what is ready. False when there is nothing to wait for.
    Result<bool> serve(Fd* exit_fd)
    {
        pollfd fds[4];
        nfds_t count = 0;
        Fd* owners[4];
        auto watch = [&](Fd& fd, short events) {
            if (fd.get() >= 0) {
                fds[count] = { fd.get(), events, 0 };
                owners[count++] = &fd;
            }
        };
        watch(out_, POLLIN);
        watch(err_, POLLIN);
        watch(input_, POLLOUT);
        if (exit_fd)
            watch(*exit_fd, POLLIN);
        if (count == 0)
            return false;
        int ready = ::poll(fds, count, static_cast<int>(options_.poll_interval.count()));
        if (ready < 0 && errno != EINTR)
            return fail_errno();
        if (ready <= 0)
            return true;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            Fd& fd = *owners[i];
            if (&fd == exit_fd) {
                // The child ended: the next turn reaps it.
            } else if (&fd == &out_) {
                drain(out_, outcome_.out, options_.out_limit);
            } else if (&fd == &err_) {
                drain(err_, outcome_.err, options_.err_limit);
            } else {
                feed_input();
            }
        }
        return true;
    }

private:
    void feed_input()
    {
        ssize_t written = ::write(input_.get(), pending_input_.data(), pending_input_.size());
        if (written > 0)
            pending_input_.remove_prefix(static_cast<std::size_t>(written));
        // A child that exits without reading its input is not an error of
        // ours: the rest of the input is dropped.
        if ((written < 0 && errno != EAGAIN && errno != EINTR) || pending_input_.empty())
            input_.reset();
    }

    // Reads what the stream has now, up to its cap; the stream is closed at
    // its end or once the cap is reached.
    void drain(Fd& fd, std::string& into, std::size_t limit)
    {
        for (;;) {
            std::size_t room = limit - into.size();
            ssize_t got = ::read(fd.get(), buffer_, std::min(room, sizeof buffer_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            if (got <= 0) {
                fd.reset();
                return;
            }
            into.append(buffer_, static_cast<std::size_t>(got));
            if (into.size() >= limit) {
                fd.reset();
                return;
            }
            if (static_cast<std::size_t>(got) < sizeof buffer_)
                return;
        }
    }

    Fd input_, out_, err_;
    std::string_view pending_input_;
    Options const& options_;
    Outcome& outcome_;
    char buffer_[65536];
};

// Serves the streams until the child has ended and its outputs are drained,
// or until the deadline, when the child is killed and reaped. True when the
// child was seen to end, false after a timeout.
Result<bool> wait_with_deadline(Child& child, Fd& exit_fd, Streams& streams, Options const& options, Outcome& outcome)
{
    auto const start = Clock::now();
    // Without an exit descriptor, the pause between checks for the end of a
    // child whose streams are closed starts short and doubles up to the poll
    // interval: a child usually ends right after closing its output.
    auto nap = std::chrono::milliseconds(1);
    bool exited = false;
    std::optional<Clock::time_point> exited_at;
    for (;;) {
        if (!exited && child.poll_exit()) {
            exited = true;
            exited_at = Clock::now();
            streams.close_input();
        }
        if (exited && !streams.outputs_open())
            return true;
        // Output still held open by a descendant of the child must not keep
        // the caller waiting for ever once the child itself has ended.
        if (exited && Clock::now() - *exited_at > std::chrono::milliseconds(200))
            return true;
        if (options.deadline && !exited && Clock::now() - start >= *options.deadline) {
            child.kill_and_reap();
            outcome.timed_out = true;
            return false;
        }
        if (!TRY(streams.serve(exited ? nullptr : &exit_fd))) {
            nap = std::min(nap, options.poll_interval);
            ::usleep(static_cast<useconds_t>(nap.count()) * 1000);
            nap *= 2;
        }
    }
}

// How the child ended goes into the outcome; a timed-out child keeps the
// outcome's status -1.
void reap(Child& child, bool exited, Outcome& outcome)
{
    if (outcome.timed_out)
        return;
    if (!exited)
        child.poll_exit();
    outcome.status = child.status();
    outcome.signal = child.signal();
}

}

Result<Outcome> run(std::string const& program, std::vector<std::string> const& args, Options const& options)
{
    ignore_sigpipe_once();
    Pipes pipes = TRY(open_pipes(options));
    pid_t pid = TRY(spawn(program, args, options, pipes));
    Child child(pid);
    Fd exit_fd = exit_descriptor(pid);
    // The child holds its own ends now.
    pipes.stdin_read.reset();
    pipes.out_write.reset();
    pipes.err_write.reset();

    Outcome outcome;
    Streams streams(pipes, options, outcome);
    bool exited = TRY(wait_with_deadline(child, exit_fd, streams, options, outcome));
    reap(child, exited, outcome);
    return outcome;
}

}
