// The menu-bar companion: starts `kluva-cli ui`, waits for its first output,
// then drives the watched folder through the server's HTTP API and opens the
// page, the inbox and the output folder. All of its behaviour lives here; a
// front end (AppKit on macOS, a GTK tray icon on Linux, a fake in the tests)
// only builds the menu, forwards its choices and carries out what `Frontend`
// asks for.
//
// Threads: every member function of `Companion` runs on the front end's main
// thread. The server's output and its end, and the answers of HTTP requests,
// arrive on threads of their own and only ever hop to the main thread through
// `Frontend::post`.
#pragma once

#include "base/error.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kluva::process {
class Child;
struct Exit;
}

namespace kluva::companion {

namespace fs = std::filesystem;

enum class Item { OpenUI, State, Start, Stop, OpenInbox, OpenOutput, Quit, Separator };

struct MenuEntry {
    Item item;
    std::string_view title;
    bool enabled; // at launch
};

// The menu, top to bottom. Items are enabled only by the companion (never
// automatically by the toolkit); the state line is never enabled.
inline constexpr std::array<MenuEntry, 9> MENU { {
    { Item::OpenUI, "Open Kluva UI", false },
    { Item::State, "Starting server\u2026", false },
    { Item::Start, "Start Watched Folder", false },
    { Item::Stop, "Stop Watched Folder", false },
    { Item::Separator, "", false },
    { Item::OpenInbox, "Open Inbox Folder", true },
    { Item::OpenOutput, "Open Output Folder", true },
    { Item::Separator, "", false },
    { Item::Quit, "Quit Kluva", true },
} };

inline constexpr std::string_view TITLE = "Kluva";

class Frontend {
public:
    virtual ~Frontend() = default;
    virtual void set_title(Item item, std::string const& title) = 0;
    virtual void set_enabled(Item item, bool enabled) = 0;
    // A modal alert with the message "Kluva" and `text` as its informative
    // text, in front of other applications. Returns once it is dismissed.
    virtual void alert(std::string const& text) = 0;
    // Shows a folder or a web address with the desktop's own application;
    // false when the desktop reports failure.
    virtual bool open(std::string const& target) = 0;
    // Runs `task` on the main thread; callable from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Runs `task` on the main thread after `delay`.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // Asks the application to end. The front end then calls
    // `Companion::will_terminate` before it exits.
    virtual void terminate() = 0;
};

// Opens a folder or address through the project's desktop hand-off
// (/usr/bin/open on macOS, xdg-open on Linux, KLUVA_OPEN in tests).
bool open_with_desktop(std::string const& target);

struct Settings {
    fs::path server;
    std::uint16_t port { 8765 };
    std::vector<std::string> arguments { "ui" };
};

// What the product starts: `kluva-cli` beside the companion's executable,
// with exactly the argument "ui" on port 8765. `executable` is the
// companion's own path (inside a bundle that is Contents/MacOS, where the
// server sits too).
Settings product_settings(fs::path const& executable);

// One HTTP answer as the companion sees it: the body when one came back, and
// the message to show when the request failed (the transport's description,
// the server's JSON "error" text, or "Server request failed.").
struct Answer {
    std::optional<std::string> body;
    std::optional<std::string> message;
};

// The text and boolean members at the top level of a JSON object; nullopt when
// `text` is not one JSON object.
struct Members {
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, bool>> booleans;
};
std::optional<Members> top_level_members(std::string_view text);

class Companion {
public:
    Companion(Frontend& frontend, Settings settings);
    // Joins the threads of requests still in flight and drops the server
    // (killed if it still runs; `will_terminate` normally ended it already).
    ~Companion();
    Companion(Companion const&) = delete;
    Companion& operator=(Companion const&) = delete;

    // The application has finished launching: the menu exists in its launch
    // state; start the server.
    void launch();
    // A menu item was chosen.
    void choose(Item item);
    // The menu is about to open.
    void menu_will_open();
    // The application is ending: the server is asked to stop (SIGTERM) and
    // awaited; nothing from it is shown any more.
    void will_terminate();

    void refresh();
    void change(std::string const& path);
    void open_browser();
    void open_folder(fs::path const& relative);
    void quit();

    // GET (or an empty POST with X-Kluva) to base + "/" + path; `done` runs
    // on the main thread with the answer, unless the application is ending.
    // Nothing is sent before the server is ready or once it has ended.
    void request(std::string const& path, bool post, std::function<void(Answer)> done);

    std::string const& base() const { return base_; }
    bool ready() const { return ready_; }
    bool changing() const { return changing_; }
    bool quitting() const { return quitting_; }
    bool server_running() const;
    // The server's process id, 0 when none was started.
    int server_pid() const;
    // How the server ended once `will_terminate` has awaited it: its exit
    // status, or -1 when a signal ended it.
    std::optional<int> server_status() const { return server_status_; }
    // HTTP requests sent so far.
    int requests_sent() const { return requests_sent_; }

private:
    void server_output(std::string_view chunk);
    void server_exited(process::Exit exit);
    void became_ready();
    void reap_requests(bool all);

    Frontend& frontend_;
    Settings settings_;
    std::string base_;
    std::string host_;
    std::unique_ptr<process::Child> child_;
    bool ready_ { false };
    bool quitting_ { false };
    bool changing_ { false };
    int requests_sent_ { 0 };
    std::optional<int> server_status_;

    struct Flight {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex flights_mutex_;
    std::vector<Flight> flights_;
};

// Fixed texts shown by the companion.
std::string port_in_use_text(std::uint16_t port);
std::string server_exited_text(int status);
inline constexpr char const* REQUEST_FAILED = "Server request failed.";
inline constexpr char const* LAUNCH_FAILED = "Could not launch the bundled server. ";
inline constexpr char const* RUNNING = "Watched folder running";
inline constexpr char const* STOPPED = "Watched folder stopped";

}
