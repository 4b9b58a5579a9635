#include "base/paths.h"
#include "convert/convert.h"
#include "platform/signals.h"
#include "platform/handoff.h"
#include "platform/socket.h"
#include "ui/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kluva::ui {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the loop waits for events before it looks at the interrupt flag
// again.
constexpr int TICK_MS = 40;
// Requests handled at once. Further complete requests wait for a free worker
// in the order they arrived; reading and writing never occupy a worker, so a
// slow or silent client costs one open connection and nothing else.
constexpr std::size_t WORKERS = 16;
// The server's deadlines at their normal length. The environment variable
// KLUVA_DEADLINE_PERCENT, read once at start, scales all of them together;
// it exists for tests, which shorten them to see a deadline pass in a
// fraction of a second, or lengthen them to make a stalled client certain to
// outlast what is measured beside it.
struct Deadlines {
    // The whole head must arrive within this time of the connection's
    // acceptance.
    Clock::duration head { 8s };
    // A body must arrive, and an answer be taken by the client, within this
    // time plus `per_mib` for each MiB.
    Clock::duration transfer_floor { 30s };
    Clock::duration per_mib { 1s };
    // After refusing a request, unread input is dropped for at most this
    // long before the connection is closed.
    Clock::duration drain { 2s };
    // After an interrupt, how long requests already under way may still
    // finish.
    Clock::duration shutdown_grace { 2s };

    static Deadlines from_environment();

    Clock::duration transfer(std::uint64_t bytes) const
    {
        constexpr std::uint64_t MIB = 1024 * 1024;
        return transfer_floor + per_mib * static_cast<std::int64_t>((bytes + MIB - 1) / MIB);
    }
};

Deadlines Deadlines::from_environment()
{
    Deadlines deadlines;
    char const* text = std::getenv("KLUVA_DEADLINE_PERCENT");
    if (text == nullptr)
        return deadlines;
    std::string_view digits(text);
    unsigned percent = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    // Anything but a whole number from 1 to 10000 leaves the deadlines alone.
    if (error != std::errc() || end != digits.data() + digits.size() || percent == 0 || percent > 10000)
        return deadlines;
    for (auto* deadline : { &deadlines.head, &deadlines.transfer_floor, &deadlines.per_mib, &deadlines.drain,
             &deadlines.shutdown_grace })
        *deadline = *deadline * percent / 100;
    return deadlines;
}

// Bytes that request bodies may hold across all connections at once. A body
// is counted in full from the moment its head is admitted until its request
// has been handled; past the bound a request is answered "Server busy".
constexpr std::uint64_t BODY_BUDGET = 4 * MAX_BODY;
// A body up to this size leaves in the same segment as the head, so no
// delayed acknowledgement can hold it back.
constexpr std::size_t SMALL_BODY = 16 * 1024;
// Bytes moved per read or write call, and calls per readiness event, so one
// fast client cannot keep the loop from the others.
constexpr std::size_t IO_STEP = 64 * 1024;
constexpr int IO_ROUNDS = 16;
constexpr char const* TIMED_OUT = "Request timed out";

// A refused request's unread input is dropped up to this many bytes.
constexpr std::size_t DRAIN_BYTES = 4 * 1024 * 1024;

// Keys of the two descriptors that are not connections.
constexpr std::uint64_t LISTENER_KEY = 0;
constexpr std::uint64_t WAKE_KEY = 1;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Result<void> set_blocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return fail_errno();
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(fd, F_SETFL, flags) < 0)
        return fail_errno();
    return {};
}

// A route's answer, or the error response for its failure.
Response respond(Result<Response> handled)
{
    return handled ? std::move(*handled) : Response::error(handled.error());
}

// The share of BODY_BUDGET one request holds; given back when dropped, on
// whichever thread that happens.
class Reservation {
public:
    Reservation() = default;
    Reservation(std::atomic<std::uint64_t>& held, std::uint64_t bytes) : held_(&held), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept
        : held_(std::exchange(other.held_, nullptr))
        , bytes_(other.bytes_)
    {
    }
    Reservation& operator=(Reservation&& other) noexcept
    {
        release();
        held_ = std::exchange(other.held_, nullptr);
        bytes_ = other.bytes_;
        return *this;
    }
    ~Reservation() { release(); }

private:
    void release()
    {
        if (held_)
            held_->fetch_sub(bytes_);
        held_ = nullptr;
    }

    std::atomic<std::uint64_t>* held_ { nullptr };
    std::uint64_t bytes_ { 0 };
};

// Takes `bytes` of the budget, or nothing when that would pass the bound.
std::optional<Reservation> reserve(std::atomic<std::uint64_t>& held, std::uint64_t bytes)
{
    std::uint64_t now = held.load();
    do {
        if (now + bytes > BODY_BUDGET)
            return std::nullopt;
    } while (!held.compare_exchange_weak(now, now + bytes));
    return Reservation(held, bytes);
}

Response status_error(std::uint16_t status, char const* text)
{
    Response response = Response::error(Error::message(text));
    response.status = status;
    return response;
}

// Runs `handle` for complete requests on a fixed set of threads, first come
// first served, and hands each answer back to the loop, which it wakes
// through `wake`.
class Workers {
public:
    struct Answer {
        std::uint64_t key;
        Response response;
    };

    explicit Workers(Server& server) : server_(server) {}
    Workers(Workers const&) = delete;
    Workers& operator=(Workers const&) = delete;
    ~Workers() { stop(); }

    Result<void> start(int wake)
    {
        wake_ = wake;
        try {
            for (std::size_t i = 0; i < WORKERS; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (std::system_error const& error) {
            return fail_errno(error.code().value());
        }
        return {};
    }

    void submit(std::uint64_t key, Request request, Reservation reservation)
    {
        {
            std::lock_guard lock(lock_);
            waiting_.push_back({ key, std::move(request), std::move(reservation) });
        }
        ready_.notify_one();
    }

    // Takes back the requests no worker has started, and returns their keys.
    std::vector<std::uint64_t> withdraw_waiting()
    {
        std::lock_guard lock(lock_);
        std::vector<std::uint64_t> keys;
        for (auto const& waiting : waiting_)
            keys.push_back(waiting.key);
        waiting_.clear();
        return keys;
    }

    std::vector<Answer> collect()
    {
        std::lock_guard lock(lock_);
        return std::exchange(answers_, {});
    }

    // Drops the requests not yet started and waits for those under way: a
    // conversion cannot be abandoned halfway without leaving its stage behind.
    void stop()
    {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            waiting_.clear();
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    void work()
    {
        std::unique_lock lock(lock_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_)
                return;
            Submitted next = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            Response response = respond(handle(server_, next.request));
            std::uint64_t const key = next.key;
            // The body and its share of the budget go before the answer does.
            next = {};
            lock.lock();
            answers_.push_back({ key, std::move(response) });
            // A full pipe already holds a wake-up.
            (void)!::write(wake_, "", 1);
        }
    }

    Server& server_;
    int wake_ { -1 };
    std::mutex lock_;
    std::condition_variable ready_;
    struct Submitted {
        std::uint64_t key { 0 };
        Request request;
        Reservation reservation;
    };
    std::deque<Submitted> waiting_;
    std::vector<Answer> answers_;
    bool stopping_ { false };
    std::vector<std::thread> threads_;
};

// One client connection: its request is read, handled on a worker, and its
// answer written, each under a deadline for the whole step rather than for
// each system call, so a client that trickles bytes gains nothing by it.
struct Connection {
    enum class Phase { Reading, Handling, Writing, Draining };

    explicit Connection(int fd) : fd(fd) {}
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() { ::close(fd); }

    int fd;
    Phase phase { Phase::Reading };
    Clock::time_point deadline;
    // What the loop waits for on `fd` (POLLIN, POLLOUT); 0 while a worker
    // handles the request.
    short events { POLLIN };
    RequestReader reader;
    // Whether any byte of a request has arrived: a connection without one is
    // idle and is closed at once when the server stops.
    bool started { false };
    // The body's share of the budget, from admission until handled.
    Reservation reservation;

    // What is left to send: `out` from `sent`, then `tail`, then the rest of
    // the file of a `File` body.
    std::optional<Response> response;
    std::string out;
    std::size_t sent { 0 };
    std::string_view tail;
    int file { -1 };
    // A refused request may have left input unread: it is drained before
    // closing, or the system would reset the connection and the client could
    // lose the answer.
    bool refused { false };
    std::size_t drained { 0 };
};

// The event loop: accepts connections, reads requests and writes answers
// without ever blocking on a client, and passes complete requests to the
// workers.
class Loop {
public:
    Loop(Server& server, Descriptor listener, Deadlines deadlines)
        : server_(server)
        , listener_(std::move(listener))
        , deadlines_(deadlines)
        , workers_(server)
    {
    }

    Result<void> start()
    {
        auto [read_end, write_end] = TRY(platform::wake_pipe());
        wake_read_ = std::make_unique<Descriptor>(read_end);
        wake_write_ = std::make_unique<Descriptor>(write_end);
        rlimit files {};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // Room is left for what the routes open: uploads, results, tools.
        open_limit_ = std::clamp<rlim_t>(files.rlim_cur / 2, 32, 8192);
        return workers_.start(write_end);
    }

    Result<void> run();

    // Stops the workers once the loop is over; see `Workers::stop`.
    void stop_workers() { workers_.stop(); }

private:
    Result<void> accept_all();
    void read_request_bytes(std::uint64_t key, Connection& connection);
    void answer(std::uint64_t key, Connection& connection, Response response, bool refused);
    void write_answer(std::uint64_t key, Connection& connection);
    void drain(std::uint64_t key, Connection& connection);
    void close(std::uint64_t key) { connections_.erase(key); }
    void deliver_answers();
    void enforce_deadlines();
    void dispatch(std::uint64_t key);
    Result<void> wait_and_dispatch();
    void begin_stopping();
    // Decides from the head alone whether the request goes on; false when
    // it has been answered instead.
    bool admit_head(std::uint64_t key, Connection& connection);

    Server& server_;
    // Closed as soon as the server stops, so that new clients are refused at
    // once instead of waiting in the queue for an answer that never comes.
    std::optional<Descriptor> listener_;
    Deadlines const deadlines_;
    std::unique_ptr<Descriptor> wake_read_;
    std::unique_ptr<Descriptor> wake_write_;
    Workers workers_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t next_key_ { WAKE_KEY + 1 };
    std::size_t open_limit_ { 0 };
    // Bytes held by admitted request bodies; see BODY_BUDGET.
    std::atomic<std::uint64_t> body_bytes_ { 0 };
    bool accepting_ { true };
    bool stopping_ { false };
    // When accepting was paused, when to try again.
    Clock::time_point resume_accepting_;
    Clock::time_point next_deadline_ { Clock::time_point::max() };
    // Rebuilt for every wait: what each descriptor waits for, and its key.
    std::vector<pollfd> waits_;
    std::vector<std::uint64_t> keys_;
};

Result<void> Loop::accept_all()
{
    while (connections_.size() < open_limit_) {
        auto accepted = platform::accept_connection(listener_->get());
        if (!accepted) {
            int code = accepted.error().os_error().value_or(0);
            // A client that gave up between readiness and accept is not a
            // reason to stop serving everyone else.
            if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED)
                return {};
            if (code == EINTR)
                continue;
            // Out of descriptors or memory: the waiting clients stay queued
            // by the system until something is released.
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                accepting_ = false;
                resume_accepting_ = Clock::now() + std::chrono::milliseconds(TICK_MS);
                return {};
            }
            return std::unexpected(accepted.error());
        }
        int fd = *accepted;
        // Each answer is complete once written; there is nothing to coalesce.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::uint64_t key = next_key_++;
        auto& connection = *connections_.emplace(key, std::make_unique<Connection>(fd)).first->second;
        connection.deadline = Clock::now() + deadlines_.head;
        next_deadline_ = std::min(next_deadline_, connection.deadline);
        // The request has often arrived with the connection already.
        read_request_bytes(key, connection);
    }
    accepting_ = false;
    resume_accepting_ = Clock::now();
    return {};
}

void Loop::read_request_bytes(std::uint64_t key, Connection& connection)
{
    char buffer[IO_STEP];
    for (int round = 0; round < IO_ROUNDS; ++round) {
        ssize_t got = ::recv(connection.fd, buffer, std::min(sizeof buffer, connection.reader.wanted()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got < 0)
            return answer(key, connection, Response::error(Error::from_errno()), true);
        if (got == 0)
            return answer(key, connection, Response::error(connection.reader.end()), true);
        connection.started = true;
        std::string_view bytes(buffer, static_cast<std::size_t>(got));
        for (;;) {
            auto progress = connection.reader.feed(bytes);
            if (!progress)
                return answer(key, connection, Response::error(progress.error()), true);
            if (*progress == RequestReader::Progress::Head) {
                if (!admit_head(key, connection))
                    return;
                continue;
            }
            if (*progress == RequestReader::Progress::More)
                break;
            Request request = connection.reader.take();
            // What is answered from memory is answered here, sparing it the
            // trip to a worker and back.
            if (quick(request))
                return answer(key, connection, respond(handle(server_, request)), false);
            connection.phase = Connection::Phase::Handling;
            connection.deadline = Clock::time_point::max();
            connection.events = 0;
            return workers_.submit(key, std::move(request), std::move(connection.reservation));
        }
    }
}

bool Loop::admit_head(std::uint64_t key, Connection& connection)
{
    auto admission = admit(server_, connection.reader.head());
    if (admission.refusal) {
        answer(key, connection, std::move(*admission.refusal), true);
        return false;
    }
    std::uint64_t const length = connection.reader.body_length();
    if (!admission.wants_body) {
        connection.reader.discard_body();
    } else if (length > 0) {
        auto reservation = reserve(body_bytes_, length);
        if (!reservation) {
            answer(key, connection, status_error(503, "Server busy"), true);
            return false;
        }
        connection.reservation = std::move(*reservation);
    }
    connection.deadline = Clock::now() + deadlines_.transfer(length);
    next_deadline_ = std::min(next_deadline_, connection.deadline);
    return true;
}

void Loop::answer(std::uint64_t key, Connection& connection, Response response, bool refused)
{
    std::uint64_t length = 0;
    if (auto const* file = std::get_if<File>(&response.body)) {
        struct stat info {};
        // Without the file's size no honest head can be written.
        if (::fstat(file->fd(), &info) != 0)
            return close(key);
        length = static_cast<std::uint64_t>(info.st_size);
        connection.file = file->fd();
    }
    connection.response = std::move(response);
    Response const& held = *connection.response;
    std::string_view body;
    if (auto const* bytes = std::get_if<Bytes>(&held.body))
        body = bytes->data;
    else if (auto const* fixed = std::get_if<Static>(&held.body))
        body = fixed->data;
    else if (auto const* page = std::get_if<Page>(&held.body))
        body = page->data;
    if (connection.file < 0)
        length = body.size();
    connection.out = head(held, length);
    if (body.size() <= SMALL_BODY)
        connection.out += body;
    else
        connection.tail = body;
    connection.refused = refused;
    connection.phase = Connection::Phase::Writing;
    connection.events = POLLOUT;
    connection.deadline = Clock::now() + deadlines_.transfer(connection.out.size() + length);
    next_deadline_ = std::min(next_deadline_, connection.deadline);
    write_answer(key, connection);
}

void Loop::write_answer(std::uint64_t key, Connection& connection)
{
    for (int round = 0; round < IO_ROUNDS; ++round) {
        if (connection.sent == connection.out.size() && connection.tail.empty() && connection.file >= 0) {
            // The next piece of a file body; a read error ends it short.
            connection.out.resize(IO_STEP);
            ssize_t got = ::read(connection.file, connection.out.data(), IO_STEP);
            connection.out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            connection.sent = 0;
            if (got <= 0 && !(got < 0 && errno == EINTR))
                connection.file = -1;
            continue;
        }
        bool from_out = connection.sent < connection.out.size();
        std::string_view next = from_out ? std::string_view(connection.out).substr(connection.sent) : connection.tail;
        if (next.empty())
            break;
        // Broken pipes are ignored by the process: a gone client is EPIPE.
        ssize_t sent = ::send(connection.fd, next.data(), next.size(), 0);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The client has gone: only this one answer is lost.
        if (sent < 0)
            return close(key);
        if (from_out)
            connection.sent += static_cast<std::size_t>(sent);
        else
            connection.tail.remove_prefix(static_cast<std::size_t>(sent));
    }
    bool more = connection.sent < connection.out.size() || !connection.tail.empty() || connection.file >= 0;
    if (more)
        return;
    if (!connection.refused)
        return close(key);
    ::shutdown(connection.fd, SHUT_WR);
    connection.response.reset();
    connection.phase = Connection::Phase::Draining;
    connection.events = POLLIN;
    connection.deadline = Clock::now() + deadlines_.drain;
    next_deadline_ = std::min(next_deadline_, connection.deadline);
}

void Loop::drain(std::uint64_t key, Connection& connection)
{
    char sink[IO_STEP];
    for (int round = 0; round < IO_ROUNDS; ++round) {
        ssize_t got = ::recv(connection.fd, sink, sizeof sink, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0)
            return close(key);
        connection.drained += static_cast<std::size_t>(got);
        if (connection.drained >= DRAIN_BYTES)
            return close(key);
    }
}

void Loop::deliver_answers()
{
    char wakes[64];
    while (::read(wake_read_->get(), wakes, sizeof wakes) > 0) {
    }
    for (auto& [key, response] : workers_.collect()) {
        // The connection may have been closed at shutdown meanwhile.
        auto found = connections_.find(key);
        if (found != connections_.end())
            answer(key, *found->second, std::move(response), false);
    }
}

void Loop::enforce_deadlines()
{
    auto now = Clock::now();
    if (now < next_deadline_)
        return;
    next_deadline_ = Clock::time_point::max();
    std::vector<std::uint64_t> late;
    for (auto const& [key, connection] : connections_) {
        if (connection->deadline <= now)
            late.push_back(key);
        else
            next_deadline_ = std::min(next_deadline_, connection->deadline);
    }
    for (std::uint64_t key : late) {
        auto& connection = *connections_.at(key);
        // A client still sending is told why it is cut off; one that does not
        // take its answer, or drags out its goodbye, is simply dropped.
        if (connection.phase == Connection::Phase::Reading)
            answer(key, connection, Response::error(Error::message(TIMED_OUT)), true);
        else
            close(key);
    }
}

void Loop::dispatch(std::uint64_t key)
{
    auto found = connections_.find(key);
    if (found == connections_.end())
        return;
    auto& connection = *found->second;
    switch (connection.phase) {
    case Connection::Phase::Reading:
        return read_request_bytes(key, connection);
    case Connection::Phase::Writing:
        return write_answer(key, connection);
    case Connection::Phase::Draining:
        return drain(key, connection);
    case Connection::Phase::Handling:
        return;
    }
}

Result<void> Loop::wait_and_dispatch()
{
    waits_.clear();
    keys_.clear();
    auto add = [this](int fd, short events, std::uint64_t key) {
        waits_.push_back(pollfd { fd, events, 0 });
        keys_.push_back(key);
    };
    if (accepting_)
        add(listener_->get(), POLLIN, LISTENER_KEY);
    add(wake_read_->get(), POLLIN, WAKE_KEY);
    for (auto const& [key, connection] : connections_)
        if (connection->events != 0)
            add(connection->fd, connection->events, key);
    int ready = ::poll(waits_.data(), static_cast<nfds_t>(waits_.size()), TICK_MS);
    if (ready < 0 && errno != EINTR)
        return fail_errno();
    for (std::size_t i = 0; ready > 0 && i < waits_.size(); ++i) {
        if (waits_[i].revents == 0)
            continue;
        if (keys_[i] == LISTENER_KEY)
            TRY(accept_all());
        else if (keys_[i] == WAKE_KEY)
            deliver_answers();
        else
            dispatch(keys_[i]);
    }
    return {};
}

void Loop::begin_stopping()
{
    // New clients are refused at once rather than left in the queue.
    accepting_ = false;
    stopping_ = true;
    listener_.reset();
    // Requests no worker has started are not started any more; a client that
    // asks again later finds nothing done twice.
    for (std::uint64_t key : workers_.withdraw_waiting()) {
        if (auto found = connections_.find(key); found != connections_.end())
            answer(key, *found->second, status_error(503, "Server is stopping"), false);
    }
    // Idle connections have nothing to lose; those being answered, handled or
    // still sending a request go on.
    std::vector<std::uint64_t> idle;
    for (auto const& [key, connection] : connections_) {
        bool reading_nothing = connection->phase == Connection::Phase::Reading && !connection->started;
        if (reading_nothing || connection->phase == Connection::Phase::Draining)
            idle.push_back(key);
    }
    for (std::uint64_t key : idle)
        close(key);
}

Result<void> Loop::run()
{
    Clock::time_point grace_end;
    bool grace_over = false;
    for (;;) {
        if (signals::requested() && !stopping_) {
            begin_stopping();
            grace_end = Clock::now() + deadlines_.shutdown_grace;
        }
        if (stopping_ && !grace_over && Clock::now() >= grace_end) {
            // A request that has not arrived in full by now is not waited for.
            grace_over = true;
            std::vector<std::uint64_t> late;
            for (auto const& [key, connection] : connections_)
                if (connection->phase == Connection::Phase::Reading || connection->phase == Connection::Phase::Draining)
                    late.push_back(key);
            for (std::uint64_t key : late)
                close(key);
        }
        // Answers of requests being handled are waited for and written out
        // (each within its transfer deadline) before the server ends.
        if (stopping_ && connections_.empty())
            break;
        if (!accepting_ && !stopping_ && connections_.size() < open_limit_ && Clock::now() >= resume_accepting_)
            accepting_ = true;
        TRY(wait_and_dispatch());
        enforce_deadlines();
    }
    return {};
}

// `out` joined to the current folder when relative, without resolving links
// or asking whether it exists: "." components are dropped, ".." and a trailing
// slash are kept, so "--out ." names the current folder itself.
Result<fs::path> absolute_form(fs::path const& out)
{
    if (out.empty())
        return fail("cannot make an empty path absolute");
    fs::path result = out.root_path();
    if (!out.is_absolute()) {
        std::error_code error;
        result = fs::current_path(error);
        if (error)
            return fail_errno(error.value());
    }
    for (auto const& part : out.relative_path()) {
        if (part != ".")
            result /= part;
    }
    return result;
}

}

namespace {

struct Listening {
    Descriptor socket;
    // "127.0.0.1:<port>" with the port actually bound.
    std::string host;
};

Result<Listening> listen_on(std::uint16_t port)
{
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener.get() < 0)
        return fail_errno();
    ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
    int reuse = 1;
    // Lets a restarted server take its port back while old connections linger
    // in TIME_WAIT; a port another process listens on still fails to bind.
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_errno();
    // A long queue: clients beyond what the loop takes in wait there in
    // order rather than being turned away.
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return fail_errno();

    sockaddr_in bound {};
    socklen_t size = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0)
        return fail_errno();
    return Listening { std::move(listener), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)) };
}

// After the loop: the jobs are asked to stop before waiting for the requests
// still being handled, so a long one does not hold playback or the watcher
// up; dropping the server then waits for both job threads.
void shut_down(std::unique_ptr<Server> server, std::unique_ptr<Loop> loop)
{
    {
        std::lock_guard lock(server->watch_lock);
        server->watch_job.stop();
    }
    {
        std::lock_guard lock(server->midi_lock);
        server->midi_job.stop();
    }
    loop->stop_workers();
    loop.reset();
    server.reset();
}

}

Result<void> serve(std::uint16_t port, fs::path const& out, bool open)
{
    // Before any thread is made, so that every thread leaves the signals to
    // the one that waits for them.
    TRY(signals::install(signals::Stop::Graceful));
    auto [listener, host] = TRY(listen_on(port));
    std::string base = "http://" + host + "/";
    if (open) {
        // Started without waiting; a browser that cannot be opened only means
        // the user opens the address by hand.
        std::thread([base] { (void)platform::handoff::open({ base }); }).detach();
    }

    fs::path state = TRY(state_dir());
    fs::path output = TRY(absolute_form(out));
    convert::sweep_stale_stages(output);
    sweep_stages(state);
    auto server = TRY(Server::create(std::move(state), std::move(output), host));
    TRY(set_blocking(listener.get(), false));
    auto loop = std::make_unique<Loop>(*server, std::move(listener), Deadlines::from_environment());
    TRY(loop->start());

    (void)write_all(STDOUT_FILENO, "Kluva  " + base + "\nOutput  " + out.string() + "\n");

    auto served = loop->run();
    shut_down(std::move(server), std::move(loop));
    return served;
}

Result<void> ui_command(cli::Args const& args)
{
    fs::path out = TRY(output_dir());
    std::uint16_t port = DEFAULT_PORT;
    bool open = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out") {
            if (++i == args.size())
                return fail("Missing directory");
            out = args[i];
        } else if (args[i] == "--port") {
            if (++i == args.size())
                return fail("Missing port");
            port = TRY(cli::whole<std::uint16_t>(args[i]));
        } else if (args[i] == "--open") {
            open = true;
        } else {
            return fail("Unknown option " + args[i]);
        }
    }
    return serve(port, out, open);
}

}
