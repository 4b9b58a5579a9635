// Every route of the JSON API, over real HTTP against `kluva-cli ui`.
#include "ai_fixtures.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <sys/stat.h>
#include <thread>

namespace kluva::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Tests expect this body, with status 400, for an id that was never issued or has been dropped,
// and also for a path whose last part is no valid id, such as /download/7abc or PUT /midi/stop.
constexpr char const* EXPIRED = "{\"error\":\"Result has expired. Convert again.\"}";

// Joins the text in without escaping it, so it must hold no quote, backslash or control character,
// or the expected body would not be the JSON the server writes.
std::string error_json(std::string const& text) { return "{\"error\":\"" + text + "\"}"; }

// Gives each test its own temporary home and its own server process, so result ids start at 1 and
// published names start without a suffix in each one.
class Routes : public ::testing::Test {
protected:
    // KLUVA_OPEN replaces the system's opener with the one from fake_open, and KLUVA_MIDI_LOG
    // names a file in the same home. Tests can therefore read back what was opened and which MIDI
    // messages were sent.
    void SetUp() override
    {
        server = std::make_unique<ServerProcess>(home.path(),
            Env { { "KLUVA_OPEN", fake_open(home).string() }, { "KLUVA_MIDI_LOG", (home / "midi.log").string() } });
    }

    // The name goes into X-Filename exactly as given, so a caller has to percent-encode it:
    // "my%20beat.wav" stands for "my beat.wav". `extra` is taken by value because the header is
    // appended to it.
    Reply upload(std::string const& route, std::string const& body, std::string const& name, Headers extra = {})
    {
        extra.emplace_back("X-Filename", name);
        return server->call("POST", route, body, extra);
    }

    // Converts `body` under `name` and returns the new result id.
    int convert(std::string const& body, std::string const& name, Headers extra = {})
    {
        auto reply = upload("/convert", body, name, std::move(extra));
        EXPECT_EQ(reply.status, 200) << reply.body;
        // The reply has to start with {"id":, which is six characters long, so substr(6) begins at
        // the number and stoi stops at the comma after it: {"id":12,"name":... gives 12. Any other
        // reply gives -1, after the status check above has already recorded a failure for a
        // non-200.
        auto pos = reply.body.find("{\"id\":");
        return pos == 0 ? std::stoi(reply.body.substr(6)) : -1;
    }

    // Makes a stereo 440 Hz tone at 44100 Hz and returns the file's bytes, because the upload
    // routes take the audio as the request body and not as a path. The file itself stays in the
    // home as sine.wav.
    std::string sine_wav(double seconds = 2.0)
    {
        fs::path wav = home / "sine.wav";
        ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2", wav.string() });
        return slurp(wav);
    }

    // The fake opener's record, one argument per line and added to with each call, so a test that
    // compares the whole text also checks the order of the calls.
    std::string open_log() { return slurp(home / "open.log"); }

    // Declared before `server`, so it is destroyed after it: the process is gone before its home
    // directory is removed.
    TempDir home;
    std::unique_ptr<ServerProcess> server;
};

// The requests are written out by hand and sent with round_trip, because several of them must lack
// a header, or carry a wrong one, that an ordinary client call would fill in.
TEST_F(Routes, AdmitsOnlyTheServersOwnHostAndLocalPosts)
{
    int port = server->port();
    std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        char const* name;
        std::string raw;
        int status;
        std::string body;
    };
    // Rows that get past the admission check show it by the answer of the route behind it. For
    // instance, /download/1 with Sec-Fetch-Site: none gives 400 and the expired text, since
    // nothing has been converted yet, while the same route marked cross-site stops at 403.
    Case const cases[] = {
        { "no host", "GET /watch/status HTTP/1.1\r\n\r\n", 403, "Invalid host" },
        { "localhost", "GET /watch/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 403, "Invalid host" },
        { "host without port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "Invalid host" },
        { "post without marker", "POST /watch/stop HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403, "Invalid local request" },
        { "post with wrong marker", "POST /watch/stop HTTP/1.1\r\nHost: " + host + "\r\nX-Kluva: true\r\n\r\n", 403, "Invalid local request" },
        { "foreign origin", "POST /watch/stop HTTP/1.1\r\nHost: " + host + "\r\nX-Kluva: 1\r\nOrigin: http://evil.example\r\n\r\n", 403, "Invalid local request" },
        { "own origin", "POST /midi/stop HTTP/1.1\r\nHost: " + host + "\r\nX-Kluva: 1\r\nOrigin: http://" + host + "\r\n\r\n", 200, "{}" },
        { "get needs no marker", "GET /midi/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200,
            "{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"\"}" },
        // What another web page makes the browser send: an image, a form, a
        // script's fetch. Only the page and its texts answer it.
        { "image from another site", "GET /ai/status HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403,
            "Invalid local request" },
        { "image from another port", "GET /ai/status HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: same-site\r\n\r\n", 403,
            "Invalid local request" },
        { "fetch from another origin", "GET /watch/status HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n\r\n",
            403, "Invalid local request" },
        { "download from another site", "GET /download/1 HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403,
            "Invalid local request" },
        { "telemetry from a null origin", "GET /audio/telemetry/1 HTTP/1.1\r\nHost: " + host + "\r\nOrigin: null\r\n\r\n", 403,
            "Invalid local request" },
        { "post marked cross-site", "POST /midi/stop HTTP/1.1\r\nHost: " + host + "\r\nX-Kluva: 1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
            403, "Invalid local request" },
        { "the page's own fetch", "GET /midi/status HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://"
            + host + "\r\n\r\n", 200, "{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"\"}" },
        { "typed in the address bar", "GET /download/1 HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: none\r\n\r\n", 400, EXPIRED },
        { "link to the page", "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", 204, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = round_trip(port, c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Refusals at admission are plain text, unlike the JSON errors that the routes themselves
        // give.
        if (c.status == 403) {
            EXPECT_EQ(reply.headers["content-type"], "text/plain");
        }
    }
}

// Checks how a method and path are matched when no result exists, so a path that is taken for an
// action on a result can only end in the expired answer.
TEST_F(Routes, DispatchesFixedRoutesAndResultRouting)
{
    struct Case {
        char const* method;
        char const* route;
        int status;
        std::string body; // empty: not compared
        char const* content_type;
    };
    // A path of one part that matches no route gives 404, and the query counts as part of the
    // path: /favicon.ico?v=1 is unknown. A path of two parts that matches no fixed route is read
    // as an action and an id, so /watch/status?x fails on the id "status?x" with 400. The method
    // belongs to the match too, which is why POST /watch/status ends the same way.
    Case const cases[] = {
        { "GET", "/favicon.ico", 204, "", "image/x-icon" },
        { "GET", "/nothing", 404, "Unknown route", "text/plain" },
        { "GET", "/favicon.ico?v=1", 404, "Unknown route", "text/plain" },
        { "GET", "/watch/status?x", 400, EXPIRED, "application/json" },
        { "POST", "/", 404, "Unknown route", "text/plain" },
        { "POST", "/watch/status", 400, EXPIRED, "application/json" },
        { "GET", "/download/7abc", 400, EXPIRED, "application/json" },
        { "GET", "//download/3", 400, EXPIRED, "application/json" },
        { "GET", "/download/0", 400, EXPIRED, "application/json" },
        { "PUT", "/midi/stop", 400, EXPIRED, "application/json" },
        { "POST", "/midi/stop", 200, "{}", "application/json" },
        { "POST", "/watch/stop", 200, "{}", "application/json" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.route);
        auto reply = server->call(c.method, c.route);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers["content-type"], c.content_type);
        // An empty expected body normally means "not compared", but for 204 the emptiness is
        // itself what has to hold.
        if (!c.body.empty() || c.status == 204) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    auto page = server->call("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // The page is served whole: every authored file inlined, nothing left to fetch.
    EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
    // A leftover @include would mean that a file was not put in its place and that the page is
    // incomplete.
    EXPECT_EQ(page.body.find("@include"), std::string::npos);
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    EXPECT_TRUE(page.head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(server->call("GET", "/favicon.ico").head.starts_with("HTTP/1.1 204 Error\r\n"));
}

// CRC-32 of IEEE 802.3, the checksum gzip puts in its trailer.
std::uint32_t crc32(std::string_view bytes)
{
    // The register starts with all bits set and is inverted at the end, as the standard asks. With
    // no input the two cancel out and the result is 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Works through the byte from its lowest bit. 0u - (crc & 1u) is all ones when the low bit
        // is set and zero otherwise, so the polynomial is mixed in only for a set bit, without a
        // branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Reads the first four bytes, lowest first, and ignores the rest. The caller must pass at least
// four, as the index is not checked.
std::uint32_t little_endian32(std::string_view bytes)
{
    std::uint32_t value = 0;
    // Goes from byte 3 down to byte 0, so the last byte ends up highest: 10 02 00 00 gives 0, 0,
    // 0x02, then 0x0210, which is 528. Without the cast to unsigned char, a byte of 0x80 or more
    // could be sign-extended and overwrite the higher bits.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

TEST_F(Routes, SendsThePageCompressedOnlyWhenTheBrowserAcceptsGzip)
{
    // The page as sent to a client that names no encoding. It is the reference for the rest of the
    // test: uncompressed replies must equal it, and the gzip trailer must describe it.
    auto plain = server->call("GET", "/");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    // Vary is expected on the uncompressed reply as well, so that a cache does not hand one form
    // of the page to a client that asked for the other.
    EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(plain.headers["cache-control"], "no-store");
    struct Case {
        char const* accept;
        bool gzip;
    };
    // The header is read as a list of names with optional weights. Case and spaces do not matter,
    // a weight of zero refuses gzip however it is spelled, and the name has to match as a whole,
    // so xgzip and gzipx do not count.
    Case const cases[] = {
        { "gzip, deflate, br, zstd", true }, { "br;q=1.0, GZIP ; q=0.5", true }, { "deflate,gzip", true },
        { "gzip;q=0", false }, { "gzip;q=0.000", false }, { "deflate, br", false }, { "identity", false },
        { "xgzip, gzipx", false }, { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.accept);
        auto reply = server->call("GET", "/", "", { { "Accept-Encoding", c.accept } });
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_EQ(reply.headers["vary"], "Accept-Encoding");
        if (!c.gzip) {
            EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
            EXPECT_EQ(reply.body, plain.body);
            continue;
        }
        EXPECT_EQ(reply.headers["content-encoding"], "gzip");
        // The length has to count the compressed bytes that are sent, not the size of the page
        // inside.
        EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
        // The trailer names the page it holds: its CRC-32 and its length.
        ASSERT_GT(reply.body.size(), 18u);
        // A gzip stream opens with 1f 8b, and 08 names deflate as its method. The header takes at
        // least 10 bytes and the trailer 8, hence the lower limit of 18 just above.
        EXPECT_EQ(reply.body.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        // The last eight bytes are the CRC-32 followed by the uncompressed length, each
        // little-endian. The view points into reply.body, so it must not outlive the reply.
        std::string_view trailer = std::string_view(reply.body).substr(reply.body.size() - 8);
        EXPECT_EQ(little_endian32(trailer), crc32(plain.body));
        // gzip stores the length modulo 2^32, and the cast cuts the page size down in the same
        // way.
        EXPECT_EQ(little_endian32(trailer.substr(4)), static_cast<std::uint32_t>(plain.body.size()));
        // Matching checksums would also hold for a stream that merely stores the page, so this
        // asks that it really shrinks to less than a third.
        EXPECT_LT(reply.body.size(), plain.body.size() / 3);
    }
}

// Each row names a route, the locale that must be chosen for it and the source folder whose file
// must come back.
TEST_F(Routes, ServesTranslationsWithTheirLocale)
{
    // The translation documents, and beside them the page's own texts, chosen the same way.
    struct Case {
        char const* route;
        char const* locale;
        char const* folder;
    };
    // Case, a region, the .json ending and a query do not affect the choice: EN-gb.json?v=2 gives
    // en, and es_ES.json gives es. The language part must match exactly, so "english" is not taken
    // for en. An unknown or empty name falls back to fr with status 200, not to an error.
    Case const cases[] = {
        { "/i18n/EN-gb.json?v=2", "en", "assets/i18n" }, { "/i18n/en.json", "en", "assets/i18n" },
        { "/i18n/en.json?v=3", "en", "assets/i18n" }, { "/i18n/english", "fr", "assets/i18n" },
        { "/i18n/pt-BR", "fr", "assets/i18n" }, { "/i18n/", "fr", "assets/i18n" }, { "/i18n/de.json?v=7", "de", "assets/i18n" },
        { "/i18n/de", "de", "assets/i18n" }, { "/i18n/ja", "ja", "assets/i18n" }, { "/i18n/es_ES.json", "es", "assets/i18n" },
        { "/texts/en.json?v=22", "en", "assets/web/texts" }, { "/texts/JA", "ja", "assets/web/texts" },
        { "/texts/pt-BR", "fr", "assets/web/texts" }, { "/texts/", "fr", "assets/web/texts" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.route);
        auto reply = server->call("GET", c.route);
        EXPECT_EQ(reply.status, 200);
        // The header names the locale that was actually served, which is how a client can tell
        // that it got the fallback.
        EXPECT_EQ(reply.headers["x-kluva-locale"], c.locale);
        // These documents may be kept for 86400 seconds, one day, while the page itself is sent
        // with no-store.
        EXPECT_EQ(reply.headers["cache-control"], "public, max-age=86400");
        EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, slurp(fs::path(KLUVA_SOURCE_DIR) / c.folder / (std::string(c.locale) + ".json")));
    }
}

// Uploads are refused at two points: on their headers, and later on content that cannot be
// converted. Neither may leave a file in the output folder or issue an id.
TEST_F(Routes, RefusesBadUploadsAndLeavesNothingBehind)
{
    struct Case {
        char const* name;
        Headers headers;
        std::string error;
    };
    // The name is checked after decoding, so a%2Fb is refused for its slash, while a%4 fails
    // earlier because an escape needs two hex digits. Analysis names are compared with their case,
    // and an empty header is not the same as a missing one, which selects the default.
    Case const cases[] = {
        { "empty batch", { { "X-Batch-Size", "0" }, { "X-Filename", "a.mid" } }, "Lot vide." },
        { "batch not a number", { { "X-Batch-Size", "two" }, { "X-Filename", "a.mid" } }, "invalid digit found in string" },
        { "no name", {}, "Missing filename" },
        { "slash in name", { { "X-Filename", "a%2Fb" } }, "Invalid filename" },
        { "cut escape", { { "X-Filename", "a%4" } }, "Bad filename" },
        { "bad rate", { { "X-Filename", "a.mid" }, { "X-Rate", "22050" } }, "Rate must be 44100 or 48000" },
        { "unknown analysis", { { "X-Filename", "a.mid" }, { "X-Analysis", "fast" } }, "Analysis must be standard or precise" },
        { "analysis in capitals", { { "X-Filename", "a.mid" }, { "X-Analysis", "Precise" } }, "Analysis must be standard or precise" },
        { "empty analysis", { { "X-Filename", "a.mid" }, { "X-Analysis", "" } }, "Analysis must be standard or precise" },
    };
    // Both routes must apply the same header rules. The body is a valid MIDI file here, so the
    // headers are the only reason for a refusal.
    for (char const* route : { "/convert", "/inspect" }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            auto reply = server->call("POST", route, tiny_midi(), c.headers);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, error_json(c.error));
        }
    }
    // A conversion that fails after staging leaves no result and no stage.
    auto broken = upload("/convert", "not audio at all", "broken.wav");
    EXPECT_EQ(broken.status, 400);
    fs::path out = home / "out";
    // The folder may not have been created at all, which is fine, and a directory_iterator on a
    // missing folder would throw.
    if (fs::exists(out))
        for (auto const& entry : fs::directory_iterator(out))
            ADD_FAILURE() << "left behind: " << entry.path();
    // Id 1 would have been the first one issued, so the expired answer shows that none of the
    // failed uploads was given an id.
    EXPECT_EQ(server->call("GET", "/download/1").body, EXPIRED);
}

// Follows one result through the actions that take its id. The steps depend on their order: the
// log is compared as a whole before the opener is made to fail, and the file is removed last.
TEST_F(Routes, ConvertsAnUploadThenServesDownloadTelemetryAndHandOff)
{
    std::string wav = sine_wav();
    auto inspected = upload("/inspect", wav, "my%20beat.wav");
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    EXPECT_NE(inspected.body.find("\"analysis\":"), std::string::npos);

    auto converted = upload("/convert", wav, "my%20beat.wav", { { "X-Rate", "48000" }, { "X-Normalize", "1" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    // The first conversion gets id 1, and the name comes back decoded, with a space in place of
    // %20.
    ASSERT_TRUE(converted.body.starts_with("{\"id\":1,\"name\":\"my beat.wav\",\"result\":{")) << converted.body;
    fs::path published = home / "out" / "my beat.wav";
    ASSERT_TRUE(fs::exists(published));
    // The text ,"result": is ten characters long, so adding 10 skips to the start of the object.
    // What follows must be the .kluva.json file beside the result, byte for byte, plus the brace
    // that closes the reply.
    EXPECT_EQ(converted.body.substr(converted.body.find(",\"result\":") + 10),
        slurp(fs::path(published.string() + ".kluva.json")) + "}");

    auto download = server->call("GET", "/download/1");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(download.headers["cache-control"], "no-store");
    EXPECT_EQ(download.body, slurp(published));
    // An extra leading slash and a plus sign before the number are tolerated, so this names result
    // 1 as well.
    EXPECT_EQ(server->call("GET", "//download/+1").body, download.body);

    auto telemetry = server->call("GET", "/audio/telemetry/1");
    EXPECT_EQ(telemetry.status, 200);
    // The telemetry is binary, in units of 16 bytes. The two-second tone must give at least 100 of
    // them, which is 1600 bytes, and no partial one at the end.
    EXPECT_GE(telemetry.body.size(), 100u * 16);
    EXPECT_EQ(telemetry.body.size() % 16, 0u);

    EXPECT_EQ(server->call("POST", "/open/1").body, "{}");
    EXPECT_EQ(server->call("POST", "/reveal/1").body, "{}");
    // Opening passes -a, GarageBand and the path, and revealing passes -R and the path. The
    // published path holds a space but stands on one line, so it was handed over as a single
    // argument.
    EXPECT_EQ(open_log(), "-a\nGarageBand\n" + published.string() + "\n-R\n" + published.string() + "\n");
    // From here on the fake opener reports a failure, which the route has to turn into an error of
    // its own.
    write_file(home / "open.status", "1");
    auto refused = server->call("POST", "/open/1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_json("macOS handoff failed. Check GarageBand or Finder."));

    // Unknown actions and methods on a known result, then ids never issued.
    EXPECT_EQ(server->call("GET", "/open/1").status, 404);
    EXPECT_EQ(server->call("POST", "/download/1").status, 404);
    EXPECT_EQ(server->call("GET", "/nope/1").body, "Unknown route");
    // Result 1 is audio, and only a MIDI result can be sent for playback.
    EXPECT_EQ(server->call("POST", "/midi/send/1").body, error_json("Select a MIDI result"));
    // The last id is larger than a 64-bit integer can hold. It must be answered like any unknown
    // id and not as a number that failed to parse.
    for (char const* route : { "/download/2", "/audio/telemetry/2", "/download/99999999999999999999" }) {
        SCOPED_TRACE(route);
        EXPECT_EQ(server->call("GET", route).body, EXPIRED);
    }

    // A published file that disappeared is no longer a regular file.
    fs::remove(published);
    // The result is still known, so the answer names the file instead of saying that the result
    // has expired: the file is checked when it is asked for.
    auto gone = server->call("GET", "/download/1");
    EXPECT_EQ(gone.body, error_json("Expected a regular file: " + published.string()));
}

// Compares the two analysis methods on the same tone, first through /inspect, then through
// /convert and the file written beside the result.
TEST_F(Routes, AnalysisMethodHeader)
{
    std::string const wav = sine_wav(3.0);
    // Without the header the precise method runs.
    auto const by_default = upload("/inspect", wav, "tone.wav");
    ASSERT_EQ(by_default.status, 200) << by_default.body;
    // Equal bodies show that leaving the header out and asking for "precise" come to the same
    // thing.
    EXPECT_EQ(upload("/inspect", wav, "tone.wav", { { "X-Analysis", "precise" } }).body, by_default.body);
    auto const standard = upload("/inspect", wav, "tone.wav", { { "X-Analysis", "standard" } });
    ASSERT_EQ(standard.status, 200) << standard.body;
    // Cuts both replies just before the "analysis" field: what comes ahead of it must not depend
    // on the method.
    EXPECT_EQ(by_default.body.substr(0, by_default.body.find(",\"analysis\":")), standard.body.substr(0, standard.body.find(",\"analysis\":")));
    EXPECT_EQ(standard.body.find("tempo_alternatives"), std::string::npos);

    auto const plain = upload("/convert", wav, "tone.wav", { { "X-Analysis", "standard" } });
    ASSERT_EQ(plain.status, 200) << plain.body;
    // A standard conversion leaves the field out altogether, so a missing "analysis_method" is
    // what marks one.
    EXPECT_EQ(plain.body.find("analysis_method"), std::string::npos);
    auto const made_precise = upload("/convert", wav, "tone.wav");
    ASSERT_EQ(made_precise.status, 200) << made_precise.body;
    // Two closing braces end the reply, one for the result and one for the object around it. The
    // file beside the result, checked next, ends with only the first.
    EXPECT_TRUE(made_precise.body.ends_with(",\"analysis_method\":\"precise\"}}")) << made_precise.body;
    // This is the second conversion under the same name, so it was published as tone-2.wav. The
    // standard one before it took tone.wav.
    EXPECT_TRUE(slurp(home / "out" / "tone-2.wav.kluva.json").ends_with(",\"analysis_method\":\"precise\"}"));

    // A watcher is not started with a method it does not know.
    EXPECT_EQ(server->call("POST", "/watch/start", "~/drop", { { "X-Analysis", "best" } }).body,
        error_json("Analysis must be standard or precise"));
    // The refusal must come before the watcher is started, so its state stays as it was.
    EXPECT_NE(server->call("GET", "/watch/status").body.find("\"running\":false"), std::string::npos);
    EXPECT_EQ(server->call("POST", "/watch/start", "~/drop", { { "X-Analysis", "precise" } }).body, "{}");
    EXPECT_EQ(server->call("POST", "/watch/stop").body, "{}");
}

TEST_F(Routes, KeepsTheNewest256Results)
{
    std::string midi = tiny_midi();
    // Each upload asks for another copy; see page_api_test for the default.
    for (int i = 1; i <= 257; ++i)
        ASSERT_EQ(convert(midi, "same.mid", { { "X-Again", "1" } }), i);
    // With 257 results and room for 256, just the oldest is dropped: id 1 has expired, while ids 2
    // and 257 can still be downloaded.
    EXPECT_EQ(server->call("GET", "/download/1").body, EXPIRED);
    auto second = server->call("GET", "/download/2");
    auto last = server->call("GET", "/download/257");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(last.status, 200);
    // Same upload name, distinct published files.
    EXPECT_EQ(second.body, slurp(home / "out" / "same-2.mid"));
    EXPECT_TRUE(fs::exists(home / "out" / "same-257.mid"));
}

TEST_F(Routes, OpensFolders)
{
    fs::path inbox = home / "Music/Kluva/Inbox";
    // Must hold before the request, or the check that opening the default inbox creates it would
    // prove nothing.
    ASSERT_FALSE(fs::exists(inbox));
    // The body is trimmed first, so a space and a newline count as no path and select the default
    // inbox.
    auto opened = server->call("POST", "/watch/open", " \n");
    EXPECT_EQ(opened.body, "{\"opened\":\"" + inbox.string() + "\"}");
    EXPECT_TRUE(fs::is_directory(inbox));

    fs::create_directories(home / "Sounds");
    EXPECT_EQ(server->call("POST", "/watch/open", "~/Sounds").body, "{\"opened\":\"" + (home / "Sounds").string() + "\"}");
    EXPECT_EQ(open_log(), inbox.string() + "\n" + (home / "Sounds").string() + "\n");

    std::string missing = "This folder does not exist yet. Start listening to create it.";
    // A missing path, a relative one and one that is not a folder share the same message.
    for (std::string body : { (home / "nowhere").string(), std::string("relative/dir"), (home / "open.sh").string() }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(server->call("POST", "/watch/open", body).body, error_json(missing));
    }
    // Only the default inbox is created on opening. A folder named in the request has to be there
    // already.
    EXPECT_FALSE(fs::exists(home / "nowhere"));
    write_file(home / "open.status", "3");
    EXPECT_EQ(server->call("POST", "/watch/open", "~/Sounds").body, error_json("Finder could not open this folder."));
}

// Takes the watcher from idle through a start, one processed file and a stop, and then into a
// second run.
TEST_F(Routes, StartsFollowsAndStopsTheWatchedFolder)
{
    auto idle = server->call("GET", "/watch/status");
    EXPECT_EQ(idle.body, "{\"running\":false,\"inbox\":\"" + (home / "Music/Kluva/Inbox").string()
            + "\",\"processed\":0,\"last_item\":\"\",\"last_error\":\"\",\"recent\":[],\"recent_bpms\":[]}");
    EXPECT_EQ(server->call("POST", "/watch/start", "relative/inbox").body,
        error_json("Inbox must be an absolute path or start with ~/"));

    fs::path inbox = home / "drop";
    // The newline at the end is trimmed and "~/" is replaced by the home folder, so the status
    // later shows the full path of `inbox`.
    ASSERT_EQ(server->call("POST", "/watch/start", "~/drop\n").body, "{}");
    EXPECT_EQ(server->call("POST", "/watch/start", "").body, error_json("Watcher is already running"));
    write_file(inbox / "groove.mid", tiny_midi());

    std::string status;
    // The file is picked up in the background, so the test asks for the status every 50 ms until
    // it has been counted.
    while (status.find("\"processed\":1") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = server->call("GET", "/watch/status").body;
    }
    EXPECT_TRUE(status.starts_with("{\"running\":true,\"inbox\":\"" + inbox.string() + "\",\"processed\":1,")) << status;
    EXPECT_TRUE(fs::exists(home / "out" / "groove.mid"));

    EXPECT_EQ(server->call("POST", "/watch/stop").body, "{}");
    // The reply to a stop does not promise that the watcher has finished, so the status is read
    // until it says so.
    while (status.find("\"running\":false") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = server->call("GET", "/watch/status").body;
    }
    // The inbox and the count of the finished run stay visible after the stop.
    EXPECT_TRUE(status.starts_with("{\"running\":false,\"inbox\":\"" + inbox.string() + "\",\"processed\":1,")) << status;
    // Stopped for good: it can start again, and a new run starts a fresh status.
    ASSERT_EQ(server->call("POST", "/watch/start", inbox.string()).body, "{}");
    EXPECT_NE(server->call("GET", "/watch/status").body.find("\"processed\":0"), std::string::npos);
}

// The server runs with the temporary folder as its current one, so a relative --out must end up
// below that folder.
TEST(RoutesOutput, ARelativeOutputFolderIsTakenFromTheCurrentFolder)
{
    TempDir dir;
    // The last --out wins over the harness's own; the readiness line shows it as typed.
    ServerProcess server(dir.path(), {}, { "--out", "./made/./here/" }, dir.path());
    EXPECT_TRUE(server.readiness().ends_with("\nOutput  ./made/./here/\n")) << server.readiness();
    auto converted = server.call("POST", "/convert", tiny_midi(), { { "X-Filename", "lead.mid" } });
    ASSERT_EQ(converted.status, 200) << converted.body;
    // The folder is published as an absolute path with its "." parts and closing slash removed:
    // ./made/./here/ becomes made/here below the temporary folder.
    std::string published = (dir / "made/here/lead.mid").string();
    EXPECT_NE(converted.body.find("\"path\":\"" + published + "\""), std::string::npos) << converted.body;
    EXPECT_TRUE(fs::exists(published));
    EXPECT_EQ(server.interrupt(), 0);
}

// Runs with HOME set to "me" and the temporary folder as the current one, which makes me/drop
// below that folder the expected inbox.
TEST(RoutesWatch, InboxBelowARelativeHomeIsMadeAbsolute)
{
    TempDir dir;
    // HOME is taken as it is set, relative or not: "~/" follows it, and only a
    // path written out in full has to be absolute.
    ServerProcess server(dir.path(), Env { { "HOME", "me" } }, {}, dir.path());
    EXPECT_EQ(server.call("POST", "/watch/start", "drop").body, error_json("Inbox must be an absolute path or start with ~/"));
    ASSERT_EQ(server.call("POST", "/watch/start", "~/drop").body, "{}");
    auto status = server.call("GET", "/watch/status").body;
    // The status must show an absolute path even though HOME was not one.
    EXPECT_TRUE(status.starts_with("{\"running\":true,\"inbox\":\"" + (dir / "me/drop").string() + "\",")) << status;
    EXPECT_EQ(server.interrupt(), 0);
}

// Walks through the playback states: starting after the request, then playing, then neither.
// "started" turns true once playback is under way and remains so after the stop.
TEST_F(Routes, PlaysMidiThroughTheVirtualSource)
{
    int id = convert(tiny_midi(), "lead.mid");
    ASSERT_GT(id, 0);
    std::string send = "/midi/send/" + std::to_string(id);
    EXPECT_EQ(server->call("POST", send).body, "{\"starting\":true}");
    // A playback that is still in its lead-in already counts as running, so a second request is
    // refused and not queued.
    EXPECT_EQ(server->call("POST", send).body, error_json("Une lecture MIDI est déjà en cours."));
    EXPECT_EQ(server->call("GET", "/midi/status").body, "{\"playing\":false,\"starting\":true,\"started\":false,\"error\":\"\"}");

    std::string status;
    while (status.find("\"playing\":true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = server->call("GET", "/midi/status").body;
    }
    EXPECT_EQ(status, "{\"playing\":true,\"starting\":false,\"started\":true,\"error\":\"\"}");
    // The log holds the message bytes in hex. 90 3c 64 is a note-on on the first channel for note
    // 60 with velocity 100.
    EXPECT_NE(slurp(home / "midi.log").find(" 90 3c 64"), std::string::npos);

    EXPECT_EQ(server->call("POST", "/midi/stop").body, "{}");
    while (status.find("\"playing\":false,\"starting\":false") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = server->call("GET", "/midi/status").body;
    }
    EXPECT_EQ(status, "{\"playing\":false,\"starting\":false,\"started\":true,\"error\":\"\"}");
    // Stopped playback silences what it started.
    EXPECT_NE(slurp(home / "midi.log").find(" b0 7b 00"), std::string::npos);
}

// Covers two kinds of failure: one during playback, which is reported later through the status,
// and one in creating the source, which is the answer to the request itself.
TEST(RoutesMidi, ReportsAFailedPlaybackUntilTheNextStart)
{
    TempDir home;
    // Every message sent to /dev/full fails, so playback fails at its first event.
    ServerProcess server(home.path(), Env { { "KLUVA_MIDI_LOG", "/dev/full" } });
    auto converted = server.call("POST", "/convert", tiny_midi(), { { "X-Filename", "lead.mid" } });
    ASSERT_EQ(converted.status, 200);
    // Takes the digits between {"id": and the first comma. For id 1 the comma stands at index 7,
    // so 7 - 6 leaves one character, "1".
    std::string send = "/midi/send/" + converted.body.substr(6, converted.body.find(',') - 6);
    ASSERT_EQ(server.call("POST", send).body, "{\"starting\":true}");
    std::string status;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = server.call("GET", "/midi/status").body;
        // An empty error text closes the status both during the lead-in and in the idle state, so
        // the loop goes on until some text has appeared there.
        if (status.find("\"error\":\"\"}") == std::string::npos)
            break;
    }
    // Playback failed at its first event, so "started" must not have become true.
    EXPECT_TRUE(status.starts_with("{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"")) << status;
    EXPECT_EQ(status.find("\"error\":\"\"}"), std::string::npos) << status;
    // The next start clears the text while its lead-in runs.
    ASSERT_EQ(server.call("POST", send).body, "{\"starting\":true}");
    EXPECT_EQ(server.call("GET", "/midi/status").body, "{\"playing\":false,\"starting\":true,\"started\":false,\"error\":\"\"}");

    // A source that cannot be created fails the request itself.
    TempDir other;
    // The log path is a directory here, which cannot be opened for writing, so the failure comes
    // before playback starts.
    ServerProcess broken(other.path(), Env { { "KLUVA_MIDI_LOG", other.path().string() } });
    auto again = broken.call("POST", "/convert", tiny_midi(), { { "X-Filename", "lead.mid" } });
    ASSERT_EQ(again.status, 200);
    auto refused = broken.call("POST", "/midi/send/1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("{\"error\":\"Impossible de démarrer CoreMIDI. ")) << refused.body;
    // This failure was already given to the caller, so the status does not repeat it.
    EXPECT_EQ(broken.call("GET", "/midi/status").body, "{\"playing\":false,\"starting\":false,\"started\":false,\"error\":\"\"}");
}

TEST_F(Routes, AnswersTheAssistantRoutes)
{
    auto status = server->call("GET", "/ai/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"mode\":\"default\""), std::string::npos) << status.body;

    auto chat = server->call("POST", "/ai/chat", "{\"prompt\":\"quel tempo ?\",\"bpm\":\"120.0\"}");
    EXPECT_EQ(chat.status, 200) << chat.body;
    EXPECT_NE(chat.body.find("\"reply\":"), std::string::npos) << chat.body;

    for (char const* route : { "/ai/chat", "/ai/configure" }) {
        SCOPED_TRACE(route);
        // The byte ff cannot occur in UTF-8, so the body is refused before its fields matter, with
        // the same message on both routes.
        auto bad = server->call("POST", route, "{\"prompt\":\"\xff\"}");
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, error_json("invalid utf-8 sequence"));
    }
    auto configured = server->call("POST", "/ai/configure", "{\"mode\":\"default\"}");
    EXPECT_EQ(configured.status, 200) << configured.body;
}


// A page on another site can no longer make the server read the key; the
// page itself learns that a key is there without the keyring being asked
// for it, so a locked keyring shows no dialog and holds no request.
TEST(RoutesAi, AskNothingOfALockedKeyring)
{
    KeyringSession session;
    ASSERT_TRUE(session.ok()) << "gnome-keyring did not start";
    // The key is stored through the command line while the keyring is still open, and passed on
    // standard input. The keyring is locked only afterwards, so the server starts with a key it
    // could not read without unlocking.
    auto configured = run_cli({ "ai", "configure", "--mode", "api", "--provider", "openai", "--model", "gpt-4o-mini", "--api-key-stdin" },
        session.env(), "sk-locked-away-1\n");
    ASSERT_EQ(configured.status, 0) << configured.err;
    ASSERT_TRUE(session.lock());
    ASSERT_TRUE(session.locked());

    ServerProcess server(session.home(), session.env());
    auto reply = server.call("GET", "/ai/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"api_ready\":true,"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"api_key_configured\":true,"), std::string::npos) << reply.body;
    auto status = run_cli({ "ai", "status" }, session.env());
    EXPECT_NE(status.out.find("\nAPI key mode  ready \u00b7 OpenAI"), std::string::npos) << status.out;
    // Checked after both the server and the command line have reported the key as ready, so
    // neither of them unlocked the keyring to find out.
    EXPECT_TRUE(session.locked());
    EXPECT_EQ(server.interrupt(), 0);
}

}
}
