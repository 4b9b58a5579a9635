// Fixtures for the AI tests: a fake HTTP AI service on 127.0.0.1, a private
// Secret Service (gnome-keyring inside its own D-Bus session), and small
// helpers for fake tool scripts.
#pragma once

#include "support/support.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kluva::testing {

// Serves one connection at a time on a free port, answering every request
// with `reply_body`. While a request is open it scans every process's argument
// list for `secret`, which must never appear there.
class FakeService {
public:
    struct Received {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        bool secret_in_arguments { false };
    };

    explicit FakeService(std::string reply_body, std::string secret = {});
    ~FakeService();
    FakeService(FakeService const&) = delete;
    FakeService& operator=(FakeService const&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Received> received();

private:
    void serve();
    void handle(int connection);

    std::string reply_body_;
    std::string secret_;
    int listener_ { -1 };
    int port_ { 0 };
    std::atomic<bool> stop_ { false };
    std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Whether any running process has `secret` in its argument list.
bool secret_in_any_arguments(std::string const& secret);

// A D-Bus session with an unlocked gnome-keyring, alive as long as this object.
// Processes reach it through env().
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(KeyringSession const&) = delete;
    KeyringSession& operator=(KeyringSession const&) = delete;

    bool ok() const { return !address_.empty(); }
    fs::path const& home() const { return home_.path(); }
    // HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS for child processes.
    Env env() const;
    // The key as the Secret Service holds it, read with secret-tool; nullopt
    // when there is no item.
    std::optional<std::string> lookup() const;
    // Locks the keyring, as a session does when the screen locks; reading a
    // secret then needs the user's password. Whether it is locked.
    bool lock() const;
    bool locked() const;

private:
    TempDir home_;
    pid_t pid_ { -1 };
    int stdin_fd_ { -1 };
    std::string address_;
};

// An environment where no Secret Service can be reached.
Env no_keyring_env(fs::path const& home);

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> changes)
    {
        for (auto const& [name, value] : changes) {
            char const* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv()
    {
        for (auto const& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes an executable shell script.
void write_script(fs::path const& path, std::string const& body);

// Every file below `folder`, read whole, concatenated.
std::string all_file_contents(fs::path const& folder);

}
