/*
 * Runs the server as a child process and keeps the menu in step with it. Launching starts the
 * child, its first output opens the gate for requests, and each request runs on a thread of its
 * own whose answer is posted back to the main thread. The flags for ready, changing and quitting
 * are touched on the main thread alone, which is why they need no lock. Once quitting is set, late
 * answers and the server's exit are dropped silently.
 */
#include "companion/companion.h"

#include "base/paths.h"
#include "companion/http.h"
#include "platform/child.h"
#include "platform/handoff.h"

#include <csignal>

namespace kluva::companion {

namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto SECOND_REFRESH = std::chrono::seconds(1);

}

std::string port_in_use_text(std::uint16_t port)
{
    return "Port " + std::to_string(port) + " is already in use. Stop the other server and reopen Kluva.";
}

std::string server_exited_text(int status)
{
    return "The Kluva server exited (" + std::to_string(status) + ").";
}

bool open_with_desktop(std::string const& target)
{
    auto status = platform::handoff::open({ target });
    return status && *status == 0;
}

// Only the server's path is derived, so /opt/kluva/kluva-menubar leads to /opt/kluva/kluva-cli;
// port and arguments keep their defaults.
Settings product_settings(fs::path const& executable)
{
    Settings settings;
    settings.server = executable.parent_path() / "kluva-cli";
    return settings;
}

Companion::Companion(Frontend& frontend, Settings settings)
    : frontend_(frontend), settings_(std::move(settings))
{
    host_ = "127.0.0.1:" + std::to_string(settings_.port);
    base_ = "http://" + host_;
    // Done here, before any request thread exists, because curl's global setup is not thread-safe
    // in every build.
    http::initialise();
}

Companion::~Companion()
{
    // Request threads use this object's members and the front end, so they are joined before
    // anything is torn down. This can block for as long as a request's timeout.
    reap_requests(true);
    child_.reset();
}

void Companion::launch()
{
    for (Item item : { Item::OpenUI, Item::State, Item::Start, Item::Stop })
        frontend_.set_enabled(item, false);

    process::Child::Handlers handlers;
    handlers.output = [this](std::string_view chunk) { server_output(chunk); };
    handlers.exited = [this](process::Exit exit) { server_exited(exit); };
    auto started = process::Child::start(settings_.server.string(), settings_.arguments, std::move(handlers));
    if (!started) {
        frontend_.alert(LAUNCH_FAILED + started.error().text());
        frontend_.terminate();
        return;
    }
    // Output may arrive before this assignment, but its handler merely posts to the main thread,
    // so the readiness check runs after the child is stored.
    child_ = std::move(*started);
}

// On the server's output thread. What the server writes is not examined: it
// writes only once it listens, so any output means it accepts connections.
void Companion::server_output(std::string_view chunk)
{
    if (chunk.empty())
        return;
    frontend_.post([this] { became_ready(); });
}

void Companion::became_ready()
{
    // Each chunk of output posts a call here, so repeats must do nothing; a server that has ended
    // meanwhile must not enable the menu.
    if (ready_ || !server_running())
        return;
    ready_ = true;
    frontend_.set_enabled(Item::OpenUI, true);
    if (!changing_)
        refresh();
}

// On the server's reaper thread.
void Companion::server_exited(process::Exit exit)
{
    frontend_.post([this, exit] {
        // Tested on the main thread when the task runs, so an exit caused by quitting raises no
        // alert even if it was posted earlier.
        if (quitting_)
            return;
        // A server ended by a signal reports the signal's number, as the
        // macOS process API does.
        int status = exit.signal ? exit.signal : exit.status;
        frontend_.alert(status == 69 ? port_in_use_text(settings_.port) : server_exited_text(status));
        frontend_.terminate();
    });
}

bool Companion::server_running() const
{
    return child_ && child_->running();
}

int Companion::server_pid() const
{
    return child_ ? child_->pid() : 0;
}

void Companion::choose(Item item)
{
    switch (item) {
    case Item::OpenUI: open_browser(); break;
    case Item::Start: change("watch/start"); break;
    case Item::Stop: change("watch/stop"); break;
    case Item::OpenInbox: open_folder(fs::path("Music") / "Kluva" / "Inbox"); break;
    case Item::OpenOutput: open_folder(fs::path("Music") / "Kluva"); break;
    case Item::Quit: quit(); break;
    case Item::State:
    case Item::Separator: break;
    }
}

void Companion::menu_will_open()
{
    if (!changing_)
        refresh();
}

void Companion::will_terminate()
{
    // Set before the signal, so that the exit it provokes is already expected.
    quitting_ = true;
    if (server_running()) {
        // The server stops its watched folder and playback before it exits.
        child_->signal(SIGTERM);
        server_status_ = child_->wait().status;
    }
}

void Companion::quit()
{
    frontend_.terminate();
}

void Companion::request(std::string const& path, bool post, std::function<void(Answer)> done)
{
    if (!ready_ || !server_running())
        return;
    reap_requests(false);
    ++requests_sent_;
    // Shared by the thread and its list entry, so the flag outlives whichever lets go of it first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::string url = base_ + "/" + path;
    std::thread thread([this, url, post, done = std::move(done), finished] {
        Answer answer = http::fetch(url, host_, post, REQUEST_TIMEOUT);
        frontend_.post([this, answer = std::move(answer), done] {
            if (!quitting_)
                done(answer);
        });
        // Stored last, after the answer is posted, so that joining a finished thread takes next to
        // no time.
        finished->store(true);
    });
    std::lock_guard guard(flights_mutex_);
    flights_.push_back({ std::move(thread), finished });
}

// Joins finished request threads, or all of them when `all` is set, which waits for those still
// running. Entries are moved out under the lock and joined after it is released.
void Companion::reap_requests(bool all)
{
    std::vector<Flight> ended;
    {
        std::lock_guard guard(flights_mutex_);
        std::erase_if(flights_, [&](Flight& flight) {
            if (!all && !flight.finished->load())
                return false;
            ended.push_back(std::move(flight));
            return true;
        });
    }
    for (auto& flight : ended)
        flight.thread.join();
}

void Companion::refresh()
{
    request("watch/status", false, [this](Answer answer) {
        // A change begun while this answer was on its way makes it stale, and the change refreshes
        // the menu itself once answered.
        if (changing_)
            return;
        // Stays empty when the request failed or the answer has no "running" flag, and then
        // neither Start nor Stop is enabled. With `{"running": true}` Stop is enabled and Start is
        // not.
        std::optional<bool> running;
        if (answer.body) {
            if (auto members = top_level_members(*answer.body)) {
                for (auto const& [name, flag] : members->booleans)
                    if (name == "running")
                        running = flag;
            }
        }
        std::string title = answer.message ? *answer.message : running == true ? RUNNING : STOPPED;
        frontend_.set_title(Item::State, title);
        frontend_.set_enabled(Item::Start, running == false);
        frontend_.set_enabled(Item::Stop, running == true);
    });
}

void Companion::change(std::string const& path)
{
    changing_ = true;
    frontend_.set_enabled(Item::Start, false);
    frontend_.set_enabled(Item::Stop, false);
    request(path, true, [this](Answer answer) {
        changing_ = false;
        if (answer.message)
            frontend_.alert(*answer.message);
        refresh();
        // The second look picks up a state the server reaches only after it has answered; it is
        // skipped if another change is under way by then.
        frontend_.post_after(SECOND_REFRESH, [this] {
            if (!changing_)
                refresh();
        });
    });
}

void Companion::open_browser()
{
    if (server_running())
        (void)frontend_.open(base_);
}

void Companion::open_folder(fs::path const& relative)
{
    auto home_folder = home();
    if (!home_folder) {
        frontend_.alert(home_folder.error().text());
        return;
    }
    // The folder is created first if need be, so the inbox can be opened before anything has used
    // it.
    fs::path folder = *home_folder / relative;
    if (auto made = make_directories(folder); !made) {
        frontend_.alert(made.error().text());
        return;
    }
    if (!frontend_.open(folder.string()))
        frontend_.alert("Could not open " + folder.string() + ".");
}

}
