// The request reader, the response head, the locale choice, upload names and
// background jobs, all in memory.
#include "ui/http.h"
#include "ui/job.h"
#include "ui/locale.h"
#include "ui/server.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kluva::ui {
namespace {

// Hands out the text in pieces of at most `step` bytes, as a slow socket would.
class MemoryStream final : public Stream {
public:
    // By default the step is SIZE_MAX, so a single read hands out as much as the caller's buffer
    // takes.
    explicit MemoryStream(std::string text, std::size_t step = SIZE_MAX) : text_(std::move(text)), step_(step) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override
    {
        // The smallest of three limits wins: the caller's buffer, the step and what is left. With
        // step 7 and 3 bytes left a read gives 3, and the next gives 0, which stands for the end
        // of the stream.
        std::size_t n = std::min({ size, step_, text_.size() - pos_ });
        std::copy_n(text_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }
    // Bytes handed out so far, so a test can tell how far the reader went into the stream.
    std::size_t consumed() const { return pos_; }

private:
    std::string text_;
    std::size_t step_;
    // Never passes text_.size(), because read() caps each piece by what is left; the unsigned
    // subtraction there depends on it.
    std::size_t pos_ { 0 };
};

Result<Request> parse(std::string text, std::size_t step = SIZE_MAX)
{
    MemoryStream stream(std::move(text), step);
    return read_request(stream);
}

// The 5 bytes taken off are "X: " and CRLF, so header_line(8193) holds 8188 times 'v'. A total
// below 5 would wrap around.
std::string header_line(std::size_t total)
{
    // "X: " + value + CRLF makes a line of exactly `total` bytes.
    return "X: " + std::string(total - 5, 'v') + "\r\n";
}

TEST(ReadRequest, RefusesWhatBreaksTheRules)
{
    struct Case {
        char const* name;
        std::string text;
        std::string error;
    };
    // Each line is 53 bytes plus the digits of its number, so 600 of them make 540 + 4950 + 28000
    // = 33490 bytes. That is over the 32768 of the whole head while no line comes near the line
    // limit, so only the total can cause the refusal.
    std::string many_short;
    for (int i = 0; i < 600; ++i)
        many_short += "H" + std::to_string(i) + ": " + std::string(48, 'x') + "\r\n";
    // Each text breaks one rule, and the exact error shows which check caught it. An empty stream
    // differs from a lone CRLF: the first never completes a line, the second completes a blank
    // one. The length 67108865 is 64 * 1024 * 1024 + 1, the smallest that must be refused.
    Case const cases[] = {
        { "bare LF", "GET / HTTP/1.1\nHost: a\n\n", "Invalid HTTP headers" },
        { "bare LF after a good line", "GET / HTTP/1.1\r\nHost: a\n\r\n", "Invalid HTTP headers" },
        { "line of 8193 bytes", "GET / HTTP/1.1\r\n" + header_line(8193) + "\r\n", "Invalid HTTP headers" },
        { "head over 32768 bytes", "GET / HTTP/1.1\r\n" + many_short + "\r\n", "Invalid HTTP headers" },
        { "end of stream in the head", "GET / HTTP/1.1\r\nHost: a\r\n", "Invalid HTTP headers" },
        { "nothing at all", "", "Invalid HTTP headers" },
        { "blank first line", "\r\n", "Empty request" },
        { "first line of blanks", "   \r\n\r\n", "Missing method" },
        { "method alone", "GET\r\n\r\n", "Missing route" },
        { "header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "Malformed header" },
        { "same header in two cases", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", "Duplicate header" },
        { "transfer-encoding identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "Chunked uploads unsupported" },
        { "transfer-encoding chunked", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "Chunked uploads unsupported" },
        { "length over 64 MiB", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "Upload exceeds 64 MiB" },
        { "length not a number", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "invalid digit found in string" },
        { "negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "invalid digit found in string" },
        { "short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "failed to fill whole buffer" },
        { "invalid UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", "stream did not contain valid UTF-8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = parse(c.text);
        // Stops the test here on an accepted request, since the next line reads an error that
        // would not exist.
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().text(), c.error);
    }
}

// A head of exactly `total` bytes (blank line included) whose second line is
// 8192 bytes long.
std::string head_of(std::size_t total)
{
    // The request line takes 21 bytes and the long header 8192, so 8213 are used before the
    // filling starts.
    std::string head = "GET /x?y=1 HTTP/1.1\r\n" + header_line(8192);
    // The 2 bytes kept back are the final blank line. A total under 8215 would wrap around and the
    // loop would run on.
    std::size_t rest = total - head.size() - 2;
    for (int i = 0; rest > 0; ++i) {
        // Taking 8000 only while more than 8100 are left means the last line has over 100 bytes,
        // enough for its name and CRLF, and at most 8100, under the line limit. For a total of
        // 32768 the rest is 24553, split into 8000, 8000, 8000 and 553.
        std::size_t line = rest > 8100 ? 8000 : rest;
        // The number keeps the names apart; a repeated name would be refused as a duplicate header
        // before the size limit could be tested.
        std::string name = "A" + std::to_string(i) + ":";
        head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
        rest -= line;
    }
    return head + "\r\n";
}

TEST(ReadRequest, AcceptsTheLimitsExactly)
{
    std::string head = head_of(MAX_HEAD);
    ASSERT_EQ(head.size(), MAX_HEAD);
    // Pieces of 7 bytes make lines and CRLF pairs fall across reads, so the limits must hold
    // however the bytes arrive.
    auto request = parse(head, 7);
    ASSERT_TRUE(request.has_value()) << request.error().text();
    EXPECT_EQ(request->route, "/x?y=1");
    // The value is the line without "X: " and CRLF, found by its lower-case name.
    EXPECT_EQ(request->header("x")->size(), 8192u - 5);

    // The extra byte goes into the last filling line, so the long line stays at 8192 and only the
    // size of the whole head differs from the accepted one.
    auto over = parse(head_of(MAX_HEAD + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "Invalid HTTP headers");
}

TEST(ReadRequest, KeepsMethodRouteHeadersAndBody)
{
    // The body follows the head in the same read and in later ones.
    for (std::size_t step : { std::size_t(1), std::size_t(5), SIZE_MAX }) {
        SCOPED_TRACE(step);
        // Several lenient readings at once: runs of blanks between the words, a word after the
        // version, a lower-case method kept as sent, a plus sign before the length, and a header
        // with no value. NEXT lies beyond the 5 declared bytes and must not reach the body.
        std::string text = "post  /convert  HTTP/1.1 extra\r\nX-Filename:  a b  \r\nContent-Length: +5\r\nEmpty:\r\n\r\nhelloNEXT";
        MemoryStream stream(text, step);
        auto request = read_request(stream);
        ASSERT_TRUE(request.has_value()) << request.error().text();
        EXPECT_EQ(request->method, "post");
        EXPECT_EQ(request->route, "/convert");
        EXPECT_EQ(request->body, "hello");
        // Blanks around the value are dropped, the one inside it stays.
        EXPECT_EQ(*request->header("x-filename"), "a b");
        EXPECT_EQ(*request->header("empty"), "");
        EXPECT_EQ(request->headers.size(), 3u);
        // Only single-byte steps give an exact count. A larger piece may bring bytes of NEXT along
        // with the end of the body.
        if (step == 1) {
            EXPECT_EQ(stream.consumed(), text.size() - 4); // nothing past the body is asked for
        }
    }
}

TEST(ReadRequest, RefusesAnOverlongLengthBeforeReadingTheBody)
{
    // The stream would hand out the body too; none of it may be asked for.
    MemoryStream stream("POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 1);
    auto request = read_request(stream);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(stream.consumed(), std::string("POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n").size());
}

TEST(ResponseHead, IsWrittenExactly)
{
    auto json = Response::json("{}");
    // The second argument supplies Content-Length. The whole head is compared, so adding, dropping
    // or moving a header means changing this text too.
    EXPECT_EQ(head(json, 2),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Security-Policy: default-src 'self'; img-src 'self' data:; script-src 'unsafe-inline' blob:; "
        "style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n");
    // A static body with a locale code swaps no-store for a day of caching (86400 seconds) and
    // names the locale in a header of its own.
    Response localized { Static { "de", "{}" }, "application/json; charset=utf-8", 200 };
    EXPECT_NE(head(localized, 2).find("Connection: close\r\nCache-Control: public, max-age=86400\r\nX-Kluva-Locale: de\r\nX-Content-Type-Options"),
        std::string::npos);
    // Here 204 and 404 both get the reason word "Error"; the number alone tells them apart.
    EXPECT_TRUE(head(Response::text(204, "image/x-icon", ""), 0).starts_with("HTTP/1.1 204 Error\r\n"));
    EXPECT_TRUE(head(Response::text(404, "text/plain", "Unknown route"), 13).starts_with("HTTP/1.1 404 Error\r\n"));
}

TEST(ErrorResponse, QuotesTheText)
{
    auto response = Response::error(Error::message("bad \"name\"\nhere\\"));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(std::get<Bytes>(response.body).data, "{\"error\":\"bad \\\"name\\\"\\u000ahere\\\\\"}");
}

TEST(Locale, ChoosesByTheFirstTwoLetters)
{
    struct Case {
        char const* code;
        char const* chosen;
    };
    // Case does not matter, and the two letters count alone or before a separator: en_GB gives en,
    // while english falls back to fr. Unknown, empty, too short or misplaced codes end at fr as
    // well.
    Case const cases[] = {
        { "en-US", "en" }, { "EN", "en" }, { "en_GB", "en" }, { "english", "fr" }, { "pt-BR", "fr" },
        { "", "fr" }, { "fr", "fr" }, { "De", "de" }, { "es", "es" }, { "ja-JP", "ja" }, { "e", "fr" }, { "-en", "fr" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(locale_json(c.code).code, c.chosen);
    }
    EXPECT_NE(locale_json("en").document.find("\"a11y.skip\": \"Skip to content\""), std::string_view::npos);
}

// One document as (key, text) pairs, read line by line in its fixed layout.
std::vector<std::pair<std::string, std::string>> members(std::string_view document)
{
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(document.starts_with("{\n"));
    EXPECT_TRUE(document.ends_with("\n}\n"));
    // Drops the 2 bytes of the opening and the 3 of the closing. A document of 14 bytes with one
    // member leaves 9, the member line without its line feed.
    std::string_view body = document.substr(2, document.size() - 5);
    while (!body.empty()) {
        auto eol = body.find('\n');
        std::string_view line = body.substr(0, eol);
        // Without a further line feed this was the last line, and the empty rest ends the loop.
        // The rest moves on before any check, so the continue below cannot loop forever.
        body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
        bool last = body.empty();
        EXPECT_TRUE(line.starts_with(" \"")) << line;
        // A comma must end each line but the last, where it would make the JSON invalid.
        EXPECT_EQ(line.ends_with(","), !last) << line;
        // Starts at 1, past the leading blank and on the key's opening quote.
        json::Cursor cursor { line, 1 };
        auto key = json::string(cursor);
        EXPECT_TRUE(line.substr(cursor.pos).starts_with(": ")) << line;
        // Steps over the colon and blank, so the cursor stands on the quote of the text.
        cursor.pos += 2;
        auto text = json::string(cursor);
        if (!key || !text) {
            ADD_FAILURE() << "not a member line: " << line;
            continue;
        }
        // After the text only the comma may remain. In a 10-byte line with a comma the cursor
        // stops at 9; on the last line it stops at the full length.
        EXPECT_EQ(cursor.pos, line.size() - (last ? 0 : 1)) << line;
        out.emplace_back(*key, *text);
    }
    return out;
}

TEST(Locale, DocumentsShareTheirKeysInOrder)
{
    auto french = members(locale_json("fr").document);
    // The count is fixed, so adding or removing a text means changing this number and all five
    // documents together.
    ASSERT_EQ(french.size(), 256u);
    for (char const* code : { "en", "es", "de", "ja" }) {
        SCOPED_TRACE(code);
        auto other = members(locale_json(code).document);
        ASSERT_EQ(other.size(), french.size());
        for (std::size_t i = 0; i < other.size(); ++i) {
            // Compared by position, so the same keys in another order fail too.
            EXPECT_EQ(other[i].first, french[i].first);
            EXPECT_FALSE(other[i].second.empty()) << other[i].first;
            EXPECT_EQ(other[i].second.find('<'), std::string::npos) << other[i].first;
        }
    }
    // Returns a copy, because the list of members goes away with the call. A key that is not there
    // gives a text that matches none of the expected ones.
    auto text = [](std::string_view code, std::string_view key) {
        for (auto const& [k, v] : members(locale_json(code).document))
            if (k == key)
                return v;
        return std::string("(missing)");
    };
    struct Entry {
        char const* key;
        char const* en;
        char const* fr;
    };
    // Equal keys would not reveal two languages swapped or a text under the wrong key, so a few
    // texts are pinned word for word, accents included.
    Entry const telling[] = {
        { "a11y.skip", "Skip to content", "Aller au contenu" },
        { "greet.last", "Last sound: {n}. Drop the next one.", "Dernier son : {n}. Balance le suivant." },
        { "i18n.na", "Language unavailable right now", "Langue indisponible pour l'instant" },
        { "i18n.na.b", "Kluva stays in French; playback keeps going.", "Kluva reste en français, la lecture continue." },
        { "key.minor", "minor", "mineur" },
        { "cat.expired", "This sound has expired: prepare it again.", "Ce son a expiré : prépare-le à nouveau." },
        { "meta.bpm_confidence", "Tempo confidence", "Fiabilité du tempo" },
    };
    for (auto const& entry : telling) {
        SCOPED_TRACE(entry.key);
        EXPECT_EQ(text("en", entry.key), entry.en);
        EXPECT_EQ(text("fr", entry.key), entry.fr);
    }
}

TEST(Filename, DecodesAndChecks)
{
    struct Case {
        char const* header;
        char const* name; // nullptr when refused
        char const* error;
    };
    // The longest name accepted and one byte more. Both strings must outlive the table, which
    // keeps only their c_str() pointers.
    std::string long_ok(220, 'a'), long_bad(221, 'a');
    // The checks look at the decoded name: %2E is refused as ".", and %2F and %5C as separators. A
    // plus sign stays a plus. %C2%85 is the two-byte UTF-8 form of the control character U+0085,
    // so checking ASCII controls alone would miss it.
    Case const cases[] = {
        { "%41.wav", "A.wav", nullptr },
        { "a+b%20c.mid", "a+b c.mid", nullptr },
        { "%C3%A9t%C3%A9.wav", "été.wav", nullptr },
        { long_ok.c_str(), long_ok.c_str(), nullptr },
        { long_bad.c_str(), nullptr, "Invalid filename" },
        { "a%2Fb", nullptr, "Invalid filename" },
        { "a%5Cb", nullptr, "Invalid filename" },
        { "..", nullptr, "Invalid filename" },
        { "%2E", nullptr, "Invalid filename" },
        { "", nullptr, "Invalid filename" },
        { "a%0Ab", nullptr, "Invalid filename" },
        { "a%7Fb", nullptr, "Invalid filename" },
        { "a%C2%85b", nullptr, "Invalid filename" },
        { "ab%4", nullptr, "Bad filename" },
        { "ab%", nullptr, "Bad filename" },
        { "%zz", nullptr, "invalid digit found in string" },
        { "%FF", nullptr, "invalid utf-8 sequence" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        auto name = filename(c.header);
        // A null name marks the cases that must be refused with the given error.
        if (c.name) {
            ASSERT_TRUE(name.has_value()) << name.error().text();
            EXPECT_EQ(*name, c.name);
        } else {
            ASSERT_FALSE(name.has_value());
            EXPECT_EQ(name.error().text(), c.error);
        }
    }
}

// Asks again every few milliseconds until the job's thread has ended; no
// limit of its own, the test's timeout ends a wait that never ends.
bool wait_until_idle(Job& job)
{
    while (job.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

TEST(Job, RunsOneTaskAtATimeAndKeepsItsOutcome)
{
    Job job;
    EXPECT_FALSE(job.running());
    // This task ends only on request, so the job is sure to be busy when the second start is
    // tried.
    ASSERT_TRUE(job.start([](StopFlag const& stop) -> Outcome {
        while (!stop->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return "stopped on request";
    }));
    EXPECT_TRUE(job.running());
    bool second_ran = false;
    // A refused start must leave its task unrun. second_ran is checked only after the job is idle,
    // so a late run would show as well.
    auto again = job.start([&](StopFlag const&) -> Outcome {
        second_ran = true;
        return std::nullopt;
    });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Already running");
    // Raises the flag the first task is polling. The text it then returns becomes the job's error.
    job.stop();
    ASSERT_TRUE(wait_until_idle(job));
    EXPECT_FALSE(second_ran);
    EXPECT_EQ(job.error(), "stopped on request");

    // A new start clears the text; success leaves it empty.
    ASSERT_TRUE(job.start([](StopFlag const& stop) -> Outcome { return stop->load() ? "stale stop flag" : Outcome {}; }));
    ASSERT_TRUE(wait_until_idle(job));
    // Had the flag stayed raised from the stop above, the task would have returned its text and
    // this would not be empty.
    EXPECT_EQ(job.error(), "");
}

TEST(Job, ReportsAFaultingTaskAndCarriesOn)
{
    Job job;
    // The exception must not leave the job's thread, where it would end the whole test program.
    // The job reports a fixed text in its place, without "boom".
    ASSERT_TRUE(job.start([](StopFlag const&) -> Outcome { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(wait_until_idle(job));
    EXPECT_EQ(job.error(), "Background thread panicked");
    ASSERT_TRUE(job.start([](StopFlag const&) -> Outcome { return std::nullopt; }));
    // Used here in place of polling: once finish() returns, the outcome is readable and the job is
    // no longer running.
    job.finish();
    EXPECT_EQ(job.error(), "");
    EXPECT_FALSE(job.running());
}

TEST(Job, ReleaseStopsAndJoinsTheThread)
{
    // Shared with the task, so the flag is still there to read after the job is gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        Job job;
        ASSERT_TRUE(job.start([ended](StopFlag const& stop) -> Outcome {
            while (!stop->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended->store(true);
            return std::nullopt;
        }));
    }
    // Holds only if destroying the job both raised the stop flag and waited for the thread.
    // Without the first the task would never end; without the second this could be read too early.
    EXPECT_TRUE(ended->load());
}

}
}
