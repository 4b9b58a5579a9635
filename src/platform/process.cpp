#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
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
    int fds[2];
#if defined(__APPLE__)
    // macOS has no pipe2. Between pipe() and fcntl() a child started by
    // another thread could inherit these ends; it would only hold a pipe
    // open, which the deadline and the post-exit drain limit already cover.
    if (::pipe(fds) != 0)
        return fail_errno();
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail_errno();
#endif
    return std::pair { Fd(fds[0]), Fd(fds[1]) };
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

}

Result<Outcome> run(std::string const& program, std::vector<std::string> const& args, Options const& options)
{
    ignore_sigpipe_once();

    Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
    if (options.input == Input::Buffer)
        std::tie(stdin_read, stdin_write) = TRY(make_pipe());
    if (options.out == Output::Capture)
        std::tie(out_read, out_write) = TRY(make_pipe());
    if (options.err == Output::Capture)
        std::tie(err_read, err_write) = TRY(make_pipe());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } actions_guard { &actions };

    switch (options.input) {
    case Input::Closed: posix_spawn_file_actions_addclose(&actions, 0); break;
    case Input::Null: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
    case Input::Buffer: posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), 0); break;
    case Input::Inherit: break;
    }
    auto wire_output = [&](Output mode, Fd const& write_end, int target) {
        if (mode == Output::Capture)
            posix_spawn_file_actions_adddup2(&actions, write_end.get(), target);
        else if (mode == Output::Null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    };
    wire_output(options.out, out_write, 1);
    wire_output(options.err, err_write, 2);

    // The child starts with default signal handling and an empty mask, whatever
    // this process ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { posix_spawnattr_destroy(a); }
    } attr_guard { &attributes };
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> environment = build_environment(options);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error = program.find('/') == std::string::npos
        ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
        : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (spawn_error != 0)
        return fail_errno(spawn_error);
    Child child(pid);
    Fd exit_fd = exit_descriptor(pid);

    stdin_read.reset();
    out_write.reset();
    err_write.reset();

    Outcome outcome;
    std::string_view pending_input = options.stdin_data;
    if (stdin_write.get() >= 0) {
        ::fcntl(stdin_write.get(), F_SETFL, ::fcntl(stdin_write.get(), F_GETFL) | O_NONBLOCK);
        if (pending_input.empty())
            stdin_write.reset();
    }

    auto const start = Clock::now();
    // Without an exit descriptor, the pause between checks for the end of a
    // child whose streams are closed starts short and doubles up to the poll
    // interval: a child usually ends right after closing its output.
    auto nap = std::chrono::milliseconds(1);
    bool exited = false;
    std::optional<Clock::time_point> exited_at;
    char buffer[65536];

    auto read_stream = [&](Fd& fd, std::string& into, std::size_t limit) {
        for (;;) {
            std::size_t room = limit - into.size();
            ssize_t got = ::read(fd.get(), buffer, std::min(room, sizeof buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            if (got <= 0) {
                fd.reset();
                return;
            }
            into.append(buffer, static_cast<std::size_t>(got));
            if (into.size() >= limit) {
                fd.reset();
                return;
            }
            if (static_cast<std::size_t>(got) < sizeof buffer)
                return;
        }
    };
    for (Fd* fd : { &out_read, &err_read })
        if (fd->get() >= 0)
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    if (options.out_limit == 0)
        out_read.reset();
    if (options.err_limit == 0)
        err_read.reset();

    for (;;) {
        if (!exited && child.poll_exit()) {
            exited = true;
            exited_at = Clock::now();
            // Nobody will read the rest of the input now.
            stdin_write.reset();
        }
        bool streams_open = out_read.get() >= 0 || err_read.get() >= 0;
        if (exited && !streams_open)
            break;
        // Output still held open by a descendant of the child must not keep
        // the caller waiting for ever once the child itself has ended.
        if (exited && Clock::now() - *exited_at > std::chrono::milliseconds(200))
            break;
        if (options.deadline && !exited && Clock::now() - start >= *options.deadline) {
            child.kill_and_reap();
            outcome.timed_out = true;
            break;
        }

        pollfd fds[4];
        nfds_t count = 0;
        Fd* owners[4];
        auto watch = [&](Fd& fd, short events) {
            if (fd.get() >= 0) {
                fds[count] = { fd.get(), events, 0 };
                owners[count++] = &fd;
            }
        };
        watch(out_read, POLLIN);
        watch(err_read, POLLIN);
        watch(stdin_write, POLLOUT);
        if (!exited)
            watch(exit_fd, POLLIN);
        int wait_ms = static_cast<int>(options.poll_interval.count());
        if (count == 0) {
            nap = std::min(nap, options.poll_interval);
            ::usleep(static_cast<useconds_t>(nap.count()) * 1000);
            nap *= 2;
            continue;
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR)
            return fail_errno();
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            Fd& fd = *owners[i];
            if (&fd == &exit_fd) {
                // The child ended: the next turn reaps it.
            } else if (&fd == &out_read) {
                read_stream(out_read, outcome.out, options.out_limit);
            } else if (&fd == &err_read) {
                read_stream(err_read, outcome.err, options.err_limit);
            } else {
                ssize_t written = ::write(stdin_write.get(), pending_input.data(), pending_input.size());
                if (written > 0)
                    pending_input.remove_prefix(static_cast<std::size_t>(written));
                // A child that exits without reading its input is not an
                // error of ours: the rest of the input is dropped.
                if ((written < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty())
                    stdin_write.reset();
            }
        }
    }

    if (!outcome.timed_out) {
        if (!exited)
            child.poll_exit();
        outcome.status = child.status();
        outcome.signal = child.signal();
    }
    return outcome;
}

}
