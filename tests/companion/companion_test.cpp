// The companion's core against a real `kluva-cli ui` on a free port, with a
// fake front end standing in for the menu bar.
#include "companion/companion.h"
#include "fake_frontend.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kluva::testing {
namespace {

using companion::Companion;
using companion::Item;
using namespace std::chrono_literals;

// A listening socket on a free loopback port, closed when dropped (or on
// `release`, to let a server take the port).
class Port {
public:
    // The port in the zeroed address stays 0, which lets the system pick a free one.
    Port()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // The chosen port is known only after the bind, so it is read back from the socket and
        // turned into host byte order.
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        number_ = ntohs(address.sin_port);
    }
    ~Port() { release(); }
    // May be called more than once: the descriptor is set to -1, so the destructor doesn't close
    // it again. The number is kept, since tests read it after the release.
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t number() const { return number_; }

private:
    int fd_ { -1 };
    std::uint16_t number_ { 0 };
};

// The port goes in twice, once for the companion's own address and once on the server's command
// line. The two must agree, or the companion would ask where its server doesn't listen.
companion::Settings settings_for(std::uint16_t port, std::string server = cli_path())
{
    companion::Settings settings;
    settings.server = server;
    settings.port = port;
    settings.arguments = { "ui", "--port", std::to_string(port) };
    return settings;
}

class CompanionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server and the folders live in a private home; every hand-off
        // to the desktop is recorded instead of opening anything.
        ::setenv("HOME", home.path().c_str(), 1);
        // Appends each argument on a line of its own, so the log lists everything that was opened,
        // in order.
        write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home / "opened.log").string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
        ::setenv("KLUVA_OPEN", opener.c_str(), 1);
    }

    std::string opened_log() { return slurp(home / "opened.log"); }

    // Launches and waits until the first refresh has shown the state line.
    void launch_ready(Companion& core)
    {
        // Launching sets the starting title before it returns, so a different title means the
        // first refresh has ended. That may also be an error text: the transport error test relies
        // on it.
        core.launch();
        ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] != "Starting server\u2026"; }))
            << "the server never became ready";
    }

    // Quits the way a front end does, and checks that nothing was shown.
    void quit(Companion& core)
    {
        // Quitting only asks the front end to terminate. The server is stopped in will_terminate,
        // which the front end must call afterwards. The count of 1 also means that nothing earlier
        // in the test may have asked for termination.
        core.quit();
        EXPECT_EQ(ui.terminations, 1);
        core.will_terminate();
        EXPECT_FALSE(core.server_running());
    }

    // Declared before opener, whose initial value is a path inside this folder.
    TempDir home;
    fs::path opener { home / "opener.sh" };
    FakeFrontend ui;
    // Listens from the moment the fixture is built. A test that wants a server on this port must
    // release it first.
    Port port;
};

TEST_F(CompanionTest, ReadinessEnablesOpenUIAndShowsTheWatchState)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    EXPECT_EQ(core.base(), "http://127.0.0.1:" + std::to_string(port.number()));

    core.launch();
    // Before the server has written anything, opening the menu asks nothing.
    core.menu_will_open();
    EXPECT_FALSE(core.ready());
    EXPECT_EQ(core.requests_sent(), 0);
    EXPECT_EQ(ui.titles[Item::State], "Starting server\u2026");
    EXPECT_FALSE(ui.enabled[Item::OpenUI]);

    // Open UI depends on the server being ready, while the state line also needs the answer about
    // the watcher, so each gets its own wait.
    ASSERT_TRUE(ui.pump_until([&] { return ui.enabled[Item::OpenUI]; }));
    ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] == companion::STOPPED; }));
    EXPECT_TRUE(ui.enabled[Item::Start]);
    EXPECT_FALSE(ui.enabled[Item::Stop]);
    // The state line is only text to read and can't be chosen, even when the server is ready.
    EXPECT_FALSE(ui.enabled[Item::State]);

    // Each opening of the menu asks again.
    int sent = core.requests_sent();
    // The count is compared without pumping, so the request must be sent before the call returns.
    core.menu_will_open();
    EXPECT_EQ(core.requests_sent(), sent + 1);

    core.choose(Item::OpenUI);
    EXPECT_EQ(opened_log(), core.base() + "\n");

    quit(core);
    // Gives a late report of the server's exit time to arrive. An exit that was asked for must not
    // raise an alert.
    ui.pump_for(200ms);
    EXPECT_TRUE(ui.alerts.empty());
}

TEST_F(CompanionTest, StartAndStopDisableBothItemsUntilTheAnswerThenRefreshTwice)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    launch_ready(core);

    // Each row holds the item chosen, then the state title and the enabled flags of Start and Stop
    // expected at the end. Start has to come first, because the Stop row needs the watcher it
    // leaves running.
    for (auto [item, title, start, stop] : { std::tuple { Item::Start, companion::RUNNING, false, true },
             std::tuple { Item::Stop, companion::STOPPED, true, false } }) {
        SCOPED_TRACE(title);
        // The records are emptied for each row, so the counts and indexes below refer to this
        // change alone.
        ui.events.clear();
        ui.state_times.clear();
        ui.delayed_runs.clear();
        core.choose(item);
        // Checked before any pumping: both items must be off as soon as the choice returns, so
        // that a second click can't send another change.
        EXPECT_TRUE(core.changing());
        EXPECT_FALSE(ui.enabled[Item::Start]);
        EXPECT_FALSE(ui.enabled[Item::Stop]);

        // The answer's refresh, then the second one a second later.
        ASSERT_TRUE(ui.pump_until([&] { return ui.state_times.size() >= 2; }));
        EXPECT_FALSE(core.changing());
        // The second one was sent by the task the answer scheduled a second
        // later (the fake runs it only once due).
        EXPECT_EQ(ui.delays.back(), 1000ms);
        ASSERT_EQ(ui.delayed_runs.size(), 1u);
        EXPECT_GT(ui.state_times[1], ui.delayed_runs[0]);
        EXPECT_EQ(ui.titles[Item::State], title);
        EXPECT_EQ(ui.enabled[Item::Start], start);
        EXPECT_EQ(ui.enabled[Item::Stop], stop);

        // Nothing enabled a watch item before the answer's refresh.
        for (auto const& event : ui.events) {
            if (event.starts_with("State="))
                break;
            EXPECT_TRUE(event == "Start=0" || event == "Stop=0") << event;
        }
        EXPECT_TRUE(ui.alerts.empty());
    }
    quit(core);
}

TEST_F(CompanionTest, ServerErrorsAreShownWithTheirOwnText)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    launch_ready(core);

    core.choose(Item::Start);
    ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] == companion::RUNNING; }));

    // A 400 answer with a JSON error: its text is the alert.
    core.change("watch/start");
    ASSERT_TRUE(ui.pump_until([&] { return !ui.alerts.empty(); }));
    EXPECT_EQ(ui.alerts, std::vector<std::string> { "Watcher is already running" });

    // Any other answer that is not 200 gets the generic message: a plain
    // text 404, a 204 without a body.
    for (std::string route : { "nothing", "favicon.ico" }) {
        std::optional<companion::Answer> answer;
        // The callback writes to a local variable by reference, so the wait below has to finish
        // before the variable goes out of scope.
        core.request(route, false, [&](companion::Answer a) { answer = a; });
        ASSERT_TRUE(ui.pump_until([&] { return answer.has_value(); }));
        EXPECT_EQ(answer->message, std::string(companion::REQUEST_FAILED)) << route;
    }

    // A 200 carries no message.
    std::optional<companion::Answer> answer;
    core.request("watch/status", false, [&](companion::Answer a) { answer = a; });
    ASSERT_TRUE(ui.pump_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->message);
    ASSERT_TRUE(answer->body);
    EXPECT_TRUE(answer->body->starts_with("{\"running\":true"));

    ui.alerts.clear();
    quit(core);
}

TEST_F(CompanionTest, SecondRefreshIsSkippedWhileAnotherChangeIsInFlight)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    launch_ready(core);
    // Keeps the refresh due a second after the Start answer from running until the test fires it.
    ui.hold_delayed = true;

    core.choose(Item::Start);
    ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] == companion::RUNNING; }));
    core.choose(Item::Stop);
    // Taken after Stop was chosen, so its own request is already counted. Firing the held refresh
    // of Start must then add nothing, because Stop is still unanswered and the refresh could show
    // an outdated state.
    int sent = core.requests_sent();
    ui.fire_delayed();
    EXPECT_EQ(core.requests_sent(), sent);

    // Stop's own delayed refresh may run normally again. Waiting for the title and for the end of
    // the change makes sure that nothing is in flight when the test quits.
    ui.hold_delayed = false;
    ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] == companion::STOPPED && !core.changing(); }));
    quit(core);
}

TEST_F(CompanionTest, ATakenPortGivesThePortAlertAndQuits)
{
    // `port` still listens here, so the server cannot bind it.
    Companion core(ui, settings_for(port.number()));
    core.launch();
    ASSERT_TRUE(ui.pump_until([&] { return ui.terminations > 0; }));
    EXPECT_EQ(ui.alerts, std::vector<std::string> { "Port " + std::to_string(port.number())
                             + " is already in use. Stop the other server and reopen Kluva." });
    // Something does listen on the port, but it isn't the companion's server, so it must not count
    // as ready.
    EXPECT_FALSE(core.ready());
    core.will_terminate();
}

TEST_F(CompanionTest, TheProductAlertNamesPort8765)
{
    EXPECT_EQ(companion::port_in_use_text(8765), "Port 8765 is already in use. Stop the other server and reopen Kluva.");
    EXPECT_EQ(companion::server_exited_text(1), "The Kluva server exited (1).");

    // The server is looked for beside the companion's own executable. Its arguments name no port,
    // so the port in the settings has to match the server's default.
    auto product = companion::product_settings("/Applications/Kluva.app/Contents/MacOS/KluvaMenuBar");
    EXPECT_EQ(product.server, "/Applications/Kluva.app/Contents/MacOS/kluva-cli");
    EXPECT_EQ(product.port, 8765);
    EXPECT_EQ(product.arguments, std::vector<std::string> { "ui" });
    FakeFrontend ui;
    // Never launched, so the test doesn't need port 8765 to be free on the machine.
    Companion core(ui, product);
    EXPECT_EQ(core.base(), "http://127.0.0.1:8765");
}

TEST_F(CompanionTest, QuittingWhileTheWatcherRunsStopsTheServerSilently)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    launch_ready(core);
    core.choose(Item::Start);
    ASSERT_TRUE(ui.pump_until([&] { return ui.titles[Item::State] == companion::RUNNING; }));

    // Read while the server still runs, for the check after it has ended.
    pid_t pid = core.server_pid();
    core.choose(Item::Quit);
    EXPECT_EQ(ui.terminations, 1);
    core.will_terminate();
    EXPECT_FALSE(core.server_running());
    // Signal 0 sends nothing and only asks whether the process exists. A child that ended but
    // wasn't reaped would still be found, so failure here shows that it was reaped too.
    EXPECT_NE(::kill(pid, 0), 0);
    // It ended on its own after stopping the watcher, not by force.
    EXPECT_EQ(core.server_status(), 0);

    // The server's exit must not lead to an alert or a second request to terminate, even if the
    // news arrives late.
    ui.pump_for(300ms);
    EXPECT_TRUE(ui.alerts.empty());
    EXPECT_EQ(ui.terminations, 1);
}

TEST_F(CompanionTest, AServerKilledFromOutsideIsReported)
{
    port.release();
    Companion core(ui, settings_for(port.number()));
    launch_ready(core);
    ASSERT_EQ(::kill(core.server_pid(), SIGKILL), 0);
    ASSERT_TRUE(ui.pump_until([&] { return ui.terminations > 0; }));
    // For a server ended by a signal the number in brackets is the signal's, here 9 for SIGKILL,
    // in the same sentence that otherwise carries the exit status.
    EXPECT_EQ(ui.alerts, std::vector<std::string> { "The Kluva server exited (9)." });

    // With the server gone nothing is opened or asked any more.
    int sent = core.requests_sent();
    core.choose(Item::OpenUI);
    core.menu_will_open();
    EXPECT_TRUE(ui.opened.empty());
    EXPECT_EQ(core.requests_sent(), sent);
    core.will_terminate();
}

TEST_F(CompanionTest, AServerThatCannotStartIsReported)
{
    Companion core(ui, settings_for(port.number(), (home / "missing" / "kluva-cli").string()));
    core.launch();
    // Nothing is pumped first: a failed start is reported, and termination requested, before
    // launch returns.
    EXPECT_EQ(ui.alerts,
        std::vector<std::string> { "Could not launch the bundled server. No such file or directory (os error 2)" });
    EXPECT_EQ(ui.terminations, 1);
    core.will_terminate();
}

TEST_F(CompanionTest, TransportErrorsShowTheirDescriptionOnTheStateLine)
{
    // A "server" that announces itself but listens nowhere.
    auto fake = home / "silent-server.sh";
    // One line of output is enough to count as ready. With exec the sleep replaces the shell and
    // keeps its process id, so stopping the server leaves no sleeping grandchild behind.
    write_file(fake, "#!/bin/sh\necho ready\nexec sleep 30\n");
    fs::permissions(fake, fs::perms::owner_all);
    // With the fixture's socket still open the connection would be accepted and left waiting, not
    // refused.
    port.release();
    Companion core(ui, settings_for(port.number(), fake.string()));
    launch_ready(core);
    EXPECT_NE(ui.titles[Item::State], companion::STOPPED);
    EXPECT_NE(ui.titles[Item::State], companion::REQUEST_FAILED);
    // The wording comes from the transport layer, so only the port number is looked for in it.
    EXPECT_NE(ui.titles[Item::State].find(std::to_string(port.number())), std::string::npos) << ui.titles[Item::State];
    // Without an answer the watcher's state is unknown, so neither change is offered.
    EXPECT_FALSE(ui.enabled[Item::Start]);
    EXPECT_FALSE(ui.enabled[Item::Stop]);
    quit(core);
}

TEST_F(CompanionTest, OpeningFoldersCreatesThemWithoutAServer)
{
    // Never launched: the folder items have to work without a server.
    Companion core(ui, settings_for(port.number()));
    core.choose(Item::OpenInbox);
    core.choose(Item::OpenOutput);
    auto output = home / "Music" / "Kluva";
    EXPECT_TRUE(fs::is_directory(output / "Inbox"));
    EXPECT_EQ(opened_log(), (output / "Inbox").string() + "\n" + output.string() + "\n");
    EXPECT_TRUE(ui.alerts.empty());

    // The desktop reports failure.
    ::setenv("KLUVA_OPEN", "/bin/false", 1);
    core.choose(Item::OpenOutput);
    EXPECT_EQ(ui.alerts, std::vector<std::string> { "Could not open " + output.string() + "." });

    // The folder cannot be made: a file stands where ~/Music should be.
    ui.alerts.clear();
    // The earlier choices created this folder, so it has to go before a file can take its name.
    fs::remove_all(home / "Music");
    write_file(home / "Music", "");
    core.choose(Item::OpenInbox);
    // The opener still fails at this point, yet the only alert is about creating the folder. The
    // companion must stop there and not go on to open it.
    EXPECT_EQ(ui.alerts, std::vector<std::string> { "File exists (os error 17)" });
}

TEST(CompanionAnswers, TopLevelMembersOfWellFormedObjectsOnly)
{
    // An empty running or error means that the text has no top-level member of that name with the
    // right type. For a text that isn't a well-formed object, only the object flag is checked.
    struct Case {
        std::string text;
        bool object;
        std::optional<bool> running;
        std::optional<std::string> error;
    };
    // The string "true" and the number 1 are not taken as booleans. A leading zero, a trailing
    // comma or text after the object makes the whole answer invalid. The last text is well-formed
    // but 10000 arrays deep and must still be refused, so the parser needs a limit on nesting.
    std::vector<Case> cases {
        { R"({"running":true,"inbox":"/x","recent":["a",{"running":false}],"recent_bpms":[120.5,null,-1e3]})", true, true, {} },
        { R"( { "error" : "Watcher is already running" } )", true, {}, "Watcher is already running" },
        { R"({"error":"caf\u00e9 \"x\""})", true, {}, "caf\xc3\xa9 \"x\"" },
        { R"({"running":"true"})", true, {}, {} },
        { R"({"running":1})", true, {}, {} },
        { R"({})", true, {}, {} },
        { R"(["running",true])", false, {}, {} },
        { R"({"running":true)", false, {}, {} },
        { R"({"running":true} x)", false, {}, {} },
        { R"({"running":tru})", false, {}, {} },
        { R"({"a":01})", false, {}, {} },
        { R"({"a":[1,]})", false, {}, {} },
        { "Not found", false, {}, {} },
        { "", false, {}, {} },
        { std::string(100, '[') , false, {}, {} },
        { "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}", false, {}, {} },
    };
    for (auto const& c : cases) {
        // Cut to 80 characters, since the longest case has over 20000.
        SCOPED_TRACE(c.text.substr(0, 80));
        auto members = companion::top_level_members(c.text);
        ASSERT_EQ(members.has_value(), c.object);
        if (!members)
            continue;
        std::optional<bool> running;
        // Keeps the last match. If nested members were listed too, the first case would yield true
        // and then the false from inside "recent", and the comparison below would fail.
        for (auto const& [name, flag] : members->booleans)
            if (name == "running")
                running = flag;
        std::optional<std::string> error;
        for (auto const& [name, text] : members->strings)
            if (name == "error")
                error = text;
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(error, c.error);
    }
}

}
}
