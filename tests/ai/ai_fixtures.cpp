/*
 * Supplies the outside world the AI tests talk to: a loopback HTTP server, a throwaway D-Bus
 * session with its own keyring, and file helpers. The server binds its port in the constructor,
 * then runs on its own thread until the destructor sets a flag and joins; requests cross to the
 * test thread through a list guarded by a mutex. The keyring session starts a shell under
 * `dbus-run-session`, reads the bus address from its output and keeps it alive through an open
 * pipe. That address is handed to child tools through `env()`. A global test environment also cuts
 * the test process itself off from any real session bus.
 */
#include "ai_fixtures.h"

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kluva::testing {

FakeService::FakeService(std::string reply_body, std::string secret)
    : reply_body_(std::move(reply_body))
    , secret_(std::move(secret))
{
    // Non-blocking, as the platform's accept wants it; made before any thread
    // of this service exists.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so services in parallel runs don't collide;
    // `getsockname` reads the chosen number back.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and port are set, because `serve` uses the listener straight
    // away.
    thread_ = std::thread([this] { serve(); });
}

FakeService::~FakeService()
{
    // The order matters: `serve` still polls the listener until it sees the flag, so the
    // descriptor may be closed only after the join. An idle loop notices within the 50 ms poll
    // timeout; a request in progress is finished first.
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<FakeService::Received> FakeService::received()
{
    // The list is copied under the lock, so the caller can inspect it while later requests are
    // being appended.
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeService::serve()
{
    while (!stop_) {
        pollfd fd { listener_, POLLIN, 0 };
        // A timeout returns 0 and goes round again, which is what gets `stop_` tested when no
        // client connects.
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        auto accepted = platform::accept_connection(listener_);
        if (!accepted)
            continue;
        // Served with plain blocking sends: the replies are small.
        int connection = *accepted;
        ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
        handle(connection);
        ::close(connection);
    }
}

void FakeService::handle(int connection)
{
    std::string data;
    char buffer[4096];
    // Appends one chunk of at most 4096 bytes to `data`. False means five seconds of silence, a
    // closed connection or an error, so a stalled client can't block the thread forever.
    auto read_more = [&] {
        pollfd fd { connection, POLLIN, 0 };
        if (::poll(&fd, 1, 5000) <= 0)
            return false;
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    // The head may arrive in several pieces. A client that goes away before the blank line is
    // dropped without being recorded or answered.
    while (data.find("\r\n\r\n") == std::string::npos)
        if (!read_more())
            return;
    std::size_t head_end = data.find("\r\n\r\n");
    Received request;
    std::string head = data.substr(0, head_end);
    std::size_t content_length = 0;
    bool expect_continue = false;
    std::size_t line_start = 0;
    // `head` lacks its final line break, so the last line is found by `npos` and the start moves
    // past the end. For "GET / HTTP/1.1\r\nHost: a" (23 bytes) the start goes 0, 16, 24, and 24
    // ends the loop.
    for (bool first = true; line_start <= head.size(); first = false) {
        std::size_t line_end = head.find("\r\n", line_start);
        std::string line = head.substr(line_start, line_end - line_start);
        line_start = line_end == std::string::npos ? head.size() + 1 : line_end + 2;
        if (first) {
            request.method = line.substr(0, line.find(' '));
            // For "POST /v1 HTTP/1.1" the path starts at 5 and the next space is at 8, giving the
            // three characters "/v1".
            std::size_t path_start = line.find(' ') + 1;
            request.path = line.substr(path_start, line.find(' ', path_start) - path_start);
            continue;
        }
        request.headers.push_back(line);
        // Header names are case-insensitive, so matching uses a lower-case copy while the recorded
        // line keeps the client's spelling.
        std::string lower;
        for (char c : line)
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        // 15 is the length of "content-length:"; `stoul` skips the space that usually follows.
        if (lower.starts_with("content-length:"))
            content_length = std::stoul(line.substr(15));
        if (lower.starts_with("expect:") && lower.find("100-continue") != std::string::npos)
            expect_continue = true;
    }
    // A client that sent this header may hold its body back until it is told to go on, so the
    // interim answer has to precede the body reads.
    if (expect_continue) {
        std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(connection, go.data(), go.size(), MSG_NOSIGNAL);
    }
    // Part of the body may have come in with the head. From here `data` is only a scratch buffer:
    // with 4 of 10 bytes already present, the loop reads until the other 6 are appended. If the
    // client stops early, the short body is still recorded and answered.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        data.clear();
        if (!read_more())
            break;
        request.body += data;
    }
    // The client is still running while its request is open: this is the
    // moment to look at every argument list on the machine.
    if (!secret_.empty())
        request.secret_in_arguments = secret_in_any_arguments(secret_);
    // Recorded before answering: the client may look at what was received
    // as soon as it has the answer.
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(request));
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(reply_body_.size()) + "\r\nConnection: close\r\n\r\n" + reply_body_;
    ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
}

// Walks the numeric entries of /proc, which are the process IDs. The arguments in `cmdline` are
// separated by NUL bytes, so a secret is found when it lies within one argument. An empty secret
// would match the first process looked at, which is why `handle` skips the call then.
bool secret_in_any_arguments(std::string const& secret)
{
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        if (cmdline.find(secret) != std::string::npos)
            return true;
    }
    return false;
}

// Blocks until the shell has printed the bus address or ended. On failure `address_` stays empty
// and `ok()` is false, so tests must check that before relying on the session.
KeyringSession::KeyringSession()
{
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto in_pipe = platform::cloexec_pipe();
    auto out_pipe = platform::cloexec_pipe();
    if (!in_pipe || !out_pipe)
        return;
    int in[2] { in_pipe->first, in_pipe->second };
    int out[2] { out_pipe->first, out_pipe->second };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps these ends as descriptors 0 and 1. If it also inherited the write end of its
    // own input, `cat` would never see end of file and the session couldn't be ended.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The daemon is unlocked with a throw-away password; the session ends
    // when this object closes the script's standard input.
    std::string script = "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
                         "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null";
    // The daemon's output is discarded, so the first line on the pipe is the bus address. If the
    // daemon fails, the shell exits without printing one. The final `cat` keeps the shell, and
    // with it the bus, alive.
    std::vector<std::string> storage { "dbus-run-session", "--", "/bin/sh", "-c", script };
    // These pointers refer into `storage`, which must stay unchanged until the spawn call returns;
    // the same holds for `envp` and `environment`.
    std::vector<char*> argv;
    for (auto& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment { "PATH=/usr/bin:/bin", "HOME=" + home_.path().string(),
                                           "XDG_RUNTIME_DIR=" + (home_ / "run").string() };
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int error = ::posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    if (error != 0) {
        // Keeps the destructor from waiting for a child that doesn't exist; it still closes
        // `stdin_fd_`.
        pid_ = -1;
        ::close(out[0]);
        return;
    }
    std::string line;
    char c;
    // Stops at the newline or at end of file. The latter can arrive only because the parent has
    // closed its own copy of the write end.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    address_ = line;
}

KeyringSession::~KeyringSession()
{
    // Closing the pipe ends `cat`, then the shell and the bus. Waiting first would hang, since the
    // child runs until its input closes.
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

Env KeyringSession::env() const
{
    return {
        { "HOME", home_.path().string() },
        { "XDG_RUNTIME_DIR", (home_ / "run").string() },
        { "DBUS_SESSION_BUS_ADDRESS", address_ },
        { "DISPLAY", std::nullopt },
        { "KLUVA_AI_API_KEY", std::nullopt },
    };
}

std::optional<std::string> KeyringSession::lookup() const
{
    process::Options options;
    options.env = env();
    auto outcome = process::run("/usr/bin/secret-tool", { "lookup", "service", "Kluva", "account", "ai-api-key" }, options);
    if (!outcome || outcome->status != 0)
        return std::nullopt;
    return outcome->out;
}

namespace {

constexpr char const* COLLECTION = "/org/freedesktop/secrets/collection/login";

// Puts the common `gdbus call` words in front of `args`. Gives nullopt when the tool can't be run
// or exits with an error, otherwise its printed reply.
std::optional<std::string> gdbus(Env const& env, std::vector<std::string> args)
{
    process::Options options;
    options.env = env;
    args.insert(args.begin(), { "call", "--session", "--dest", "org.freedesktop.secrets" });
    auto outcome = process::run("/usr/bin/gdbus", args, options);
    if (!outcome || outcome->status != 0)
        return std::nullopt;
    return outcome->out;
}

}

bool KeyringSession::lock() const
{
    // The argument is an array of object paths in GVariant text form. The result says that the
    // call succeeded; `locked` asks for the actual state.
    return gdbus(env(), { "--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                            "['" + std::string(COLLECTION) + "']" })
        .has_value();
}

bool KeyringSession::locked() const
{
    auto answer = gdbus(env(), { "--object-path", COLLECTION, "--method", "org.freedesktop.DBus.Properties.Get",
                                   "org.freedesktop.Secret.Collection", "Locked" });
    // The reply wraps the boolean in variant syntax, so the word is searched for. No reply counts
    // as not locked.
    return answer && answer->find("true") != std::string::npos;
}

Env no_keyring_env(fs::path const& home)
{
    // The bus address names a socket inside the test's home that isn't created here, so connecting
    // fails. Without DISPLAY, D-Bus can't fall back to launching a bus through X11.
    return {
        { "HOME", home.string() },
        { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string() },
        { "DISPLAY", std::nullopt },
        { "KLUVA_AI_API_KEY", std::nullopt },
    };
}

void write_script(fs::path const& path, std::string const& body)
{
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

std::string all_file_contents(fs::path const& folder)
{
    // A missing folder gives an empty string, so a test can search for a leaked key even if
    // nothing was ever written.
    std::string all;
    if (!fs::exists(folder))
        return all;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            all += slurp(entry.path());
    return all;
}

}

namespace {

// Tests that call the key store in this process must never reach the
// developer's own keyring, and must not pick up a key or client from the
// surrounding shell.
struct Isolation : ::testing::Environment {
    // Googletest calls this once before the first test runs, so tests that need other values must
    // override them themselves, as `ScopedEnv` does.
    void SetUp() override
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kluva-test-no-bus", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("KLUVA_AI_API_KEY");
        ::unsetenv("KLUVA_CURL");
    }
};

::testing::Environment* const isolation = ::testing::AddGlobalTestEnvironment(new Isolation);

}
