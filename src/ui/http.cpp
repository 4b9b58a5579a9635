/*
 * Turns request bytes into a Request and a Response into the text of its head. `RequestReader`
 * works as a state machine: `feed` gathers bytes into a line, `line_done` judges and stores it,
 * and the blank line makes `head_done` parse the stored lines and switch to the body, which `feed`
 * then counts up to the announced length. `read_request` runs that machine over a Stream until it
 * is done. The response side looks only at the kind of body to choose headers; it writes no body
 * bytes.
 */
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
    // Without this test, moving a File onto itself would close its descriptor and leave it at -1.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        // -1 marks the source as empty, so its destructor does not close the descriptor now owned
        // here.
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
    // The text is copied, but content_type stays a view, so its characters must outlive the
    // response.
    return Response { Bytes { std::string(text) }, content_type, status };
}

Response Response::error(Error const& error)
{
    // The code is a view into the constant table behind `known_error`, not into the error's text,
    // so it stays valid after `error` is gone.
    return Response { Bytes { "{\"error\":" + quote(error.text()) + "}" }, "application/json", 400, known_error(error.text()) };
}

Result<std::uint64_t> unsigned_decimal(std::string_view text) { return cli::whole<std::uint64_t>(text); }

namespace {

// Head lines are read at most this many bytes at a time, body bytes in larger steps.
constexpr std::size_t READ_BUFFER = 8192;
constexpr std::size_t BODY_STEP = 64 * 1024;

// The code point at `i` of valid UTF-8 text and its length in bytes.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length)
{
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xC3 is below 0xE0, so it starts a two-byte character.
    length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (i + length > text.size()) {
        length = 1;
        return byte;
    }
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For C3 A9
    // the mask is 0x1F, which leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

// Length of the white-space character at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i)
{
    std::size_t length = 1;
    // The condition is evaluated first, so `length` already holds what `decode` found when it is
    // returned.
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
        // Steps by whole characters, so the next look never starts on a continuation byte. `pos`
        // ends just past the token, where the following call resumes.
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
        // Going backwards, the start of the last character has to be found first: bytes of the
        // form 10xxxxxx are skipped until the lead byte. For a three-byte character `start` ends
        // up at end - 3.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (space_at(text, start) != end - start)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Result<RequestReader::Progress> RequestReader::feed(std::string_view& bytes)
{
    while (!in_body_) {
        if (bytes.empty())
            return Progress::More;
        // A line that outgrows the limit is judged as soon as it does, so a
        // client cannot make the server hold an endless line.
        std::size_t room = MAX_LINE + 1 - line_.size();
        // A line held here has at most MAX_LINE bytes, so `room` is at least 1. With 8190 bytes
        // held it is 3, enough to pass the limit by one byte and have the line judged.
        std::size_t lf = bytes.find('\n');
        std::size_t take = std::min(lf == std::string_view::npos ? bytes.size() : lf + 1, room);
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (line_.ends_with('\n') || line_.size() > MAX_LINE)
            TRY(line_done());
    }
    // Bytes left after the head stay in `bytes` for the next call. That call is needed even
    // without a body, since it is the one that returns Done.
    if (!head_told_) {
        head_told_ = true;
        return Progress::Head;
    }
    // The minimum is taken in 64 bits before narrowing, and bytes beyond the announced body stay
    // with the caller.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length_ - received_));
    received_ += take;
    if (keep_body_) {
        std::string& body = request_.body;
        // The buffer grows with what arrives rather than with what the head
        // announced, so clients that promise large bodies and send nothing
        // cost next to nothing.
        if (body.size() + take > body.capacity()) {
            // Doubles the capacity but stops at the announced length. With 100 bytes filling a
            // capacity of 100, 50 arriving and a length of 180, the doubled 200 is cut to 180,
            // which still holds the 150 needed.
            std::uint64_t next = std::max<std::uint64_t>(2 * body.capacity(), body.size() + take);
            body.reserve(static_cast<std::size_t>(std::min(length_, next)));
        }
        body.append(bytes.substr(0, take));
    }
    bytes.remove_prefix(take);
    return received_ == length_ ? Progress::Done : Progress::More;
}

Error RequestReader::end()
{
    if (in_body_)
        return Error::message("failed to fill whole buffer");
    // The unfinished line lacks its line end, so it cannot pass.
    auto judged = line_done();
    return judged ? Error::message("Invalid HTTP headers") : judged.error();
}

std::size_t RequestReader::wanted() const
{
    if (!in_body_)
        return READ_BUFFER;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length_ - received_, BODY_STEP));
}

Result<RequestReader::Progress> RequestReader::line_done()
{
    std::string line = std::move(line_);
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // gathered.
    line_.clear();
    // An overlong line was cut short and may end inside a character.
    if (line.size() <= MAX_LINE && !is_utf8(line))
        return fail("stream did not contain valid UTF-8");
    // Line ends and the blank line count too, so MAX_HEAD bounds everything kept in `lines_`.
    total_ += line.size();
    if (line.size() > MAX_LINE || total_ > MAX_HEAD || line.size() < 2 || !line.ends_with("\r\n"))
        return fail("Invalid HTTP headers");
    if (line == "\r\n")
        return head_done();
    lines_.push_back(std::move(line));
    return Progress::More;
}

Result<RequestReader::Progress> RequestReader::head_done()
{
    // A blank line with nothing before it ends up here.
    if (lines_.empty())
        return fail("Empty request");
    std::size_t pos = 0;
    request_.method = token(lines_[0], pos);
    if (request_.method.empty())
        return fail("Missing method");
    request_.route = token(lines_[0], pos);
    if (request_.route.empty())
        return fail("Missing route");

    for (std::size_t i = 1; i < lines_.size(); ++i) {
        std::string_view line = lines_[i];
        // Only the first colon separates: "Host: a:8080" gives the name "host" and the value
        // "a:8080". `trim` also removes the line end still stored with the line.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("Malformed header");
        std::string name(line.substr(0, colon));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // emplace leaves an existing entry alone and reports it. Names are lower-cased by now, so
        // "Host" and "host" count as duplicates.
        auto [_, inserted] = request_.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1))));
        if (!inserted)
            return fail("Duplicate header");
    }
    lines_.clear();

    if (request_.headers.contains("transfer-encoding"))
        return fail("Chunked uploads unsupported");
    // Without this header `length_` stays 0 and the request has no body.
    if (auto const* value = request_.header("content-length")) {
        length_ = TRY(unsigned_decimal(*value));
        // Exactly 67108864 bytes still pass; one more is refused before any body byte is taken.
        if (length_ > MAX_BODY)
            return fail("Upload exceeds 64 MiB");
    }
    // Set last, so a head that fails any check above never reaches the body stage.
    in_body_ = true;
    return Progress::More;
}

Result<Request> read_request(Stream& stream)
{
    RequestReader reader;
    std::vector<char> buffer(BODY_STEP);
    std::string_view pending;
    for (;;) {
        // `pending` points into `buffer`, so the buffer is refilled only once `feed` has taken
        // everything.
        if (pending.empty()) {
            // Never more than the body still needs, so nothing past the
            // request is taken from the stream once the head is read.
            std::size_t got = TRY(stream.read(buffer.data(), std::min(buffer.size(), reader.wanted())));
            if (got == 0)
                return std::unexpected(reader.end());
            pending = std::string_view(buffer.data(), got);
        }
        auto progress = TRY(reader.feed(pending));
        // Feeding again at once matters when there is no body: `feed` then gives Done even with
        // nothing pending, whereas going round the loop would ask the stream for 0 bytes.
        if (progress == RequestReader::Progress::Head)
            progress = TRY(reader.feed(pending));
        if (progress == RequestReader::Progress::Done)
            return reader.take();
    }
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
    // Only a Static body may be cached; every other kind is marked no-store.
    if (auto const* fixed = std::get_if<Static>(&response.body)) {
        out += "Cache-Control: public, max-age=86400\r\nX-Kluva-Locale: ";
        out += fixed->locale;
        out += "\r\n";
    } else {
        out += "Cache-Control: no-store\r\n";
    }
    if (!response.error_code.empty()) {
        out += "X-Kluva-Error: ";
        out += response.error_code;
        out += "\r\n";
    }
    if (auto const* page = std::get_if<Page>(&response.body))
        out += page->gzip ? "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n" : "Vary: Accept-Encoding\r\n";
    out += "X-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'self'; img-src 'self' data:; script-src 'unsafe-inline' blob:; "
           "style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'\r\n"
           "\r\n";
    return out;
}

}
