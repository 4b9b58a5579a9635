// Many clients at once against a real `kluva-cli ui`: slow, silent and
// long-running requests must not hold up anyone else, and shared state stays
// right when requests overlap.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kluva::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The median time of a few status requests, and whether all were answered.
Clock::duration status_time(ServerProcess const& server, std::string const& route = "/watch/status")
{
    std::vector<Clock::duration> times;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        auto reply = server.call("GET", route);
        times.push_back(Clock::now() - start);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

long open_descriptors(pid_t pid)
{
    std::error_code error;
    auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? -1 : static_cast<long>(std::distance(entries, fs::directory_iterator()));
}

// Whether the server has written something back (or closed) within `wait`.
bool answered(int fd, std::chrono::milliseconds wait)
{
    pollfd ready { fd, POLLIN, 0 };
    return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

std::string error_json(std::string const& text) { return "{\"error\":\"" + text + "\"}"; }

// A stand-in for an HTTP AI service that takes a request and then says
// nothing for 20 s, or until released.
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
        thread_ = std::thread([this] {
            pollfd wait { listener_, POLLIN, 0 };
            if (::poll(&wait, 1, 20000) <= 0)
                return;
            int client = ::accept(listener_, nullptr, nullptr);
            char buffer[4096];
            if (::recv(client, buffer, sizeof buffer, 0) > 0)
                received_.set_value();
            auto until = Clock::now() + 20s;
            while (!released_.load() && Clock::now() < until)
                std::this_thread::sleep_for(20ms);
            ::close(client);
        });
    }
    ~HangingService()
    {
        released_.store(true);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Resolved once the request has arrived.
    std::future<void> request_received() { return received_.get_future(); }
    void release() { released_.store(true); }

private:
    int listener_ { -1 };
    int port_ { 0 };
    std::promise<void> received_;
    std::atomic<bool> released_ { false };
    std::thread thread_;
};

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<ServerProcess>(home.path()); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }

    TempDir home;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Concurrency, ATricklerAndSilentSocketsDelayNobodyAndTheTricklerIsCutOff)
{
    auto alone = status_time(*server);

    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(std::make_unique<Connection>(server->port()));
    // One byte a second of a head that never ends: each byte would restart a
    // per-read timeout, so only a deadline for the whole head stops it.
    Connection trickler(server->port());
    auto started = Clock::now();
    std::string endless = "GET /watch/status HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(200, 's');
    auto trickle = std::async(std::launch::async, [&] {
        for (char c : endless) {
            if (!trickler.send(std::string(1, c)) || answered(trickler.fd(), 1000ms))
                break;
        }
        return std::pair(parse_reply(trickler.read_all()), Clock::now() - started);
    });
    std::this_thread::sleep_for(300ms);

    auto loaded = status_time(*server);
    EXPECT_LT(loaded, alone + 100ms) << "alone " << alone.count() << " ns, with slow clients " << loaded.count() << " ns";
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);

    auto [reply, after] = trickle.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_json("Request timed out"));
    EXPECT_GE(after, 7500ms);
    // The silent ones were answered the same way at their own deadline.
    for (auto& connection : silent)
        EXPECT_EQ(parse_reply(connection->read_all()).body, error_json("Request timed out"));
}

TEST_F(Concurrency, ASlowReaderOfALargeDownloadDelaysNobody)
{
    auto converted = server->call("POST", "/convert", tiny_midi(), { { "X-Filename", "big.mid" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    // The published file is swapped for one far larger than the socket
    // buffers, so the answer cannot be written before the client reads it.
    std::string large(48u * 1024 * 1024, 'm');
    write_file(home / "out" / "big.mid", large);
    auto alone = status_time(*server);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string get = request(server->port(), "GET", "/download/1");
    ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    ASSERT_TRUE(answered(fd, 10000ms));
    char first[1024];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
    EXPECT_TRUE(std::string_view(first, 15).starts_with("HTTP/1.1 200 OK"));
    std::this_thread::sleep_for(300ms);

    auto loaded = status_time(*server);
    EXPECT_LT(loaded, alone + 100ms) << "alone " << alone.count() << " ns, beside the slow reader " << loaded.count() << " ns";
    ::close(fd);
}

TEST_F(Concurrency, AHangingAiServiceDelaysNoStatusRequest)
{
    HangingService service;
    write_file(home / "Library/Application Support/Kluva/ai.json",
        "{\"mode\":\"api\",\"name\":\"\",\"provider\":\"custom\",\"model\":\"m\",\"endpoint\":\"" + service.url()
            + "\",\"api_key\":\"sk-test-0000\",\"cmd\":\"\",\"args\":\"\"}");
    auto received = service.request_received();
    std::atomic<bool> chat_done { false };
    auto chat = std::async(std::launch::async, [&] {
        auto reply = server->call("POST", "/ai/chat", "{\"prompt\":\"quel tempo ?\"}");
        chat_done.store(true);
        return reply;
    });
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);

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
        // Stalled for a while in the middle of the head, then completed.
        { "GET /midi/status HTTP/1.1\r\nHo", "st: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n", 200, idle_midi },
        // Stalled in the body.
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
                if (!shape.rest.empty()) {
                    std::this_thread::sleep_for(400ms);
                    connection.send(shape.rest);
                }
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
        for (int i = 0; i < 150 && now != expected; ++i) {
            std::this_thread::sleep_for(100ms);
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
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server->call("GET", "/midi/status").status, 200);
    long during = server->rss_kib();
    EXPECT_LT(during - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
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
    std::this_thread::sleep_for(200ms);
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

TEST_F(Concurrency, ATerminatedServerFinishesWhatRunsAndClosesTheRest)
{
    Connection silent(server->port());
    // A request under way: its head is in, the end of its body comes later.
    Connection running(server->port());
    ASSERT_TRUE(running.send("POST /midi/stop HTTP/1.1\r\n" + host() + "X-Kluva: 1\r\nContent-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(200ms);
    server->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);

    // Nobody new is served once the server is stopping.
    auto late = std::async(std::launch::async, [&] { return server->call("GET", "/midi/status"); });
    ASSERT_TRUE(running.send("cd"));
    auto finished = parse_reply(running.read_all());
    EXPECT_EQ(finished.status, 200);
    EXPECT_EQ(finished.body, "{}");
    // Closed at the end of the grace time, before its own deadline would have
    // brought it an answer.
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(late.get().status, 0);
    EXPECT_EQ(server->wait(), 0);
}

}
}
