#include "platform/socket.h"

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kluva::platform {

#if defined(__APPLE__)
namespace {

void set_flags(int fd)
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}
#endif

Result<int> accept_connection(int listener)
{
#if defined(__APPLE__)
    // macOS has no accept4. Between accept() and fcntl() a child started by
    // another thread could inherit the connection; it would only delay the
    // client's end of stream until that child exits.
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0)
        set_flags(fd);
#else
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (fd < 0)
        return fail_errno();
    return fd;
}

Result<std::pair<int, int>> cloexec_pipe()
{
    int fds[2];
#if defined(__APPLE__)
    // macOS has no pipe2. Between pipe() and fcntl() a child started by
    // another thread could inherit these ends; it would only hold a pipe
    // open, which the deadlines and the post-exit drain already cover.
    if (::pipe(fds) != 0)
        return fail_errno();
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail_errno();
#endif
    return std::pair { fds[0], fds[1] };
}

Result<std::pair<int, int>> wake_pipe()
{
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0)
        return fail_errno();
    set_flags(fds[0]);
    set_flags(fds[1]);
#else
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail_errno();
#endif
    return std::pair { fds[0], fds[1] };
}

void init_child_signals(posix_spawnattr_t& attributes)
{
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}
