#include "ui/http.h"

#include "base/command.h"
#include "base/text.h"
#include "json/json.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace kluva::ui {

std::string const* Request::header(std::string_view name) const
{
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Response Response::json(std::string_view text)
{
    return Response { Bytes { std::string(text) }, "application/json", 200 };
}

Response Response::text(std::uint16_t status, std::string_view content_type, std::string_view text)
{
    return Response { Bytes { std::string(text) }, content_type, status };
}

Response Response::error(Error const& error)
{
    return Response { Bytes { "{\"error\":" + quote(error.text()) + "}" }, "application/json", 400 };
}

Result<std::uint64_t> unsigned_decimal(std::string_view text) { return cli::whole<std::uint64_t>(text); }

namespace {

constexpr std::size_t READ_BUFFER = 8192;

// Buffered reading of head lines, then of the body, with what the head read
// left over in the buffer handed to the body first.
class LineReader {
public:
    explicit LineReader(Stream& stream) : stream_(stream) { buffer_.resize(READ_BUFFER); }

    // Reads up to and including the next LF. A line that outgrows `limit`
    // bytes stops early (its length then exceeds `limit`), so a client cannot
    // make the server hold an endless line.
    Result<std::string> line(std::size_t limit)
    {
        std::string out;
        while (out.size() <= limit) {
            if (start_ == end_) {
                start_ = 0;
                end_ = TRY(stream_.read(buffer_.data(), buffer_.size()));
                if (end_ == 0)
                    break;
            }
            auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
            auto stop = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
            auto lf = std::find(begin, stop, '\n');
            bool found = lf != stop;
            auto take = found ? lf + 1 : stop;
            out.append(begin, take);
            start_ += static_cast<std::size_t>(take - begin);
            if (found)
                break;
        }
        return out;
    }

    Result<void> exactly(char* into, std::size_t size)
    {
        std::size_t held = std::min(size, end_ - start_);
        std::copy_n(buffer_.data() + start_, held, into);
        start_ += held;
        std::size_t done = held;
        while (done < size) {
            std::size_t got = TRY(stream_.read(into + done, size - done));
            if (got == 0)
                return fail("failed to fill whole buffer");
            done += got;
        }
        return {};
    }

private:
    Stream& stream_;
    std::vector<char> buffer_;
    std::size_t start_ { 0 };
    std::size_t end_ { 0 };
};

// The code point at `i` of valid UTF-8 text and its length in bytes.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length)
{
    auto byte = static_cast<unsigned char>(text[i]);
    length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (i + length > text.size()) {
        length = 1;
        return byte;
    }
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

// Length of the white-space character at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i)
{
    std::size_t length = 1;
    return json::is_whitespace(decode(text, i, length)) ? length : 0;
}

// The next whitespace-separated token of `text` from `pos`, or empty.
std::string_view token(std::string_view text, std::size_t& pos)
{
    while (pos < text.size()) {
        std::size_t space = space_at(text, pos);
        if (space == 0)
            break;
        pos += space;
    }
    std::size_t begin = pos;
    while (pos < text.size() && space_at(text, pos) == 0) {
        std::size_t length = 1;
        decode(text, pos, length);
        pos += length;
    }
    return text.substr(begin, pos - begin);
}

}

std::string_view trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t space = space_at(text, begin);
        if (space == 0)
            break;
        begin += space;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (space_at(text, start) != end - start)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Result<Request> read_request(Stream& stream)
{
    LineReader reader(stream);
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        std::string line = TRY(reader.line(MAX_LINE));
        // An overlong line was cut short and may end inside a character.
        if (line.size() <= MAX_LINE && !is_utf8(line))
            return fail("stream did not contain valid UTF-8");
        total += line.size();
        if (line.size() > MAX_LINE || total > MAX_HEAD || line.size() < 2 || !line.ends_with("\r\n"))
            return fail("Invalid HTTP headers");
        if (line == "\r\n")
            break;
        lines.push_back(std::move(line));
    }
    if (lines.empty())
        return fail("Empty request");

    Request request;
    std::size_t pos = 0;
    request.method = token(lines[0], pos);
    if (request.method.empty())
        return fail("Missing method");
    request.route = token(lines[0], pos);
    if (request.route.empty())
        return fail("Missing route");

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("Malformed header");
        std::string name(line.substr(0, colon));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        auto [_, inserted] = request.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1))));
        if (!inserted)
            return fail("Duplicate header");
    }

    if (request.headers.contains("transfer-encoding"))
        return fail("Chunked uploads unsupported");
    std::uint64_t length = 0;
    if (auto const* value = request.header("content-length")) {
        length = TRY(unsigned_decimal(*value));
        if (length > MAX_BODY)
            return fail("Upload exceeds 64 MiB");
    }
    request.body.assign(static_cast<std::size_t>(length), '\0');
    TRY(reader.exactly(request.body.data(), request.body.size()));
    return request;
}

std::string head(Response const& response, std::uint64_t length)
{
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += response.status == 200 ? " OK\r\n" : " Error\r\n";
    out += "Content-Type: ";
    out += response.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(length);
    out += "\r\nConnection: close\r\n";
    if (auto const* fixed = std::get_if<Static>(&response.body)) {
        out += "Cache-Control: public, max-age=86400\r\nX-Kluva-Locale: ";
        out += fixed->locale;
        out += "\r\n";
    } else {
        out += "Cache-Control: no-store\r\n";
    }
    out += "X-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'self'; img-src 'self' data:; script-src 'unsafe-inline' blob:; "
           "style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'\r\n"
           "\r\n";
    return out;
}

}
