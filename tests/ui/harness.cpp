/*
 * Starts `kluva-cli ui` as a child process and talks to it over plain loopback sockets. The
 * constructor returns only once the readiness output has given the port, which every later call
 * needs. A call builds the request text, sends it on a new Connection, reads until the server
 * closes and splits the bytes into a Reply. Signals and memory readings need a child that has not
 * been reaped yet; wait reaps it, and the destructor kills one that is still there.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kluva::testing {

Reply parse_reply(std::string const& raw)
{
    // Input without a complete head gives back this untouched Reply rather than an error.
    Reply reply;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12)
        return reply;
    reply.head = raw.substr(0, end + 4);
    reply.body = raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the status starts at offset 9 and is three characters long, hence the
    // minimum size of 12 above.
    reply.status = std::stoi(raw.substr(9, 3));
    // end is where the last header's own line break begins, so that header is still read, and pos
    // then becomes end + 2 and stops the loop. A head with only a status line skips the loop.
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        auto line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Skips the colon and the one space after it. Names are stored in lower case, so look them
        // up that way; a repeated header keeps its last value.
        reply.headers[name] = line.substr(colon + 2);
        pos = eol + 2;
    }
    return reply;
}

Connection::Connection(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    // Only a server that stopped answering altogether runs into this.
    timeval limit { 300, 0 };
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

Connection::~Connection() { ::close(fd_); }

// The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
// connection closed by the server into a false result instead of a SIGPIPE that would kill the
// test program.
bool Connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string Connection::read_all()
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        // The server closing, an error and the receive timeout all end the loop alike, and what
        // arrived before is returned.
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

Reply round_trip(int port, std::string const& raw)
{
    Connection connection(port);
    // The result is not checked: a server may refuse a request before taking all of it, and its
    // answer is still worth reading.
    connection.send(raw);
    return parse_reply(connection.read_all());
}

std::string request(int port, std::string const& method, std::string const& route, std::string const& body,
    std::vector<std::pair<std::string, std::string>> const& headers)
{
    std::string raw = method + " " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (method == "POST")
        raw += "X-Kluva: 1\r\n";
    for (auto const& [name, value] : headers)
        raw += name + ": " + value + "\r\n";
    // An empty body sends no Content-Length at all, even for POST.
    if (!body.empty())
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

ServerProcess::ServerProcess(fs::path const& home, Env const& env, std::vector<std::string> extra, fs::path const& cwd, int error_fd)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> args { cli_path(), "ui", "--port", "0", "--out", (home / "out").string() };
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["HOME"] = home.string();
    vars["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=99";
    // Applied last, so a test can replace even HOME or ASAN_OPTIONS; an entry without a value
    // removes the variable from the child's environment.
    for (auto const& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> flat;
    for (auto const& [name, value] : vars)
        flat.push_back(name + "=" + value);
    // These hold pointers into args and flat, so neither may change before posix_spawn has
    // returned.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : flat)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the pipe must become stdout before its original
    // descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (error_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn kluva-cli");
    // The parent's write end is closed too; while it stayed open, the read loop below would never
    // see the end of output from a child that died early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);

    // The two readiness lines, then the pipe is left open so later output
    // never meets a broken pipe.
    // A server that cannot start ends its output, so this read needs no
    // time limit of its own.
    char c;
    int lines = 0;
    while (lines < 2) {
        ssize_t got = ::read(pipe_fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            break;
        readiness_.push_back(c);
        lines += c == '\n';
    }
    // Keeps emptying the pipe so that the child never blocks on a full one. The thread outlives
    // this constructor, so it copies the descriptor and closes it itself once the output ends.
    std::thread([fd = pipe_fds[0]] {
        char sink[256];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    auto colon = readiness_.find("127.0.0.1:");
    if (colon == std::string::npos)
        throw std::runtime_error("no readiness line: " + readiness_);
    // The searched text is 10 characters long, and stoi stops at the first character that is not a
    // digit.
    port_ = std::stoi(readiness_.substr(colon + 10));
}

ServerProcess::~ServerProcess()
{
    // wait sets pid_ to -1 after reaping. Without this check, kill(-1) would signal every process
    // the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Reply ServerProcess::call(std::string const& method, std::string const& route, std::string const& body,
    std::vector<std::pair<std::string, std::string>> const& headers) const
{
    return round_trip(port_, request(port_, method, route, body, headers));
}

int ServerProcess::interrupt(std::chrono::seconds limit)
{
    signal(SIGINT);
    return wait(limit);
}

void ServerProcess::signal(int number) const { ::kill(pid_, number); }

// Polls every 20 ms because waitpid has no time limit. -1 means either death by a signal or a
// limit that ran out; in the second case pid_ is kept, so the destructor still kills and reaps the
// child.
int ServerProcess::wait(std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

long ServerProcess::rss_kib() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string tiny_midi(std::uint32_t ticks)
{
    // MIDI variable-length number: seven bits per byte, highest group first, with the top bit set
    // on all but the last byte. 480 gives 0x83 0x60, and 0 still gives one byte.
    std::string delta;
    delta.push_back(static_cast<char>(ticks & 0x7F));
    for (ticks >>= 7; ticks > 0; ticks >>= 7)
        delta.insert(delta.begin(), static_cast<char>(0x80 | (ticks & 0x7F)));
    // The explicit lengths keep the zero bytes, at which a plain literal would be cut short.
    std::string track = std::string("\x00\x90\x3c\x64", 4) + delta + std::string("\x80\x3c\x00", 3) + std::string("\x00\xff\x2f\x00", 4);
    std::string smf = std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0", 14) + "MTrk";
    std::uint32_t n = static_cast<std::uint32_t>(track.size());
    // The track length is written as four bytes, highest first; for 480 ticks the track has 13
    // bytes.
    smf += static_cast<char>(n >> 24);
    smf += static_cast<char>(n >> 16);
    smf += static_cast<char>(n >> 8);
    smf += static_cast<char>(n);
    return smf + track;
}

fs::path fake_open(TempDir const& dir)
{
    fs::path script = dir / "open.sh";
    // Each run appends its arguments to open.log, one per line, and exits with the number in
    // open.status, or 0 when that file is absent, so a test can make opening fail by writing it.
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"" + (dir / "open.log").string()
            + "\"\nexit $(cat \"" + (dir / "open.status").string() + "\" 2>/dev/null || echo 0)\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

}
