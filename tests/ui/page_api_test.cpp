// What the page relies on beyond one conversion: the library of the output
// folder, the names of the failures it tells in its own language, and showing
// a result again instead of preparing a copy. Over real HTTP against
// `kluva-cli ui`.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text goes in unescaped, so it fits only messages without quotes, backslashes or control
// characters.
std::string error_json(std::string const& text) { return "{\"error\":\"" + text + "\"}"; }

constexpr char const* EXPIRED = "Result has expired. Convert again.";

// The names of the listing's items, in order.
std::vector<std::string> listed_names(std::string const& listing)
{
    std::vector<std::string> names;
    // Relies on "name" being the first member of an item. A sidecar that itself starts with "name"
    // would match too and add an extra entry.
    std::string const marker = "{\"name\":\"";
    for (auto at = listing.find(marker); at != std::string::npos; at = listing.find(marker, at + 1)) {
        // The name runs from behind the 9-byte marker to the next quote, so names with an escaped
        // quote would come out cut.
        auto start = at + marker.size();
        names.push_back(listing.substr(start, listing.find('"', start) - start));
    }
    return names;
}

// Dates a file back, so that an order by time does not hang on how fast the test wrote its files.
void set_modified(fs::path const& path, int seconds_ago)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

class PageApi : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Kept apart from SetUp so a test can start a second server on the same home.
    void start()
    {
        // The new process is started before the assignment lets go of an old one, so a restart
        // must call server.reset() first to keep the two from overlapping.
        server = std::make_unique<ServerProcess>(home.path(),
            Env { { "KLUVA_OPEN", fake_open(home).string() }, { "KLUVA_MIDI_LOG", (home / "midi.log").string() } });
    }

    // The name is sent as given, so callers percent-encode it themselves: "100%25 sure.mid" is
    // published as "100% sure.mid".
    Reply convert(std::string const& body, std::string const& name, Headers extra = {})
    {
        extra.emplace_back("X-Filename", name);
        return server->call("POST", "/convert", body, extra);
    }

    fs::path out() const { return home / "out"; }

    // Declared before the server and therefore destroyed after it, so the process object goes
    // first while its folder is still there.
    TempDir home;
    std::unique_ptr<ServerProcess> server;
};

}

TEST_F(PageApi, TheLibraryListsEarlierRunsNewestFirstWithTheirActions)
{
    ASSERT_EQ(convert(tiny_midi(), "earlier.mid").status, 200);
    // A minute back makes this the oldest of the three, which puts it last in the listing.
    set_modified(out() / "earlier.mid", 60);
    // A new run of the server knows nothing of the first one's results.
    server.reset();
    start();
    fs::path wav = home / "tone.wav";
    // A second of stereo sine, to have an audio result beside the MIDI ones; the telemetry route
    // below needs one.
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2", wav.string() });
    ASSERT_EQ(convert(slurp(wav), "tone.wav").status, 200);
    ASSERT_EQ(convert(tiny_midi(), "100%25 sure.mid").status, 200);

    auto listing = server->call("GET", "/library");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.headers["content-type"], "application/json");
    // Pins the start of the document: the folder first, then the items, each beginning with its
    // name.
    EXPECT_TRUE(listing.body.starts_with("{\"folder\":\"" + out().string() + "\",\"items\":[{\"name\":\"")) << listing.body;
    auto names = listed_names(listing.body);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "earlier.mid");
    // Each item carries its sidecar as it is.
    auto at = listing.body.find("{\"name\":\"earlier.mid\",\"time\":");
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of the marker, so this points at the first byte of the embedded sidecar.
    auto result = listing.body.find(",\"result\":", at) + 10;
    // The 3 bytes left off close the item, the list and the document. This works only because
    // earlier.mid is the last item.
    EXPECT_EQ(listing.body.substr(result, listing.body.size() - 3 - result), slurp(out() / "earlier.mid.kluva.json"));

    // Every action works on a result of the earlier run, by name.
    auto download = server->call("GET", "/library/download/earlier.mid");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(download.body, slurp(out() / "earlier.mid"));
    EXPECT_EQ(server->call("GET", "/library/download/100%25%20sure.mid").body, slurp(out() / "100% sure.mid"));
    auto telemetry = server->call("GET", "/library/audio/telemetry/tone.wav");
    EXPECT_EQ(telemetry.status, 200);
    // The data comes in units of 16 bytes, so a remainder would mean a cut one.
    EXPECT_EQ(telemetry.body.size() % 16, 0u);
    EXPECT_GT(telemetry.body.size(), 0u);
    EXPECT_EQ(server->call("POST", "/library/open/earlier.mid").body, "{}");
    EXPECT_EQ(server->call("POST", "/library/reveal/tone.wav").body, "{}");
    // The log collects both calls in order, one argument per line: opening names an application
    // before the path, revealing passes -R. The paths are those in the output folder, not the
    // names from the request.
    EXPECT_EQ(slurp(home / "open.log"),
        "-a\nGarageBand\n" + (out() / "earlier.mid").string() + "\n-R\n" + (out() / "tone.wav").string() + "\n");
    EXPECT_EQ(server->call("POST", "/library/midi/send/earlier.mid").body, "{\"starting\":true}");
    EXPECT_EQ(server->call("POST", "/library/midi/send/tone.wav").body, error_json("Select a MIDI result"));
    // Opening has an effect outside the server, so a plain GET of the same path finds no route.
    EXPECT_EQ(server->call("GET", "/library/open/earlier.mid").status, 404);

    // A file deleted meanwhile simply disappears.
    fs::remove(out() / "earlier.mid");
    // The folder is looked at again for each request; no restart is needed for the change to show.
    EXPECT_EQ(listed_names(server->call("GET", "/library").body), (std::vector<std::string> { "100% sure.mid", "tone.wav" }));
    EXPECT_EQ(server->call("GET", "/library/download/earlier.mid").body, error_json(EXPIRED));
}

TEST_F(PageApi, TheLibraryServesOnlyResultsWithASidecarDirectlyInsideTheOutputFolder)
{
    ASSERT_EQ(convert(tiny_midi(), "real.mid").status, 200);
    // A real sidecar, copied beside the look-alikes below so that their place or kind is the only
    // reason left to refuse them.
    std::string const sidecar = slurp(out() / "real.mid.kluva.json");
    // Look-alikes: a file without a sidecar, one in a subfolder, one outside
    // the folder, a link to a real result, and sidecars that are not ours.
    write_file(out() / "loose.wav", "RIFF");
    fs::create_directories(out() / "sub");
    write_file(out() / "sub" / "inner.mid", tiny_midi());
    write_file(out() / "sub" / "inner.mid.kluva.json", sidecar);
    write_file(home / "secret.mid", tiny_midi());
    write_file(home / "secret.mid.kluva.json", sidecar);
    // Even a link that stays inside the folder and leads to a real result is refused; the next one
    // leads outside.
    fs::create_symlink(out() / "real.mid", out() / "link.mid");
    write_file(out() / "link.mid.kluva.json", sidecar);
    fs::create_symlink(home / "secret.mid", out() / "away.mid");
    write_file(out() / "away.mid.kluva.json", sidecar);
    write_file(out() / "damaged.mid", tiny_midi());
    // The version is there, but 01 is not a valid JSON number, so the sidecar must be parsed in
    // full and not just searched for its version.
    write_file(out() / "damaged.mid.kluva.json", "{\"schema_version\":1,\"gain\":01}");
    write_file(out() / "foreign.mid", tiny_midi());
    // Valid JSON without a schema version. If it were listed, its own "name" would show up in
    // listed_names as well.
    write_file(out() / "foreign.mid.kluva.json", "{\"name\":\"x\"}");
    write_file(out() / "cut.mid", tiny_midi());
    // The real sidecar short of its last byte, as an interrupted write would leave it.
    write_file(out() / "cut.mid.kluva.json", sidecar.substr(0, sidecar.size() - 1));

    EXPECT_EQ(listed_names(server->call("GET", "/library").body), std::vector<std::string> { "real.mid" });

    struct Case {
        char const* name;
        std::string error; // empty: served
    };
    // Two kinds of refusal: names that fail the filename check once decoded, and well-formed names
    // that lead to no result. %72 is "r", so "%72eal.mid" is the real file. The sidecar itself and
    // the subfolder count as no result either.
    Case const cases[] = {
        { "real.mid", "" },
        { "%72eal.mid", "" },
        { "..%2Fsecret.mid", "Invalid filename" },
        { "%2E%2E%2Fsecret.mid", "Invalid filename" },
        { "sub%2Finner.mid", "Invalid filename" },
        { "..", "Invalid filename" },
        { "%2E%2E", "Invalid filename" },
        { "real.mid%00", "Invalid filename" },
        { "..%5Csecret.mid", "Invalid filename" },
        { "real.mid%", "Bad filename" },
        { "loose.wav", EXPIRED },
        { "link.mid", EXPIRED },
        { "away.mid", EXPIRED },
        { "damaged.mid", EXPIRED },
        { "foreign.mid", EXPIRED },
        { "cut.mid", EXPIRED },
        { "real.mid.kluva.json", EXPIRED },
        { "sub", EXPIRED },
        { "", "Invalid filename" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One route that reads and one that acts, since both must apply the same checks to the
        // name.
        for (auto const& [method, action] : { std::pair { "GET", "download" }, std::pair { "POST", "reveal" } }) {
            auto reply = server->call(method, std::string("/library/") + action + "/" + c.name);
            if (c.error.empty()) {
                EXPECT_EQ(reply.status, 200) << reply.body;
            } else {
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.body, error_json(c.error));
            }
        }
    }
    // Only the real result was handed over, twice.
    EXPECT_EQ(slurp(home / "open.log"), "-R\n" + (out() / "real.mid").string() + "\n-R\n" + (out() / "real.mid").string() + "\n");

    // Guarded like every route.
    int port = server->port();
    auto foreign = round_trip(port, "GET /library HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(foreign.status, 403);
    // The host is right this time, but the POST lacks the X-Kluva header.
    auto unmarked = round_trip(port, "POST /library/open/real.mid HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(unmarked.status, 403);
}

TEST_F(PageApi, TheLibraryListsTheNewestFiveHundred)
{
    // Nothing has been converted in this test, so the folder cannot be counted on to exist.
    fs::create_directories(out());
    // One more than the listing holds, so exactly one file has to drop out.
    for (int i = 1; i <= 501; ++i) {
        fs::path file = out() / ("n" + std::to_string(i) + ".mid");
        // The content is no MIDI at all; the listing accepts it because the sidecar beside it is
        // in order.
        write_file(file, "x");
        write_file(fs::path(file.string() + ".kluva.json"), "{\"schema_version\":1,\"n\":" + std::to_string(i) + "}");
        // Higher numbers are newer: n1 is 999 seconds old, n501 only 499. The one left out must be
        // n1, which makes n2 the last name listed.
        set_modified(file, 1000 - i);
    }
    auto names = listed_names(server->call("GET", "/library").body);
    ASSERT_EQ(names.size(), 500u);
    EXPECT_EQ(names.front(), "n501.mid");
    EXPECT_EQ(names.back(), "n2.mid");
}

TEST_F(PageApi, TheSameSourceWithTheSameSettingsShowsItsResultAgain)
{
    auto first = convert(tiny_midi(), "song.mid");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.body.starts_with("{\"id\":1,\"name\":\"song.mid\",\"result\":{")) << first.body;
    EXPECT_TRUE(first.body.ends_with("}}"));

    auto repeat = convert(tiny_midi(), "song.mid");
    // The reply is the first one again, id included, with one member added before the closing
    // brace.
    EXPECT_EQ(repeat.body, first.body.substr(0, first.body.size() - 1) + ",\"existing\":true}");
    EXPECT_FALSE(fs::exists(out() / "song-2.mid"));

    // Asked for explicitly, another copy is made; it is the one shown next.
    auto again = convert(tiny_midi(), "song.mid", { { "X-Again", "1" } });
    EXPECT_TRUE(again.body.starts_with("{\"id\":2,\"name\":\"song-2.mid\",")) << again.body;
    // With two copies of the same preparation, the latest one is shown.
    EXPECT_TRUE(convert(tiny_midi(), "song.mid").body.starts_with("{\"id\":2,\"name\":\"song-2.mid\","));

    // Other bytes, another name or other settings are another preparation.
    struct Case {
        char const* what;
        std::string body;
        std::string name;
        Headers headers;
        char const* published;
    };
    // Each case changes one thing against the first conversion. The published names depend on the
    // order: song.mid and song-2.mid are taken, so the next free number is 3 and each further
    // song.mid adds one, while tune.mid is still free. The last case shows that a header the test
    // invents also counts as a setting.
    Case const cases[] = {
        { "other bytes", tiny_midi(960), "song.mid", {}, "song-3.mid" },
        { "other name", tiny_midi(), "tune.mid", {}, "tune.mid" },
        { "other rate", tiny_midi(), "song.mid", { { "X-Rate", "48000" } }, "song-4.mid" },
        { "normalised", tiny_midi(), "song.mid", { { "X-Normalize", "1" } }, "song-5.mid" },
        { "another setting", tiny_midi(), "song.mid", { { "X-Future-Setting", "7" } }, "song-6.mid" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = convert(c.body, c.name, c.headers);
        EXPECT_NE(reply.body.find("\"name\":\"" + std::string(c.published) + "\""), std::string::npos) << reply.body;
        // The member appears only when a result is shown again, so its absence means a fresh
        // preparation.
        EXPECT_EQ(reply.body.find("\"existing\""), std::string::npos);
    }

    // A result that was deleted or changed since is prepared anew.
    fs::remove(out() / "tune.mid");
    EXPECT_EQ(convert(tiny_midi(), "tune.mid").body.find("\"existing\""), std::string::npos);
    // song-3.mid came from the 960-tick source. Its bytes are now others, so the file still exists
    // but no longer is the result that was recorded.
    write_file(out() / "song-3.mid", tiny_midi(480 * 4));
    EXPECT_EQ(convert(tiny_midi(960), "song.mid").body.find("\"existing\""), std::string::npos);
}

TEST_F(PageApi, FailuresThePageKnowsAreNamedAndKeepTheirTexts)
{
    fs::path surround = home / "surround.wav";
    // Three channels, one more than the stereo limit, in a file that can otherwise be read.
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "3", surround.string() });
    struct Case {
        char const* what;
        std::string raw;
        std::string text;
        char const* code; // empty: no name
    };
    int port = server->port();
    // Adds the headers the guard asks for, so a case can fail only for its own reason.
    auto post = [&](std::string const& route, std::string const& body, Headers headers) {
        return request(port, "POST", route, body, headers);
    };
    // The oversized request is written by hand: it declares 67108865 bytes and sends none, so the
    // answer must come from the length alone. Download 9 is an id this fresh server has not given
    // out. The last case fails with a text that has no name, to show the header is left out then.
    Case const cases[] = {
        { "not audio", post("/convert", "random bytes, not a sound", { { "X-Filename", "noise.wav" } }),
            "Audio probe failed. Choose a readable audio file or MIDI export.", "unreadable" },
        { "three channels", post("/convert", slurp(surround), { { "X-Filename", "surround.wav" } }),
            "Only mono and stereo audio are supported", "channels" },
        { "too large", "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Kluva: 1\r\nContent-Length: 67108865\r\n\r\n",
            "Upload exceeds 64 MiB", "too-large" },
        { "expired", request(port, "GET", "/download/9"), EXPIRED, "expired" },
        { "no name", post("/inspect", "x", {}), "Missing filename", "bad-name" },
        { "slash", post("/inspect", "x", { { "X-Filename", "a%2Fb.wav" } }), "Invalid filename", "bad-name" },
        { "cut escape", post("/inspect", "x", { { "X-Filename", "a%4" } }), "Bad filename", "bad-name" },
        { "unnamed failure", post("/inspect", "x", { { "X-Filename", "a.wav" }, { "X-Batch-Size", "0" } }), "Lot vide.", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = round_trip(port, c.raw);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, error_json(c.text));
        // Tests the first character, so the empty code takes the other branch.
        if (*c.code) {
            EXPECT_EQ(reply.headers["x-kluva-error"], c.code);
        } else {
            // count() tells a missing header from an empty one; operator[] would give an empty
            // text for both.
            EXPECT_EQ(reply.headers.count("x-kluva-error"), 0u);
        }
    }
    // A request that reports state and not a failure must not carry the header either.
    EXPECT_EQ(server->call("GET", "/watch/status").headers.count("x-kluva-error"), 0u);
}

}
