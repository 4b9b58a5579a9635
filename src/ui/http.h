// The records that carry one request from the listener to the routes and one
// response back, and the wire rules for both: reading a request head and body
// with their limits, and writing a response head.
//
// The reader is fed bytes as they arrive (`RequestReader`), so a server that
// never blocks on one client can read many requests at once; `read_request`
// drives it from an abstract `Stream` (memory in tests and fuzzing).
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kluva::ui {

// The longest head line, the longest head and the largest body a client may send.
inline constexpr std::size_t MAX_LINE = 8192;
inline constexpr std::size_t MAX_HEAD = 32768;
inline constexpr std::uint64_t MAX_BODY = 64ull * 1024 * 1024;

struct Request {
    // First token of the request line, case kept.
    std::string method;
    // Second token: the request target exactly as sent, query included.
    std::string route;
    // Exactly content-length bytes.
    std::string body;
    // Lower-cased (ASCII letters only) names to trimmed values; names are unique.
    std::map<std::string, std::string> headers;

    // The value of a header by its lower-case name, or nullptr.
    std::string const* header(std::string_view name) const;
};

// An owned byte buffer.
struct Bytes {
    std::string data;
};

// An open, readable file; the descriptor is closed when the body is dropped.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File();

    int fd() const { return fd_; }

private:
    int fd_;
};

// A program constant served with a day of caching and the locale it holds.
struct Static {
    std::string_view locale;
    std::string_view data;
};

// The page: a program constant, never cached, sent as it is or in its gzip
// form (then labelled "Content-Encoding: gzip"). Either way the answer
// varies with the request's Accept-Encoding.
struct Page {
    std::string_view data;
    bool gzip { false };
};

using Body = std::variant<Bytes, File, Static, Page>;

struct Response {
    Body body;
    std::string_view content_type;
    std::uint16_t status { 200 };
    // The name of a failure the page knows (`known_error`), sent as the header
    // "X-Kluva-Error"; empty for everything else.
    std::string_view error_code {};

    // 200, "application/json".
    static Response json(std::string_view text);
    static Response text(std::uint16_t status, std::string_view content_type, std::string_view text);
    // 400 with {"error":"<text>"}: the one shape of every failure sent to a
    // client, named by `known_error` when the page knows it.
    static Response error(Error const& error);
};

// A stable name for the failures the page tells in its own language
// ("unreadable", "channels", "too-large", "too-long", "expired", "busy",
// "bad-name"), or empty. The texts themselves stay as the command line
// prints them.
std::string_view known_error(std::string_view text);

// A source of request bytes. `read` returns 0 at end of stream.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Reads one request from bytes fed in pieces of any size. The head is checked
// line by line as the lines complete, so a broken request is refused without
// waiting for the rest of it; the body then grows only as its bytes arrive.
class RequestReader {
public:
    // `Head` is given once, as soon as the head is complete and before any
    // body byte is taken, so the caller can refuse the request (or choose
    // not to keep its body) from the head alone; feeding then goes on.
    enum class Progress { More, Head, Done };

    // Takes what it needs from the front of `bytes` and leaves the rest there.
    // Once `Done`, `take` hands over the request; after an error the reader
    // must not be fed again.
    Result<Progress> feed(std::string_view& bytes);
    // The request as far as the head goes (no body yet); valid from `Head`.
    Request const& head() const { return request_; }
    // The body's bytes are read and dropped rather than kept: for a request
    // whose route has no use for them.
    void discard_body() { keep_body_ = false; }
    // The client closed its side before the request was whole: the error to
    // answer with.
    Error end();

    // Whether the head is complete and the body is being read.
    bool in_body() const { return in_body_; }
    // The body length announced by the head (0 until it is complete).
    std::uint64_t body_length() const { return length_; }
    // How many more bytes the reader wants: the rest of the body, or a
    // buffer's worth while the head is still coming.
    std::size_t wanted() const;
    Request take() { return std::move(request_); }

private:
    Result<Progress> line_done();
    Result<Progress> head_done();

    std::string line_;
    std::vector<std::string> lines_;
    std::size_t total_ { 0 };
    bool in_body_ { false };
    bool head_told_ { false };
    bool keep_body_ { true };
    std::uint64_t length_ { 0 };
    std::uint64_t received_ { 0 };
    Request request_;
};

// Reads one request head and its body.
Result<Request> read_request(Stream& stream);

// The response head for a body of `length` bytes, up to and including the blank line.
std::string head(Response const& response, std::uint64_t length);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The value of a decimal header: an optional '+' then digits.
Result<std::uint64_t> unsigned_decimal(std::string_view text);

}
