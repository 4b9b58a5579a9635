#include "platform/child.h"

#include "platform/socket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kluva::process {

namespace {

Result<void> cloexec_pipe(int fds[2])
{
    auto [read_end, write_end] = TRY(platform::cloexec_pipe());
    fds[0] = read_end;
    fds[1] = write_end;
    return {};
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}

Result<std::unique_ptr<Child>> Child::start(std::string const& program, std::vector<std::string> const& args,
    Handlers handlers)
{
    int out[2];
    TRY(cloexec_pipe(out));
    int stop[2];
    if (auto made = cloexec_pipe(stop); !made) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(made.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    posix_spawnattr_t attributes;
    platform::init_child_signals(attributes);

    std::vector<std::string> storage { program };
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        ::close(stop[0]);
        ::close(stop[1]);
        return fail_errno(error);
    }
    std::unique_ptr<Child> child(new Child(pid, out[0], stop[0], stop[1], std::move(handlers)));
    child->reader_ = std::thread([raw = child.get()] { raw->read_loop(); });
    child->reaper_ = std::thread([raw = child.get()] { raw->reap_loop(); });
    return child;
}

Child::Child(pid_t pid, int out, int stop_read, int stop_write, Handlers handlers)
    : pid_(pid), out_(out), stop_read_(stop_read), stop_write_(stop_write), handlers_(std::move(handlers))
{
}

Child::~Child()
{
    signal(SIGKILL);
    if (reaper_.joinable())
        reaper_.join();
    // The child is gone, but something it started may still hold its output
    // open; the reader is told to stop rather than waited out.
    char wake = 0;
    while (::write(stop_write_, &wake, 1) < 0 && errno == EINTR) {
    }
    if (reader_.joinable())
        reader_.join();
    close_fd(out_);
    close_fd(stop_read_);
    close_fd(stop_write_);
}

bool Child::running() const
{
    std::lock_guard guard(mutex_);
    return !ended_;
}

bool Child::signal(int number)
{
    // Until the reaper has collected the child under this lock, its process
    // id still names it (as a zombie at worst), never another process.
    std::lock_guard guard(mutex_);
    if (ended_)
        return false;
    return ::kill(pid_, number) == 0;
}

Exit Child::wait()
{
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return ended_; });
    return exit_;
}

void Child::read_loop()
{
    char buffer[4096];
    // Returns false once the stream has ended (or failed).
    auto read_once = [&] {
        ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return errno == EINTR || errno == EAGAIN;
        if (got <= 0) {
            if (handlers_.output)
                handlers_.output({});
            return false;
        }
        if (handlers_.output)
            handlers_.output(std::string_view(buffer, static_cast<std::size_t>(got)));
        return true;
    };
    for (;;) {
        pollfd fds[2] = { { out_, POLLIN, 0 }, { stop_read_, POLLIN, 0 } };
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (fds[1].revents) {
            // Told to stop: hand over what the child wrote before it ended,
            // and its end when nothing else holds the stream open, but never
            // wait for more.
            ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
            for (int chunk = 0; chunk < 64; ++chunk) {
                errno = 0;
                if (!read_once() || errno == EAGAIN)
                    return;
            }
            return;
        }
        if (fds[0].revents && !read_once())
            return;
    }
}

void Child::reap_loop()
{
    // Wait for the end without collecting the child, so that `signal` can
    // still rely on the process id until the collection below, under the lock.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    Exit exit;
    {
        std::lock_guard guard(mutex_);
        int status = 0;
        pid_t reaped;
        do
            reaped = ::waitpid(pid_, &status, 0);
        while (reaped < 0 && errno == EINTR);
        if (reaped == pid_ && WIFEXITED(status)) {
            exit.status = WEXITSTATUS(status);
        } else if (reaped == pid_ && WIFSIGNALED(status)) {
            exit.signal = WTERMSIG(status);
        }
        exit_ = exit;
        ended_ = true;
    }
    ended_cv_.notify_all();
    if (handlers_.exited)
        handlers_.exited(exit);
}

}
