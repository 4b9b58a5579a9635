#include "base/paths.h"
#include "midi_out/midi_out.h"
#include "platform/handoff.h"
#include "ui/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kluva::ui {

namespace {

// How long the accept loop waits for a connection before it looks at the
// interrupt flag again.
constexpr int ACCEPT_WAIT_MS = 40;
constexpr int READ_TIMEOUT_S = 8;
constexpr int WRITE_TIMEOUT_S = 30;
constexpr std::size_t SMALL_BODY = 16 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class SocketStream final : public Stream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override
    {
        for (;;) {
            ssize_t got = ::recv(fd_, buffer, size, 0);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            // A signal only ends the read when it asks the server to stop.
            if (errno == EINTR && !midi_out::INTERRUPTED.load())
                continue;
            return fail_errno();
        }
    }

private:
    int fd_;
};

Result<void> set_blocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return fail_errno();
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(fd, F_SETFL, flags) < 0)
        return fail_errno();
    return {};
}

Result<void> set_timeout(int fd, int option, int seconds)
{
    timeval limit { seconds, 0 };
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
        return fail_errno();
    return {};
}

void write_response(int fd, Response const& response)
{
    std::uint64_t length = 0;
    if (auto const* bytes = std::get_if<Bytes>(&response.body)) {
        length = bytes->data.size();
    } else if (auto const* fixed = std::get_if<Static>(&response.body)) {
        length = fixed->data.size();
    } else {
        struct stat info {};
        if (::fstat(std::get<File>(response.body).fd(), &info) != 0)
            return;
        length = static_cast<std::uint64_t>(info.st_size);
    }
    // Write errors only lose this one answer; the client has gone or stalled.
    std::string out = head(response, length);
    std::string_view body;
    if (auto const* bytes = std::get_if<Bytes>(&response.body))
        body = bytes->data;
    else if (auto const* fixed = std::get_if<Static>(&response.body))
        body = fixed->data;
    // A small body leaves in the same segment as the head, so no delayed
    // acknowledgement can hold it back.
    if (body.size() <= SMALL_BODY) {
        out += body;
        body = {};
    }
    if (!write_all(fd, out))
        return;
    if (!body.empty()) {
        (void)write_all(fd, body);
    } else if (auto const* file = std::get_if<File>(&response.body)) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            ssize_t got = ::read(file->fd(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || !write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
                break;
        }
    }
}

// After refusing a request whose bytes were not all read, the rest is read and
// dropped for a short while: closing a socket with unread input makes the
// system reset the connection, and the client could lose the answer. Both the
// time and the bytes spent on this are bounded, so no client can hold the
// server here.
void drain(int fd)
{
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16 * 1024];
    std::size_t dropped = 0;
    while (dropped < 4 * 1024 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 250))) <= 0)
            return;
        ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got <= 0)
            return;
        dropped += static_cast<std::size_t>(got);
    }
}

// `out` joined to the current folder when relative, without resolving links
// or asking whether it exists: "." components are dropped, ".." and a trailing
// slash are kept, so "--out ." names the current folder itself.
Result<fs::path> absolute_form(fs::path const& out)
{
    if (out.empty())
        return fail("cannot make an empty path absolute");
    fs::path result = out.root_path();
    if (!out.is_absolute()) {
        std::error_code error;
        result = fs::current_path(error);
        if (error)
            return fail_errno(error.value());
    }
    for (auto const& part : out.relative_path()) {
        if (part != ".")
            result /= part;
    }
    return result;
}

void serve_connection(Server& server, int fd)
{
    SocketStream stream(fd);
    auto request = read_request(stream);
    if (!request) {
        write_response(fd, Response::error(request.error()));
        drain(fd);
        return;
    }
    auto response = handle(server, *request);
    if (response)
        write_response(fd, *response);
    else
        write_response(fd, Response::error(response.error()));
}

Result<void> accept_loop(Server& server, int listener)
{
    while (!midi_out::INTERRUPTED.load()) {
        // Waiting for readiness rather than sleeping lets a waiting client in
        // at once while the interrupt flag is still seen within 40 ms.
        pollfd wait { listener, POLLIN, 0 };
        int ready = ::poll(&wait, 1, ACCEPT_WAIT_MS);
        if (ready < 0 && errno != EINTR)
            return fail_errno();
        if (ready <= 0)
            continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            // A client that gave up between readiness and accept is not a
            // reason to stop serving everyone else.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail_errno();
        }
        Descriptor stream(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        auto setup = set_blocking(fd, true);
        if (setup)
            setup = set_timeout(fd, SO_RCVTIMEO, READ_TIMEOUT_S);
        if (setup)
            setup = set_timeout(fd, SO_SNDTIMEO, WRITE_TIMEOUT_S);
        if (!setup)
            return setup;
        // Each answer is complete once written; there is nothing to coalesce.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_connection(server, fd);
    }
    return {};
}

}

Result<void> serve(std::uint16_t port, fs::path const& out, bool open)
{
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener.get() < 0)
        return fail_errno();
    ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
    int reuse = 1;
    // Lets a restarted server take its port back while old connections linger
    // in TIME_WAIT; a port another process listens on still fails to bind.
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_errno();
    if (::listen(listener.get(), 128) != 0)
        return fail_errno();

    sockaddr_in bound {};
    socklen_t size = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return fail_errno();
    std::string host = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    std::string base = "http://" + host + "/";

    if (open) {
        // Started without waiting; a browser that cannot be opened only means
        // the user opens the address by hand.
        std::thread([base] { (void)platform::handoff::open({ base }); }).detach();
    }

    fs::path state = TRY(state_dir());
    fs::path output = TRY(absolute_form(out));
    auto server = TRY(Server::create(std::move(state), std::move(output), host));
    TRY(midi_out::install_interrupt());
    TRY(set_blocking(listener.get(), false));

    (void)write_all(STDOUT_FILENO, "Kluva  " + base + "\nOutput  " + out.string() + "\n");

    auto served = accept_loop(*server, listener.get());
    // Dropping the server stops both jobs and waits for their threads.
    server.reset();
    return served;
}

Result<void> ui_command(cli::Args const& args)
{
    fs::path out = TRY(output_dir());
    std::uint16_t port = DEFAULT_PORT;
    bool open = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out") {
            if (++i == args.size())
                return fail("Missing directory");
            out = args[i];
        } else if (args[i] == "--port") {
            if (++i == args.size())
                return fail("Missing port");
            port = TRY(cli::whole<std::uint16_t>(args[i]));
        } else if (args[i] == "--open") {
            open = true;
        } else {
            return fail("Unknown option " + args[i]);
        }
    }
    return serve(port, out, open);
}

}
