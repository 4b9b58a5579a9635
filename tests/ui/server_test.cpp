// The listener of `kluva-cli ui`: start-up, options, wire limits, slow and
// broken clients, and shutdown, over real loopback sockets.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kluva::testing {
namespace {

// The text is not escaped, so it has to be free of quotes and backslashes.
std::string error_json(std::string const& text) { return "{\"error\":\"" + text + "\"}"; }

TEST(UiCommand, AnnouncesItselfAndChecksItsOptions)
{
    TempDir home;
    {
        // The inner block ends this server before the option cases run. The announcement is
        // compared in full, with the port that was actually bound and the default output folder
        // below the home.
        ServerProcess server(home.path());
        EXPECT_EQ(server.readiness(),
            "Kluva  http://127.0.0.1:" + std::to_string(server.port()) + "/\nOutput  " + (home / "out").string() + "\n");
        EXPECT_EQ(server.interrupt(), 0);
    }
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string error;
    };
    // 70000 is above 65535, the highest port. The row without HOME does name an output folder, so
    // it shows that HOME is needed even then; nullopt there stands for a variable that is removed.
    Case const cases[] = {
        { { "ui", "--port", "70000" }, {}, "number too large to fit in target type" },
        { { "ui", "--port", "8x" }, {}, "invalid digit found in string" },
        { { "ui", "--port" }, {}, "Missing port" },
        { { "ui", "--out" }, {}, "Missing directory" },
        { { "ui", "--verbose" }, {}, "Unknown option --verbose" },
        { { "ui", "--out", home.path().string() }, { { "HOME", std::nullopt } }, "HOME is unset" },
        { { "ui", "--port", "0", "--out", "" }, {}, "cannot make an empty path absolute" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        Env env = c.env;
        // Rows without an environment of their own get the temporary home, so a run does not touch
        // the home of the user who runs the tests.
        if (env.empty())
            env.emplace_back("HOME", home.path().string());
        auto run = run_cli(c.args, env);
        // An option error ends with status 1 and a single line on standard error. A port in use is
        // told apart by status 69, in a test further down.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kluva: " + c.error + "\n");
    }
}

TEST(UiCommand, TerminateAndHangUpStopItLikeAnInterrupt)
{
    // Left to their default action, both signals would kill the process, so an exit status of 0
    // shows that they are caught and lead to an orderly end.
    for (int signal : { SIGTERM, SIGHUP }) {
        SCOPED_TRACE(signal);
        TempDir home;
        ServerProcess server(home.path());
        server.signal(signal);
        EXPECT_EQ(server.wait(), 0);
    }
}

TEST(UiCommand, ExitsWith69WhenThePortIsTaken)
{
    TempDir home;
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the kernel picks a free one on bind, and getsockname reads it
    // back for the command line below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    // The socket is still open and listening during this run, which is what makes the port
    // unavailable. It is closed only afterwards.
    auto run = run_cli({ "ui", "--port", std::to_string(ntohs(address.sin_port)) }, { { "HOME", home.path().string() } });
    ::close(taken);
    EXPECT_EQ(run.status, 69);
    EXPECT_EQ(run.out, "");
    // 98 is the number of EADDRINUSE on Linux.
    EXPECT_EQ(run.err, "kluva: Address already in use (os error 98)\n");
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<ServerProcess>(home.path()); }
    // Includes its line end, so it can be put straight into a raw request. The port is known only
    // once SetUp has started the server.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

    TempDir home;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Listener, EnforcesTheHeadLimitsOnTheWire)
{
    // `total` counts the whole line with its end: "X-Pad: " takes 7 bytes and the line end 2, so
    // 8192 leaves 8183 for the padding. It must be at least 9, or the subtraction wraps around.
    auto line = [](std::size_t total) { return "X-Pad: " + std::string(total - 9, 'p') + "\r\n"; };
    // Each of these lines is far below the limit for one line, so just their sum, above 32768
    // bytes, can be the reason for the refusal.
    std::string short_lines;
    for (int i = 0; short_lines.size() < 33000; ++i)
        short_lines += "X-" + std::to_string(i) + ": " + std::string(60, 's') + "\r\n";
    struct Case {
        char const* name;
        std::string raw;
        int status;
        std::string body;
    };
    // A head that passes the limits shows it by the answer of its route: GET /midi/stop gives the
    // expired text and not a header error. 67108865 is one byte above 64 MiB, and it is refused
    // from the number alone.
    Case const cases[] = {
        { "line of 8192 bytes", "GET /midi/stop HTTP/1.1\r\n" + host() + line(8192) + "\r\n", 400,
            "{\"error\":\"Result has expired. Convert again.\"}" },
        { "line of 8193 bytes", "GET /midi/stop HTTP/1.1\r\n" + host() + line(8193) + "\r\n", 400, error_json("Invalid HTTP headers") },
        { "head over 32768 bytes", "GET / HTTP/1.1\r\n" + host() + short_lines + "\r\n", 400, error_json("Invalid HTTP headers") },
        { "bare LF", "GET /favicon.ico HTTP/1.1\n" + host() + "\n", 400, error_json("Invalid HTTP headers") },
        { "duplicate in two cases", "GET /favicon.ico HTTP/1.1\r\n" + host() + "HOST: 127.0.0.1\r\n\r\n", 400,
            error_json("Duplicate header") },
        { "transfer-encoding", "POST /convert HTTP/1.1\r\n" + host() + "Transfer-Encoding: identity\r\n\r\n", 400,
            error_json("Chunked uploads unsupported") },
        { "length over 64 MiB, no body sent", "POST /convert HTTP/1.1\r\n" + host() + "Content-Length: 67108865\r\n\r\n", 400,
            error_json("Upload exceeds 64 MiB") },
        { "only a blank line", "\r\n", 400, error_json("Empty request") },
        { "method alone", "GET\r\n\r\n", 400, error_json("Missing route") },
        { "favicon", "GET /favicon.ico HTTP/1.1\r\n" + host() + "\r\n", 204, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = round_trip(server->port(), c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }

    // Exactly 64 MiB is read in full before the route answers.
    std::string body(64u * 1024 * 1024, 'b');
    auto full = round_trip(server->port(),
        "POST /watch/stop HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nContent-Length: 67108864\r\n\r\n" + body);
    // 64 * 1024 * 1024 is 67108864, the length announced here, so the largest body allowed is
    // accepted.
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "{}");
}

// Each request announces a 64 MiB body that it does not send, so the refusal has to come from the
// host, the marker, the site or the route alone.
TEST_F(Listener, DecidesFromTheHeadBeforeAnyBodyArrives)
{
    std::string const big = "Content-Length: 67108864\r\n";
    struct Case {
        char const* name;
        std::string head;
        int status;
        std::string body;
    };
    Case const cases[] = {
        { "foreign host", "POST /convert HTTP/1.1\r\nHost: evil.example\r\nX-Kluva: 1\r\n" + big, 403, "Invalid host" },
        { "no marker", "POST /convert HTTP/1.1\r\n" + host() + big, 403, "Invalid local request" },
        { "another site", "POST /convert HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nSec-Fetch-Site: cross-site\r\n" + big, 403,
            "Invalid local request" },
        { "unknown route", "POST /nowhere HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\n" + big, 404, "Unknown route" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The head alone, then the client says it is done sending: an answer
        // that waited for the body would never be the one expected.
        Connection connection(server->port());
        // The heads in the table stop after their last header, so the blank line that completes
        // them is added here.
        ASSERT_TRUE(connection.send(c.head + "\r\n"));
        ::shutdown(connection.fd(), SHUT_WR);
        auto reply = parse_reply(connection.read_all());
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Every deadline at a hundredth of its length: 80 ms for a head, 300 ms plus
// 10 ms per MiB for a body or an answer.
Env const SHORT_DEADLINES { { "KLUVA_DEADLINE_PERCENT", "1" } };

// Counts the entries of the process's fd folder in /proc. The error_code overload does not throw
// when the folder cannot be read, for example because the process has gone, and the result is then
// -1.
long open_descriptors(pid_t pid)
{
    std::error_code error;
    auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<long>(std::distance(entries, fs::directory_iterator()));
}

TEST(ListenerDeadlines, AClientThatStallsIsToldWhyAndTheNextIsServed)
{
    TempDir home;
    ServerProcess server(home.path(), SHORT_DEADLINES);
    std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    struct Case {
        char const* name;
        std::string sent;
    };
    // One case for each point at which a client can stall: before the first byte, within the head,
    // and after two of the four body bytes it announced.
    Case const cases[] = {
        { "nothing sent", "" },
        { "head cut short", "GET /midi/status HTTP/1.1\r\nHo" },
        { "body cut short", "POST /midi/stop HTTP/1.1\r\n" + host + "X-Kluva: 1\r\nContent-Length: 4\r\n\r\nab" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Connection stalled(server.port());
        stalled.send(c.sent);
        // The sending side stays open, so the server sees no end of input, and only its deadline
        // can bring about this reply.
        auto reply = parse_reply(stalled.read_all());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, error_json("Request timed out"));
        EXPECT_EQ(server.call("GET", "/midi/status").status, 200);
    }
}

TEST(ListenerDeadlines, AClientThatDoesNotTakeItsAnswerIsDropped)
{
    TempDir home;
    ServerProcess server(home.path(), SHORT_DEADLINES);
    auto converted = server.call("POST", "/convert", tiny_midi(), { { "X-Filename", "big.mid" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    // Far more than the socket buffers hold, so the answer can only be
    // written while the client reads.
    std::size_t const size = 24u * 1024 * 1024;
    // Replaces the file behind result 1 without a new conversion. The file is read when it is
    // asked for, so the download takes on the new size. At 24 MiB, the shortened deadline for the
    // answer is 300 + 24 * 10 = 540 ms.
    write_file(home / "out" / "big.mid", std::string(size, 'm'));
    // Counted after the conversion and before the slow client connects, so the loop below can tell
    // when both the connection and the file have been closed.
    long idle = open_descriptors(server.pid());
    ASSERT_GT(idle, 0);

    Connection reader(server.port());
    ASSERT_TRUE(reader.send(request(server.port(), "GET", "/download/1")));
    // The connection and the file are open while the answer is under way,
    // and both are closed once the server gives up on the reader.
    while (open_descriptors(server.pid()) != idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reading starts only after the server has given up, so this gets just what was already in the
    // socket buffers: a complete head with the full length, and a body that is shorter.
    auto reply = parse_reply(reader.read_all());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-length"], std::to_string(size));
    EXPECT_LT(reply.body.size(), size);
    EXPECT_EQ(server.call("GET", "/midi/status").status, 200);
}

TEST(ListenerMemory, SurvivesThousandsOfBrokenRequests)
{
    TempDir home;
    // A small quarantine keeps the sanitizer's own bookkeeping out of the figure.
    ServerProcess server(home.path(), Env { { "ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=1:exitcode=99" } });
    std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    std::vector<std::string> shapes = {
        "GET / HTTP/1.1\r\n" + host,            // cut before the blank line
        "GET",                                 // cut in the request line
        "\r\n",                                // empty
        "GET / HTTP/1.1\n\n",                  // bare LF
        "POST /convert HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nshort", // cut body
        "GET / HTTP/1.1\r\n" + std::string(9000, 'x'),                          // endless line
        "GET / HTTP/1.1\r\nBad header line\r\n\r\n",
        "POST /convert HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
        "GET /\xc3\x28 HTTP/1.1\r\n\r\n",
    };
    // The fixed seed gives the same random bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    auto flood = [&](int count) {
        for (int i = 0; i < count; ++i) {
            std::string raw = shapes[static_cast<std::size_t>(i) % shapes.size()];
            // Every third request gets 40 random bytes at its end. `raw` is a copy, so the shapes
            // themselves stay as they are for the next round.
            if (i % 3 == 0) {
                for (int k = 0; k < 40; ++k)
                    raw.push_back(static_cast<char>(random()));
            }
            Connection connection(server.port());
            connection.send(raw);
            ::shutdown(connection.fd(), SHUT_WR);
            // Reads the reply to its end before the next connection is opened, so the requests
            // come one after another.
            connection.read_all();
        }
    };
    // A first round lets buffers and allocator pools reach their usual size, so the later
    // difference shows growth and not warm-up.
    flood(300);
    long before = server.rss_kib();
    flood(3000);
    long after = server.rss_kib();
    auto good = server.call("GET", "/midi/status");
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"\"}");
    EXPECT_GT(before, 0);
    // 4096 KiB over 3000 requests is about 1.4 KiB for each, so losing even a small buffer per
    // request would go over the limit.
    EXPECT_LT(after - before, 4096) << "RSS grew from " << before << " KiB to " << after << " KiB";
    // The leak check of a sanitizer build runs at a normal exit and would end with 99, so the
    // status matters here as well.
    EXPECT_EQ(server.interrupt(), 0);
}

// A pipe for standard error that nobody reads and that is already full, as
// a terminal stopped with Ctrl-S would be: the next write to it blocks.
struct StuckPipe {
    int fds[2] { -1, -1 };
    StuckPipe()
    {
        EXPECT_EQ(::pipe(fds), 0);
        // The write end is made non-blocking just for the filling, so that a full pipe makes write
        // fail instead of hanging the test. The old flags are then put back, because the server's
        // own writes have to block.
        int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        std::string block(4096, 'x');
        while (::write(fds[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, flags);
    }
    // The read end stays open until here. If it were closed sooner, a write would fail with a
    // broken pipe instead of blocking.
    ~StuckPipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

TEST(Shutdown, AStuckTerminalDelaysNoAnswerAndNoShutdown)
{
    TempDir home;
    StuckPipe stuck;
    // `stuck` is declared first and so outlives the server, which gets the full pipe as its
    // standard error.
    ServerProcess server(home.path(), {}, {}, {}, stuck.fds[1]);
    write_file(home / "inbox" / "noise.mp3", "not audio");
    ASSERT_EQ(server.call("POST", "/watch/start", (home / "inbox").string()).body, "{}");

    // The failure goes to the status and to standard error, where it cannot
    // be written; the status route still answers with it.
    std::string status;
    // Gives up after 500 rounds of 20 ms, about ten seconds plus the requests themselves, so a
    // missing error fails the check below.
    for (int i = 0; i < 500 && status.find("noise.mp3: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto reply = server.call("GET", "/watch/status");
        ASSERT_EQ(reply.status, 200) << "the status route did not answer";
        status = reply.body;
    }
    EXPECT_NE(status.find("\"last_error\":\"" + (home / "inbox" / "noise.mp3").string() + ": "), std::string::npos) << status;
    EXPECT_EQ(server.call("GET", "/midi/status").status, 200);

    // The message for standard error still cannot be written at this point, and the exit must not
    // wait for it.
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// Interrupts the server while both background jobs are busy, then reads the MIDI log to see that
// playback was ended properly.
TEST(Shutdown, InterruptStopsTheWatcherAndMidiBeforeExit)
{
    TempDir home;
    ServerProcess server(home.path(), Env { { "KLUVA_MIDI_LOG", (home / "midi.log").string() } });
    // A note held for a minute keeps playback busy until the interrupt.
    auto converted = server.call("POST", "/convert", tiny_midi(480 * 120), { { "X-Filename", "long.mid" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    ASSERT_EQ(server.call("POST", "/watch/start", (home / "inbox").string()).body, "{}");
    ASSERT_EQ(server.call("POST", "/midi/send/1").body, "{\"starting\":true}");
    // Playback starts on its own thread; the note is on once the log shows it.
    while (slurp(home / "midi.log").find(" 90 3c 64") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(server.call("GET", "/midi/status").body.find("\"playing\":true"), std::string::npos);
    EXPECT_NE(server.call("GET", "/watch/status").body.find("\"running\":true"), std::string::npos);

    EXPECT_EQ(server.interrupt(), 0);
    // The note was ended by the playback thread before the process went away.
    std::string log = slurp(home / "midi.log");
    // The searches below start at the note-on, so a message sent before it cannot pass for the end
    // of the note. 80 3c is the note-off for the same note 60, and b0 7b 00 is All Notes Off.
    auto on = log.find(" 90 3c 64");
    ASSERT_NE(on, std::string::npos) << log;
    EXPECT_NE(log.find(" 80 3c", on), std::string::npos) << log;
    EXPECT_NE(log.find(" b0 7b 00", on), std::string::npos) << log;
}

}
}
