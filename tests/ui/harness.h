// A real `kluva-cli ui` on a free loopback port, and a raw HTTP client for it.
#pragma once

#include "support/support.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kluva::testing {

struct Reply {
    int status { 0 };
    std::string head;
    // Header names lower-cased.
    std::map<std::string, std::string> headers;
    std::string body;
};

// Parses "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"; status 0 when nothing came back.
Reply parse_reply(std::string const& raw);

class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // Sends bytes; false when the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // Reads until the server closes the connection.
    std::string read_all();
    int fd() const { return fd_; }

private:
    int fd_ { -1 };
};

// Sends `raw` on a fresh connection and reads the whole answer.
Reply round_trip(int port, std::string const& raw);

// A request with the headers the page sends (Host, and X-Kluva for POST).
std::string request(int port, std::string const& method, std::string const& route, std::string const& body = "",
    std::vector<std::pair<std::string, std::string>> const& headers = {});

class ServerProcess {
public:
    // Starts `kluva-cli ui --port 0 --out <home>/out` with HOME=<home> plus
    // `env`, in the folder `cwd` (the test's own when empty), with standard
    // error on `error_fd` (the test's own when negative), and reads the
    // readiness lines.
    ServerProcess(fs::path const& home, Env const& env = {}, std::vector<std::string> extra = {}, fs::path const& cwd = {},
        int error_fd = -1);
    ~ServerProcess();
    ServerProcess(ServerProcess const&) = delete;
    ServerProcess& operator=(ServerProcess const&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string const& readiness() const { return readiness_; }
    Reply call(std::string const& method, std::string const& route, std::string const& body = "",
        std::vector<std::pair<std::string, std::string>> const& headers = {}) const;
    // Sends SIGINT and waits for the exit status (-1 when it had to be killed).
    int interrupt(std::chrono::seconds limit = std::chrono::seconds(120));
    void signal(int number) const;
    // Waits for the exit status (-1 when the process is still running after `limit`).
    int wait(std::chrono::seconds limit = std::chrono::seconds(120));
    // Resident memory of the server process in KiB.
    long rss_kib() const;

private:
    pid_t pid_ { -1 };
    int port_ { 0 };
    std::string readiness_;
};

// A program that stands in for /usr/bin/open (KLUVA_OPEN): it appends its
// arguments, one per line, to <dir>/open.log and exits with the status held in
// <dir>/open.status (0 if none).
fs::path fake_open(TempDir const& dir);

// A small valid Standard MIDI File (format 0, 480 PPQ): one middle C held for
// `ticks` (480 = one beat, half a second at the default tempo).
std::string tiny_midi(std::uint32_t ticks = 480);

}
