// Many clients at once against a real `kluva-cli ui`: slow, silent and
// long-running requests must not hold up anyone else, and shared state stays
// right when requests overlap.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kluva::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Status requests are answered from memory: they show whether the server is
// still serving while other clients hold connections open.
void expect_status_answers(ServerProcess const& server)
{
    for (char const* route : { "/watch/status", "/midi/status" }) {
        auto reply = server.call("GET", route);
        EXPECT_EQ(reply.status, 200) << route << " " << reply.body;
    }
}

// Deadlines ten times their normal length, so that a stalled client is
// certain to outlast whatever the test does beside it; and a hundredth of
// it, so that one can be seen to pass at once.
Env const LONG_DEADLINES { { "KLUVA_DEADLINE_PERCENT", "1000" } };
Env const SHORT_DEADLINES { { "KLUVA_DEADLINE_PERCENT", "1" } };

long open_descriptors(pid_t pid)
{
    std::error_code error;
    auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<long>(std::distance(entries, fs::directory_iterator()));
}

// Whether the server has written something back (or closed) within `wait`;
// -1 waits as long as it takes.
bool answered(int fd, int wait_ms)
{
    pollfd ready { fd, POLLIN, 0 };
    return ::poll(&ready, 1, wait_ms) > 0;
}

// Whether a new connection to `port` is refused. A connection that is taken
// is given a request and read to its end, so that it does not stay open as
// one more silent client.
bool refuses(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    if (!refused) {
        std::string status = request(port, "GET", "/midi/status");
        if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) > 0) {
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
    }
    ::close(fd);
    return refused;
}

std::string error_json(std::string const& text) { return "{\"error\":\"" + text + "\"}"; }

// A stand-in for an HTTP AI service that takes a request and then says
// nothing until it is released.
class HangingService {
public:
    HangingService()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (::pipe(release_) != 0)
            throw std::runtime_error("pipe");
        thread_ = std::thread([this] {
            if (!ready_before_release(listener_))
                return;
            int client = ::accept(listener_, nullptr, nullptr);
            char buffer[4096];
            if (::recv(client, buffer, sizeof buffer, 0) > 0)
                received_.set_value();
            ready_before_release(release_[0]);
            ::close(client);
        });
    }
    ~HangingService()
    {
        release();
        thread_.join();
        ::close(listener_);
        ::close(release_[0]);
        ::close(release_[1]);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Resolved once the request has arrived.
    std::future<void> request_received() { return received_.get_future(); }
    // Closes the connection without an answer.
    void release()
    {
        if (!released_.exchange(true))
            (void)!::write(release_[1], "", 1);
    }

private:
    // Waits until `fd` is readable or the service is released; true for the
    // first.
    bool ready_before_release(int fd)
    {
        pollfd waits[] = { { fd, POLLIN, 0 }, { release_[0], POLLIN, 0 } };
        while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        return (waits[0].revents & POLLIN) != 0 && waits[1].revents == 0;
    }

    int listener_ { -1 };
    int port_ { 0 };
    int release_[2] { -1, -1 };
    std::promise<void> received_;
    std::atomic<bool> released_ { false };
    std::thread thread_;
};

void write_ai_config(fs::path const& home, HangingService const& service)
{
    write_file(home / "Library/Application Support/Kluva/ai.json",
        "{\"mode\":\"api\",\"name\":\"\",\"provider\":\"custom\",\"model\":\"m\",\"endpoint\":\"" + service.url()
            + "\",\"api_key\":\"sk-test-0000\",\"cmd\":\"\",\"args\":\"\"}");
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(Env const& env = {}) { server = std::make_unique<ServerProcess>(home.path(), env); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

    TempDir home;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Concurrency, StalledClientsDelayNobody)
{
    start(LONG_DEADLINES);
    // Connected first, so the server takes them in before the status
    // requests: a server that waited for them would answer those only after
    // their deadlines had cut them off.
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 5; ++i)
        stalled.push_back(std::make_unique<Connection>(server->port()));
    for (std::string const& piece : { "GET /watch/status HTTP/1.1\r\nHo"s,
             "POST /midi/stop HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nContent-Length: 4\r\n\r\nab" }) {
        stalled.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(stalled.back()->send(piece));
    }

    expect_status_answers(*server);
    for (auto& connection : stalled)
        EXPECT_FALSE(answered(connection->fd(), 0)) << "a stalled client was answered before the status requests";
}

TEST_F(Concurrency, ATricklerIsCutOffAtTheDeadlineOfTheWholeHead)
{
    start(SHORT_DEADLINES);
    // A byte every few milliseconds of a head that never ends: each byte would
    // restart a per-read timeout, so only a deadline for the whole head stops
    // it while it still trickles.
    Connection trickler(server->port());
    std::string endless = "GET /watch/status HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(4000, 's');
    std::size_t sent = 0;
    while (sent < endless.size() && trickler.send(endless.substr(sent, 1)) && !answered(trickler.fd(), 20))
        ++sent;
    EXPECT_LT(sent, endless.size()) << "the head was never cut off while it trickled";
    auto reply = parse_reply(trickler.read_all());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_json("Request timed out"));
    expect_status_answers(*server);
}

TEST_F(Concurrency, ASlowReaderOfALargeDownloadDelaysNobody)
{
    start(LONG_DEADLINES);
    auto converted = server->call("POST", "/convert", tiny_midi(), { { "X-Filename", "big.mid" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    // The published file is swapped for one far larger than the socket
    // buffers, so the answer cannot be written before the client reads it.
    std::size_t const size = 24u * 1024 * 1024;
    write_file(home / "out" / "big.mid", std::string(size, 'm'));

    Connection reader(server->port());
    ASSERT_TRUE(reader.send(request(server->port(), "GET", "/download/1")));
    ASSERT_TRUE(answered(reader.fd(), -1));

    // The download is under way and not taken; the status requests are
    // answered all the same, and the download then arrives whole.
    expect_status_answers(*server);
    auto reply = parse_reply(reader.read_all());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), size);
}

TEST_F(Concurrency, AHangingAiServiceDelaysNoStatusRequest)
{
    HangingService service;
    write_ai_config(home.path(), service);
    auto received = service.request_received();
    std::atomic<bool> chat_done { false };
    auto chat = std::async(std::launch::async, [&] {
        auto reply = server->call("POST", "/ai/chat", "{\"prompt\":\"quel tempo ?\"}");
        chat_done.store(true);
        return reply;
    });
    received.wait();

    // The assistant is still waiting while the status comes back.
    auto status = server->call("GET", "/watch/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(status.body.starts_with("{\"running\":false,")) << status.body;
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);
    EXPECT_FALSE(chat_done.load());

    service.release();
    auto reply = chat.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("{\"error\":")) << reply.body;
}

TEST_F(Concurrency, TwoHundredMixedClientsAllGetTheirAnswersAndNothingLeaks)
{
    struct Shape {
        std::string first;
        std::string rest;
        int status;
        std::string body;
    };
    std::string const idle_midi = "{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"\"}";
    std::vector<Shape> const shapes = {
        { "GET /midi/status HTTP/1.1\r\n" + host() + "\r\n", "", 200, idle_midi },
        { "GET /favicon.ico HTTP/1.1\r\n" + host() + "\r\n", "", 204, "" },
        { "GET /midi/status HTTP/1.1\n" + host() + "\n", "", 400, error_json("Invalid HTTP headers") },
        { "GET /midi/status HTTP/1.1\r\n" + host() + "HOST: x\r\n\r\n", "", 400, error_json("Duplicate header") },
        { "GET /download/7 HTTP/1.1\r\n" + host() + "\r\n", "", 400, error_json("Result has expired. Convert again.") },
        // Sent in two pieces, split in the middle of the head.
        { "GET /midi/status HTTP/1.1\r\nHo", "st: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n", 200, idle_midi },
        // Split in the body.
        { "POST /midi/stop HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nContent-Length: 4\r\n\r\nab", "cd", 200, "{}" },
        // Abandoned half-way: no answer is awaited.
        { "GET /midi/status HTTP/1.1\r\n", "", 0, "" },
    };
    auto round = [&] {
        std::vector<std::thread> clients;
        std::atomic<int> wrong { 0 };
        for (int i = 0; i < 200; ++i) {
            clients.emplace_back([&, i] {
                Shape const& shape = shapes[static_cast<std::size_t>(i) % shapes.size()];
                Connection connection(server->port());
                connection.send(shape.first);
                if (shape.status == 0)
                    return;
                if (!shape.rest.empty())
                    connection.send(shape.rest);
                auto reply = parse_reply(connection.read_all());
                if (reply.status != shape.status || reply.body != shape.body) {
                    ++wrong;
                    ADD_FAILURE() << "shape " << i % shapes.size() << ": " << reply.status << " " << reply.body;
                }
            });
        }
        for (auto& client : clients)
            client.join();
        EXPECT_EQ(wrong.load(), 0);
    };
    // Everything closed, abandoned connections included, brings the count
    // back to where it started; a connection left open would keep it up.
    auto settled = [&](long expected) {
        long now = open_descriptors(server->pid());
        for (int i = 0; i < 1200 && now != expected; ++i) {
            std::this_thread::sleep_for(50ms);
            now = open_descriptors(server->pid());
        }
        return now;
    };

    long descriptors = open_descriptors(server->pid());
    ASSERT_GT(descriptors, 0);
    round();
    EXPECT_EQ(settled(descriptors), descriptors);
    long before = server->rss_kib();
    round();
    round();
    EXPECT_EQ(settled(descriptors), descriptors);
    long after = server->rss_kib();
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, 8192) << "RSS grew from " << before << " KiB to " << after << " KiB";
    EXPECT_EQ(server->interrupt(), 0);
}

TEST_F(Concurrency, PromisedBodiesCostOnlyWhatArrives)
{
    // Twenty clients announce the largest body and send a few bytes of it;
    // buffers sized by the promise would take over a gigabyte.
    long before = server->rss_kib();
    std::vector<std::unique_ptr<Connection>> promising;
    for (int i = 0; i < 20; ++i) {
        promising.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(promising.back()->send(
            "POST /convert HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nContent-Length: 67108864\r\n\r\nsome bytes"));
    }
    // The bytes were in the server's socket queues before the first status
    // request connected. Connections are taken in order and every readable
    // one is read in the round of the loop that sees it, so once a second
    // status request has been answered after the first, all twenty have
    // been read.
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);
    long during = server->rss_kib();
    EXPECT_LT(during - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
}

TEST_F(Concurrency, BodiesShareOneBoundAcrossConnections)
{
    // Five uploads announced at the largest size, their bytes still on their
    // way: four take the whole bound, and whichever comes last is told at
    // once that the server is busy.
    std::string const head = "POST /inspect HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nX-Filename: big.wav\r\nContent-Length: 67108864\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> holders;
    std::vector<pollfd> waits;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(holders.back()->send(head + "RIFF"));
        waits.push_back({ holders.back()->fd(), POLLIN, 0 });
    }
    ASSERT_EQ(::poll(waits.data(), waits.size(), 30000), 1);
    auto refused = std::ranges::find_if(waits, [](pollfd const& wait) { return wait.revents != 0; });
    std::size_t const turned_away = static_cast<std::size_t>(refused - waits.begin());
    auto busy = parse_reply(holders[turned_away]->read_all());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, error_json("Server busy"));
    holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(turned_away));

    // Any other body must wait for a share; what needs none is served as ever.
    std::string const small = request(server->port(), "POST", "/inspect", "some bytes", { { "X-Filename", "small.wav" } });
    EXPECT_EQ(round_trip(server->port(), small).status, 503);
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);
    EXPECT_EQ(server->call("POST", "/midi/stop").body, "{}");

    // A holder that goes away gives its share back, once the server has seen
    // it go.
    holders.pop_back();
    Reply admitted;
    for (int i = 0; i < 500 && (admitted = round_trip(server->port(), small)).status == 503; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(admitted.status, 400);
    EXPECT_NE(admitted.body, error_json("Server busy"));
}

TEST_F(Concurrency, TwoUploadsAtOnceGetTheirOwnIdsAndNames)
{
    // Two different files under one name, held back by their last byte and
    // then released together.
    std::vector<std::string> uploads;
    for (std::uint32_t ticks : { 480u, 960u })
        uploads.push_back(request(server->port(), "POST", "/convert", tiny_midi(ticks), { { "X-Filename", "same.mid" } }));
    std::vector<std::unique_ptr<Connection>> connections;
    for (auto const& upload : uploads) {
        connections.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(connections.back()->send(upload.substr(0, upload.size() - 1)));
    }
    for (std::size_t i = 0; i < uploads.size(); ++i)
        ASSERT_TRUE(connections[i]->send(uploads[i].substr(uploads[i].size() - 1)));
    auto other = std::async(std::launch::async, [&] { return parse_reply(connections[1]->read_all()); });
    auto replies = std::vector { parse_reply(connections[0]->read_all()), other.get() };

    std::set<std::string> ids, names, contents;
    for (auto const& reply : replies) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_TRUE(reply.body.starts_with("{\"id\":")) << reply.body;
        std::string id = reply.body.substr(6, reply.body.find(',') - 6);
        auto name_at = reply.body.find("\"name\":\"") + 8;
        std::string name = reply.body.substr(name_at, reply.body.find('"', name_at) - name_at);
        ids.insert(id);
        names.insert(name);
        // Each id leads to the file its answer names.
        auto download = server->call("GET", "/download/" + id);
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.body, slurp(home / "out" / name)) << id << " " << name;
        contents.insert(download.body);
    }
    EXPECT_EQ(ids, (std::set<std::string> { "1", "2" }));
    EXPECT_EQ(names, (std::set<std::string> { "same.mid", "same-2.mid" }));
    EXPECT_EQ(contents.size(), 2u);
}

TEST_F(Concurrency, ATerminatedServerRefusesNewClientsAndFinishesWhatRuns)
{
    // A grace time long enough that the running request is sure to end
    // within it.
    start(LONG_DEADLINES);
    HangingService service;
    write_ai_config(home.path(), service);
    auto received = service.request_received();
    auto chat = std::async(std::launch::async, [&] { return server->call("POST", "/ai/chat", "{\"prompt\":\"quel tempo ?\"}"); });
    received.wait();

    server->signal(SIGTERM);
    // New clients are refused once the server has seen the signal.
    while (!refuses(server->port()))
        std::this_thread::sleep_for(10ms);
    // The request under way is answered: the service's silence is its error.
    service.release();
    auto reply = chat.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("{\"error\":")) << reply.body;
    EXPECT_EQ(server->wait(), 0);
}


// A conversion under way when the server is told to stop is finished and
// answered, so a client never has to ask again for work that was done;
// connections with nothing under way are closed at once.
TEST(ConcurrencyShutdown, ATerminatedServerAnswersTheConversionItIsRunning)
{
    TempDir home;
    fs::path const started = home / "probe-started";
    fs::path const release = home / "probe-release";
    // The probe says when the conversion has begun and goes on only when the
    // test lets it, so the signal surely arrives in the middle.
    fs::path const probe = home / "ffprobe";
    write_file(probe, "#!/bin/sh\n: > '" + started.string() + "'\nwhile [ ! -e '" + release.string()
            + "' ]; do sleep 0.05; done\nexec /usr/bin/ffprobe \"$@\"\n");
    fs::permissions(probe, fs::perms::owner_all);
    fs::path const wav = home / "tone.wav";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=1", wav.string() });
    ServerProcess server(home.path(), Env { { "KLUVA_FFPROBE", probe.string() } });

    Connection idle(server.port());
    auto conversion = std::async(std::launch::async,
        [&] { return server.call("POST", "/convert", slurp(wav), { { "X-Filename", "tone.wav" } }); });
    for (int i = 0; i < 1500 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(started));
    server.signal(SIGTERM);
    EXPECT_EQ(idle.read_all(), "");

    write_file(release, "");
    auto reply = conversion.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with("{\"id\":1,\"name\":\"tone.wav\",")) << reply.body;
    EXPECT_EQ(server.wait(), 0);
    EXPECT_TRUE(fs::exists(home / "out" / "tone.wav.kluva.json"));
}

}
}
