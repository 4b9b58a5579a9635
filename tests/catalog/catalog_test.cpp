/*
 * Checks the catalog from single rows up to the command line. A row is built from a path, a media
 * description and an optional tempo; the index holds one row per line inside a JSON array, and
 * searching filters those lines. Later tests build a real index through upsert or the index
 * command, then read it back with rows or the search command. Many expectations are exact strings,
 * because rows and search_text depend on that line layout.
 */
#include "catalog/catalog.h"

#include "base/text.h"
#include "catalog/test_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kluva::catalog {
namespace {

using testing::one_note_midi;
using testing::sine;
using testing::TempDir;

// Ready-made JSON that row places in its media member exactly as given.
constexpr std::string_view MEDIA = R"({"format":"WAV","sample_rate":44100})";

// Returns the raw JSON text of one member by cutting from its name to the next comma, space and
// quote. This works because row puts a space after the commas between its own members, while MEDIA
// has none after its commas. For "bpm":120, "key":"am" the bpm field is 120. The last member has
// no such end, so its text runs on through the closing brace.
std::string field(std::string const& row, std::string const& name)
{
    std::string marker = "\"" + name + "\":";
    size_t start = row.find(marker);
    if (start == std::string::npos)
        return "<missing>";
    start += marker.size();
    size_t end = row.find(", \"", start);
    return row.substr(start, end - start);
}

TEST(CatalogRow, ExactLayout)
{
    EXPECT_EQ(row("/music/Deep_Bass_Am_120bpm.wav", MEDIA, std::nullopt),
        R"({"path":"/music/Deep_Bass_Am_120bpm.wav", "bpm":120, "key":"am", "instrument":"bass", "media":{"format":"WAV","sample_rate":44100}})");
    EXPECT_EQ(row("/music/take.wav", MEDIA, std::nullopt),
        R"({"path":"/music/take.wav", "bpm":null, "key":null, "instrument":null, "media":{"format":"WAV","sample_rate":44100}})");
    // A path that is not valid UTF-8 is shown with replacement characters.
    EXPECT_EQ(field(row("/music/x\xff\"y.wav", MEDIA, std::nullopt), "path"), "\"/music/x\xEF\xBF\xBD\\\"y.wav\"");
}

TEST(CatalogRow, Tokens)
{
    EXPECT_EQ(tokens("Deep_Bass_Am_120bpm"), (std::vector<std::string> { "deep", "bass", "am", "120bpm" }));
    // A # stays inside a token, since keys need it, while the plus sign is dropped like the other
    // separators. Runs of separators yield no empty tokens.
    EXPECT_EQ(tokens("  F#min--pad..+120  "), (std::vector<std::string> { "f#min", "pad", "120" }));
    EXPECT_EQ(tokens("ÉTÉ-Piano Ÿ"), (std::vector<std::string> { "été", "piano", "ÿ" }));
    EXPECT_EQ(tokens(""), std::vector<std::string> {});
}

TEST(CatalogRow, Lower)
{
    struct Case {
        char const* text;
        char const* lowered;
    };
    // Lowering can change the length: U+0130 takes two bytes and becomes three, an i and a
    // combining dot. Offsets into the lowered text therefore need not fit the original.
    Case const cases[] = {
        { "ABC xyz", "abc xyz" },
        { "WAV \u00B7 PCM 24-BIT", "wav \u00B7 pcm 24-bit" },
        { "\u00C9T\u00C9 \u0178", "\u00E9t\u00E9 \u00FF" },
        { "\u0130X", "i\u0307x" },                  // lower case is longer
        { "\u023A", "\u2C65" },                       // two bytes become three
        { "A\xFF" "B\xC3", "a\uFFFD" "b\uFFFD" },      // invalid bytes replaced
        { "\xF0\x9F\x8E\xB8 Guitar", "\xF0\x9F\x8E\xB8 guitar" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lower(c.text), c.lowered);
    }
}

TEST(CatalogRow, TempoKeyAndInstrumentWords)
{
    // The last three members hold raw JSON text, so a string is expected with its quotes and an
    // absent value as null. The bpm member is the tempo handed to row, apart from any number in
    // the name.
    struct Case {
        char const* name;
        std::optional<double> bpm;
        char const* tempo;
        char const* key;
        char const* instrument;
    };
    // A usable tempo argument wins over the name: 119.5 rounds to 120 although the name says 90.
    // Zero and NaN fall back to the name, and 70000 is capped at 65535. In a name the first number
    // within range counts, so 128 is taken before 96, while 30 is passed over and 0090 read as 90.
    Case const cases[] = {
        { "Deep_Bass_Am_120bpm.wav", std::nullopt, "120", "\"am\"", "\"bass\"" },
        { "loop 128 96.wav", std::nullopt, "128", "null", "null" },
        { "loop 30.wav", std::nullopt, "null", "null", "null" },
        { "loop 400.wav", std::nullopt, "null", "null", "null" },
        { "loop 70000.wav", std::nullopt, "null", "null", "null" },
        { "loop 30 0090.wav", std::nullopt, "90", "null", "null" },
        { "loop +120.wav", std::nullopt, "120", "null", "null" },
        { "Loop 120BPM.wav", std::nullopt, "120", "null", "null" },
        { "loop 90bpm.wav", 119.5, "120", "null", "null" },
        { "loop 90bpm.wav", 0.0, "90", "null", "null" },
        { "loop.wav", 70000.0, "65535", "null", "null" },
        { "loop 90bpm.wav", std::numeric_limits<double>::quiet_NaN(), "90", "null", "null" },
        { "x a.wav", std::nullopt, "null", "\"a\"", "null" },
        { "x c#.wav", std::nullopt, "null", "\"c#\"", "null" },
        { "x ebm.wav", std::nullopt, "null", "\"ebm\"", "null" },
        { "x F#min.wav", std::nullopt, "null", "\"f#min\"", "null" },
        { "x gmaj.wav", std::nullopt, "null", "\"gmaj\"", "null" },
        { "x bbmin.wav", std::nullopt, "null", "\"bbmin\"", "null" },
        { "x h cb m.wav", std::nullopt, "null", "null", "null" },
        { "drum bassline.wav", std::nullopt, "null", "null", "null" },
        { "drums bass.wav", std::nullopt, "null", "null", "\"drums\"" },
        { "Strings.aif", std::nullopt, "null", "null", "\"strings\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string made = row(fs::path("/in") / c.name, MEDIA, c.bpm);
        EXPECT_EQ(field(made, "bpm"), c.tempo);
        // A key must be a whole token made of a known note and an optional suffix; h, cb and a
        // lone m do not count.
        EXPECT_EQ(field(made, "key"), c.key);
        // Instruments match whole tokens as well, so neither drum nor bassline gives one, and of
        // drums and bass the first in the name is taken.
        EXPECT_EQ(field(made, "instrument"), c.instrument);
    }
}

// Laid out the way render writes an index: brackets on lines of their own and a comma after each
// row but the last.
constexpr std::string_view INDEX = "[\n"
                                   R"({"path":"/a/Deep_Bass_Am_120bpm.wav", "bpm":120, "key":"am", "instrument":"bass", "media":{}},)"
                                   "\n"
                                   R"({"path":"/a/Bass_Em_120.wav", "bpm":120, "key":"em", "instrument":"bass", "media":{}},)"
                                   "\n"
                                   R"({"path":"/a/Pad_Am_90.wav", "bpm":90, "key":"am", "instrument":"pad", "media":{}})"
                                   "\n]";

TEST(CatalogSearch, Terms)
{
    struct Case {
        char const* query;
        std::vector<char const*> names;
    };
    // A term with a known prefix must equal the whole value, so bpm:12 does not find 120 and key:a
    // does not find am. Each term of a query has to match, and case is ignored. The ideographic
    // space U+3000 separates terms too, so a query of blanks has no terms and finds each row.
    Case const cases[] = {
        { "bass bpm:120 key:am", { "Deep_Bass" } },
        { "BASS  KEY:AM", { "Deep_Bass" } },
        { "bpm:12", {} },
        { "bpm:120", { "Deep_Bass", "Bass_Em" } },
        { "instrument:pad", { "Pad_Am" } },
        { "key:a", {} },
        { "am", { "Deep_Bass", "Pad_Am" } },
        { "other:am", {} },
        { "", { "Deep_Bass", "Bass_Em", "Pad_Am" } },
        { " \t\u3000", { "Deep_Bass", "Bass_Em", "Pad_Am" } },
        { "nothing", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        std::string result = search_text(INDEX, c.query);
        // A search result has its brackets on the same lines as the rows. Without them each line
        // starts at a row, which is what rows looks for.
        std::string inner = result.substr(1, result.size() - 2);
        auto found = rows(inner);
        ASSERT_EQ(found.size(), c.names.size()) << result;
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_NE(found[i].find(c.names[i]), std::string_view::npos) << found[i];
    }
    // A term is looked for in the whole line, the comma after a row included,
    // and the result shows the rows without it.
    std::string result = search_text(INDEX, "}},");
    // The last line of INDEX has no comma, so the term misses the Pad row. The commas seen here
    // come from joining the two rows that were found.
    EXPECT_EQ(result, std::string("[") + R"({"path":"/a/Deep_Bass_Am_120bpm.wav", "bpm":120, "key":"am", "instrument":"bass", "media":{}})" + ",\n"
                          + R"({"path":"/a/Bass_Em_120.wav", "bpm":120, "key":"em", "instrument":"bass", "media":{}})" + "]");
    EXPECT_EQ(search_text(INDEX, "nothing"), "[]");
    EXPECT_EQ(search_text(INDEX, "pad"), R"([{"path":"/a/Pad_Am_90.wav", "bpm":90, "key":"am", "instrument":"pad", "media":{}}])");
    EXPECT_EQ(search_text(INDEX, "em"), std::string("[") + R"({"path":"/a/Bass_Em_120.wav", "bpm":120, "key":"em", "instrument":"bass", "media":{}})" + "]");
}

TEST(CatalogLayout, RowsAndRender)
{
    EXPECT_EQ(render({}), "[\n\n]");
    EXPECT_EQ(render({ "{a}", "{b}" }), "[\n{a},\n{b}\n]");
    // Trailing commas are stripped, even two of them, and a line that does not start with a brace
    // is skipped.
    EXPECT_EQ(rows("[\n{a},,\n x\n{b}\n]"), (std::vector<std::string_view> { "{a}", "{b}" }));
    EXPECT_TRUE(rows("[\n\n]").empty());
}

TEST(CatalogUpsert, ReplacesAndMovesRowToTheEnd)
{
    TempDir dir;
    sine(dir / "Kick_120.wav");
    fs::copy_file(dir / "Kick_120.wav", dir / "Snare.wav");
    fs::path state = dir / "state" / "deep";

    ASSERT_TRUE(upsert(state, dir / "Kick_120.wav", std::nullopt).has_value());
    ASSERT_TRUE(upsert(state, dir / "Snare.wav", 99.4).has_value());
    // The second upsert of the same path removes the old row and appends a new one, so Kick ends
    // up after Snare although it was added first.
    auto again = upsert(state, dir / "Kick_120.wav", std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().text();

    std::string text = testing::slurp(state / INDEX_FILE);
    auto found = rows(text);
    ASSERT_EQ(found.size(), 2u) << text;
    // The tempo of 99.4 passed in above is stored rounded to 99.
    EXPECT_TRUE(found[0].starts_with("{\"path\":" + quote((dir / "Snare.wav").string()) + ", \"bpm\":99,"));
    EXPECT_TRUE(found[1].starts_with("{\"path\":" + quote((dir / "Kick_120.wav").string()) + ", \"bpm\":120,"));
    EXPECT_NE(found[1].find(R"("key":null, "instrument":"kick", "media":{"format":)"), std::string_view::npos) << found[1];
    EXPECT_EQ(text, "[\n" + std::string(found[0]) + ",\n" + std::string(found[1]) + "\n]");
    // The lock file stays behind once the writers are done.
    EXPECT_TRUE(fs::exists(state / LOCK_FILE));

    // A file that cannot be described must fail without touching the index, which is compared byte
    // for byte below.
    auto missing = upsert(state, dir / "absent.wav", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(testing::slurp(state / INDEX_FILE), text);
}

// Each upsert carries over the rows that are already in the index. Two writers that did not
// exclude each other could both start from the same rows, and the later save would drop the row
// the other had just added. All 80 rows must be there at the end.
TEST(CatalogUpsert, TwoProcessesKeepEveryRow)
{
    TempDir dir;
    // MIDI media is described in-process, so the two writers meet often.
    constexpr int PER_PROCESS = 40;
    // The files are all made before the fork, so the children spend their time on nothing but
    // upserts.
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < PER_PROCESS; ++i)
            testing::write_file(dir / ("p" + std::to_string(p) + "_" + std::to_string(i) + ".mid"), one_note_midi());
    fs::path state = dir / "state";

    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        // The child leaves through _exit, so it never returns into the test runner to run further
        // tests or flush output buffered by the parent. Status 3 marks a failed upsert.
        if (children[p] == 0) {
            for (int i = 0; i < PER_PROCESS; ++i) {
                if (!upsert(state, dir / ("p" + std::to_string(p) + "_" + std::to_string(i) + ".mid"), std::nullopt))
                    ::_exit(3);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string text = testing::slurp(state / INDEX_FILE);
    auto found = rows(text);
    EXPECT_EQ(found.size(), 2u * PER_PROCESS);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < PER_PROCESS; ++i) {
            std::string prefix = "{\"path\":" + quote((dir / ("p" + std::to_string(p) + "_" + std::to_string(i) + ".mid")).string()) + ",";
            // Exactly one rules out a duplicate as well as a lost row.
            EXPECT_EQ(std::ranges::count_if(found, [&](auto r) { return r.starts_with(prefix); }), 1) << prefix;
        }
}

// Runs the command line with HOME pointing into a temporary directory, so each test starts without
// a catalog and stays away from the user's own. This holds only for runs that are given env.
class CatalogCommand : public ::testing::Test {
protected:
    TempDir home;
    // Must be declared after home, because members are initialised in order and this one reads the
    // path of home.
    testing::Env env { { "HOME", home.path().string() } };
    fs::path index_file() const { return home / "Library/Application Support/Kluva" / INDEX_FILE; }
};

TEST_F(CatalogCommand, IndexAndSearch)
{
    fs::path folder = home / "sounds";
    fs::create_directories(folder / "Stems" / "Project.band");
    sine(folder / "Deep_Bass_Am_120bpm.wav");
    fs::copy_file(folder / "Deep_Bass_Am_120bpm.wav", folder / "Stems" / "Pad_Am_90.wav");
    // A sound audio file, but inside a .band folder, which the index command does not enter; the
    // count of 2 below depends on that.
    fs::copy_file(folder / "Deep_Bass_Am_120bpm.wav", folder / "Stems" / "Project.band" / "inside.wav");
    // The extension gets this file tried and then reported as skipped, while notes.txt is passed
    // over without a word.
    testing::write_file(folder / "broken.mp3", "not audio at all");
    testing::write_file(folder / "notes.txt", "ignored");

    auto none = testing::run_cli({ "search", "bass" }, env);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kluva: No catalog yet. Run kluva index FOLDER first.\n");

    // Arguments after the folder are accepted and do not change the output.
    auto indexed = testing::run_cli({ "index", folder.string(), "ignored", "--json" }, env);
    EXPECT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_EQ(indexed.out, "Indexed 2 files\n");
    EXPECT_TRUE(indexed.err.starts_with("Skipping " + (folder / "broken.mp3").string() + ": ")) << indexed.err;
    // One line in all, so neither notes.txt nor inside.wav is mentioned.
    EXPECT_EQ(std::ranges::count(indexed.err, '\n'), 1) << indexed.err;

    std::string text = testing::slurp(index_file());
    auto found = rows(text);
    ASSERT_EQ(found.size(), 2u) << text;
    EXPECT_TRUE(found[0].starts_with("{\"path\":" + quote((folder / "Deep_Bass_Am_120bpm.wav").string()) + ", \"bpm\":120, \"key\":\"am\", \"instrument\":\"bass\", \"media\":{"));
    EXPECT_TRUE(found[1].starts_with("{\"path\":" + quote((folder / "Stems/Pad_Am_90.wav").string()) + ", \"bpm\":90, \"key\":\"am\", \"instrument\":\"pad\", \"media\":{"));

    // The separate arguments act as terms of a single query.
    auto bass = testing::run_cli({ "search", "bass", "bpm:120", "key:am" }, env);
    EXPECT_EQ(bass.status, 0) << bass.err;
    EXPECT_EQ(bass.out, "[" + std::string(found[0]) + "]\n");

    auto all = testing::run_cli({ "search" }, env);
    EXPECT_EQ(all.out, "[" + std::string(found[0]) + ",\n" + std::string(found[1]) + "]\n");

    // An index that cannot be read gives the system's own reason.
    fs::rename(index_file(), home / "saved.json");
    // A directory in place of the index makes reading fail with EISDIR, error 21 on Linux.
    fs::create_directories(index_file());
    auto unreadable = testing::run_cli({ "search", "bass" }, env);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "kluva: Is a directory (os error 21)\n");
    // The directory has to go first, since a file cannot be renamed onto a directory.
    fs::remove(index_file());
    fs::rename(home / "saved.json", index_file());

    auto missing = testing::run_cli({ "index" }, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kluva: Expected folder\n");

    auto gone = testing::run_cli({ "index", (home / "absent").string() }, env);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "kluva: No such file or directory (os error 2)\n");
    // Neither failed index run has changed the catalog.
    EXPECT_EQ(testing::slurp(index_file()), text);
}

TEST_F(CatalogCommand, EntriesThatCannotBeReadAreSkipped)
{
    // A tree deeper than any path the system takes: its bottom cannot be
    // opened by name, and the file at the top is indexed all the same.
    fs::path folder = home / "deep";
    fs::create_directories(folder);
    sine(folder / "Top_Am.wav");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each name stays below the usual limit of 255 bytes, but 30 levels of 200 plus a slash come
    // to 6030, more than the 4096 Linux allows for a path.
    std::string const level(200, 'd');
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
        // Working relative to the parent's descriptor avoids the long path, which mkdir and open
        // would refuse. The child is opened before its parent is closed, so the walk down never
        // loses its place.
        int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    auto indexed = testing::run_cli({ "index", folder.string() }, env);
    EXPECT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_EQ(indexed.out, "Indexed 1 files\n");
    // The slash after the first level shows that the walk got below it before a path became too
    // long.
    EXPECT_TRUE(indexed.err.starts_with("Skipping " + (folder / level).string() + "/")) << indexed.err;
    EXPECT_TRUE(indexed.err.ends_with(": File name too long (os error 36)\n")) << indexed.err;
    // One message stands for the whole unreadable part of the tree.
    EXPECT_EQ(std::ranges::count(indexed.err, '\n'), 1) << indexed.err;
    EXPECT_EQ(rows(testing::slurp(index_file())).size(), 1u);
}

TEST_F(CatalogCommand, SearchShowsOnlyRowsWhateverTheFileHolds)
{
    // Lines another program cut short or mangled are not rows.
    std::string const good = R"({"path":"/a/Bass_Am.wav", "bpm":120, "key":"am", "instrument":"bass", "media":{"x":[1,2.5,null]}})";
    // Each bad line starts with a brace, so its first character alone would let it pass for a row.
    // In turn they have a missing value, a brace too many, a missing colon, none of a row's
    // members, and a malformed number. The junk line is valid JSON and contains bass, so matching
    // text is not enough either.
    testing::write_file(index_file(), "[\n" + good + ",\n"
            + R"({"path":"/x", "bpm":)" ",\n"
            + R"({"path":"/y", "bpm":1, "media":{}}})" ",\n"
            + R"({"path":"/z", "bpm":1, "media":{"a" 1}})" ",\n"
            + R"({"junk": "bass"})" ",\n"
            + R"({"path":"/w", "bpm":01e, "media":{}})" "\n]");
    for (std::string query : { "", "bass", "bpm:1" }) {
        SCOPED_TRACE(query);
        auto run = testing::run_cli({ "search", query }, env);
        EXPECT_EQ(run.status, 0) << run.err;
        // Only mangled lines have a bpm of 1, and the good row's 120 is not a match, so this query
        // finds nothing.
        EXPECT_EQ(run.out, query == "bpm:1" ? "[]\n" : "[" + good + "]\n");
    }
}

TEST_F(CatalogCommand, AnIndexShortenedWhileItIsReadNeverCrashesASearch)
{
    // Another program rewrites the index in place, shortening it first,
    // while searches read it.
    std::string big = "[\n";
    // The rows come to about 680 KB. In chunks of 64 KB that takes at least 11 writes, so a search
    // has many chances to meet a partial file.
    for (int i = 0; i < 8000; ++i)
        big += R"({"path":"/s/Bass_)" + std::to_string(i) + R"(.wav", "bpm":120, "key":"am", "instrument":"bass", "media":{}},)" "\n";
    big += "{\"path\":\"/s/end.wav\", \"bpm\":null, \"key\":null, \"instrument\":null, \"media\":{}}\n]";
    testing::write_file(index_file(), big);
    std::atomic<bool> done { false };
    std::thread writer([&] {
        while (!done) {
            // Truncating empties the file that readers may already have open. A reader that had
            // mapped it at its old length would be killed by a bus error on touching a page past
            // the new end.
            int fd = ::open(index_file().c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                continue;
            // Checking done here as well lets the writer stop in the middle of a rewrite.
            for (size_t at = 0; at < big.size() && !done;) {
                ssize_t wrote = ::write(fd, big.data() + at, std::min<size_t>(big.size() - at, 1 << 16));
                if (wrote <= 0)
                    break;
                at += static_cast<size_t>(wrote);
            }
            ::close(fd);
        }
    });
    int crashed = 0;
    for (int i = 0; i < 15; ++i) {
        auto run = testing::run_cli({ "search", "bass" }, env);
        // Counted and checked after the join: a fatal assertion here would leave the function with
        // the thread still joinable, and its destructor would end the process.
        if (run.status != 0)
            ++crashed;
        // A search may see any part of the index, so only the brackets are checked and not the
        // number of rows.
        EXPECT_TRUE(run.out.starts_with("[") && run.out.ends_with("]\n")) << run.err;
    }
    // Must come before the join, which would otherwise wait forever on the writer's loop.
    done = true;
    writer.join();
    EXPECT_EQ(crashed, 0);
}

TEST_F(CatalogCommand, EmptyFolderWritesAnEmptyIndex)
{
    fs::create_directories(home / "empty");
    auto indexed = testing::run_cli({ "index", (home / "empty").string() }, env);
    EXPECT_EQ(indexed.out, "Indexed 0 files\n");
    // An empty index still counts as a catalog, so the search below prints an empty array and not
    // the message that there is no catalog yet.
    EXPECT_EQ(testing::slurp(index_file()), "[\n\n]");
    EXPECT_EQ(testing::run_cli({ "search", "x" }, env).out, "[]\n");
}

}
}
