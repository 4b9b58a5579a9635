/*
 * Tests the folder watcher at two levels: direct calls into its record, scan, status and Watch
 * code, and the kluva-cli watch command run as a separate process. The fixtures give each test its
 * own inbox, output and state folders under one temporary directory. In-process tests create a
 * Watch, hand it to run or step it with cycle, and then compare the Status, the records file and
 * the output folder. Command tests that must act during a run start a Child, poll with eventually
 * until a file, lock or log text shows the wanted state, and then signal it. The lock in the state
 * folder admits one watcher at a time, so an earlier one must be gone before the next can start.
 */
#include "watch/watch.h"

#include "base/console.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "catalog/test_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kluva::watch {
namespace {

using namespace std::chrono_literals;
using testing::one_note_midi;
using testing::sine;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Sorted bare names of the .wav files directly inside the folder; a missing folder counts as
// empty, so tests can ask before anything is converted. Subfolders are not entered, and a sidecar
// such as kick.wav.kluva.json is left out because its extension is .json.
std::vector<fs::path> published(fs::path const& folder)
{
    std::vector<fs::path> found;
    if (!fs::exists(folder))
        return found;
    for (auto const& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".wav")
            found.push_back(entry.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::ranges::sort(found);
    return found;
}

// kluva-cli started in a process group of its own, so that a test can kill it
// together with the tools it started.
class Child {
public:
    // Forks and executes the command with both output streams redirected to files in the logs
    // folder. The files are truncated, so two children sharing a logs folder would overwrite each
    // other's text.
    Child(std::vector<std::string> const& args, testing::Env const& env, fs::path const& logs)
        : out_(logs / "out.txt")
        , err_(logs / "err.txt")
    {
        // Parent and child both call setpgid, so the group exists whichever of them runs first.
        // Without the parent's call, an early kill_group could aim at a group that is not there
        // yet.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // An entry without a value removes the variable from the child's environment;
            // variables not named here are inherited from the test process.
            for (auto const& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            ::setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=99", 1);
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Standard input is tied to /dev/null so the command and its tools cannot wait on, or
            // consume, the terminal input of the test run.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            std::vector<char*> argv;
            std::string program = testing::cli_path();
            argv.push_back(program.data());
            // execv wants pointers to mutable characters, so the arguments are copied first. The
            // vector must be complete before its pointers are taken, since growing it could move
            // the strings.
            std::vector<std::string> copies = args;
            for (auto& arg : copies)
                argv.push_back(arg.data());
            // execv finds the end of the list by this null pointer. If execv returns at all, it
            // failed, and _exit ends the child with 127 without running the exit handlers
            // inherited from the test program.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    // Covers a test that stops at a failed ASSERT before wait(): the whole group is killed and the
    // child is reaped, so no watcher outlives its temporary folder. After wait() there is nothing
    // left to do.
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when a signal ended the process.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process number may be reused once the child is reaped, so it is forgotten here and
        // the destructor leaves it alone.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Must come before wait(). Afterwards pid_ is -1, and the negated value would address process
    // 1 instead of a group.
    void kill_group(int signal) { ::kill(-pid_, signal); }
    // Reaches the watcher process alone, not its tools. It too must come before wait(), because
    // kill with -1 addresses every process the caller may signal.
    void signal(int signal) { ::kill(pid_, signal); }
    // Reads the log file again on each call, so it can be polled while the child is still running.
    std::string out() const { return testing::slurp(out_); }
    std::string err() const { return testing::slurp(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ { -1 };
};

// Checks the predicate about every 20 ms until it holds or the limit passes. The predicate may run
// many times, so it must be harmless to repeat. The long default is there for slow machines; a
// condition that is met returns at once.
template<typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 300s)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return predicate();
}

// Pins what the reader tolerates and what it refuses. A case with records must parse to exactly
// those; a case without them must fail with the given message.
TEST(WatchRecords, LenientReader)
{
    struct Case {
        char const* text;
        std::optional<Records> records;
        char const* error;
    };
    // The reader works by lines. A record must start with a quote in the first column, its key
    // ends at the first quote followed by a colon, and the rest is kept raw apart from trailing
    // commas. So "ab:1:2":null,, gives the key ab:1:2 and the value null, while "a":"b":"c" gives
    // the key a and the value "b":"c". A repeated key keeps its last value. Empty lines are
    // skipped, but the lone space in { } counts as a bad record.
    Case const cases[] = {
        { "{}", Records {}, nullptr },
        { " \n{\n}\n\t", Records {}, nullptr },
        { "{\n\"ab:1:2\":null,,\n}", Records { { "ab:1:2", "null" } }, nullptr },
        { "{\r\n\"a\":\"x\",\r\n\r\n\"b\":null\r\n}", Records { { "a", "\"x\"" }, { "b", "null" } }, nullptr },
        { "{\"a\":1,\n\"a\":2}", Records { { "a", "2" } }, nullptr },
        { "{\n\"a\": \"odd, kept\" ,\n}", Records { { "a", " \"odd, kept\" " } }, nullptr },
        { "{\n\"a\":\"b\":\"c\"\n}", Records { { "a", "\"b\":\"c\"" } }, nullptr },
        { "", std::nullopt, "Malformed watch.json" },
        { "{", std::nullopt, "Malformed watch.json" },
        { "[]", std::nullopt, "Malformed watch.json" },
        { "{\n \"a\":null\n}", std::nullopt, "Malformed watch record" },
        { "{\nnull\n}", std::nullopt, "Malformed watch record" },
        { "{\n\"a:null\n}", std::nullopt, "Malformed watch record" },
        { "{ }", std::nullopt, "Malformed watch record" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_records(c.text);
        if (c.records) {
            // Stops here on an unexpected error, because the next line dereferences the result.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
            EXPECT_EQ(*parsed, *c.records);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().text(), c.error);
        }
    }
}

// Checks the exact text written, and that the reader gives the same records back.
TEST(WatchRecords, WriterLayoutAndRoundTrip)
{
    EXPECT_EQ(render_records({}), "{\n}");
    // The keys are given out of order and come out sorted by bytes, with the two-byte é after the
    // ASCII letters. The newline in the value must be escaped, since a raw one would split the
    // record over two lines for the line-based reader.
    Records records { { "b", "null" }, { "a", quote("x \"y\"\n") }, { "\xC3\xA9", "null" } };
    std::string text = render_records(records);
    EXPECT_EQ(text, "{\n\"a\":\"x \\\"y\\\"\\u000a\",\n\"b\":null,\n\"\xC3\xA9\":null\n}");
    EXPECT_EQ(parse_records(text).value(), records);
}

// A fingerprint joins the path bytes in hexadecimal, the file size and the modification time in
// nanoseconds, with colons between them. It serves as the key of a record.
TEST(WatchRecords, Fingerprint)
{
    // The bytes of /a.wav are 2f 61 2e 77 61 76, followed by size 12 and 0 seconds plus 3
    // nanoseconds.
    EXPECT_EQ(fingerprint("/a.wav", 12, 0, 3), "2f612e776176:12:3");
    // Hexadecimal carries a byte that is not valid UTF-8. The time is -1 second plus 500000000
    // nanoseconds, which makes -500000000.
    EXPECT_EQ(fingerprint("/\xff", 0, -1, 500000000), "2fff:0:-500000000");
    EXPECT_EQ(fingerprint("/a", 1, 1700000000, 123456789), "2f61:1:1700000000123456789");
    // Past the 64-bit nanosecond range (after 2262) the sum is still exact.
    EXPECT_EQ(fingerprint("/a", 1, 10000000000, 5), "2f61:1:10000000000000000005");
    EXPECT_EQ(fingerprint("/a", 1, -10000000000, 0), "2f61:1:-10000000000000000000");
    // 9300000000 seconds are 9.3e18 nanoseconds, just above the signed 64-bit maximum of about
    // 9.22e18, so this catches an overflow near the edge.
    EXPECT_EQ(fingerprint("/a", 1, 9300000000, 0), "2f61:1:9300000000000000000");
}

TEST(WatchScan, CandidatesAndSkipRules)
{
    TempDir dir;
    fs::path inbox = dir / "inbox";
    // Three of these names may be found: Take.WAV, because the extension is matched without regard
    // to case, song.mid, and Stems/a.flac. MIDI counts at the top level but not in a stems folder.
    // The others are partial downloads, hidden, unsupported, too deep, in a .band folder or in the
    // output folder.
    for (char const* name : { "Take.WAV", "take.wav.part", "take.crdownload", "take.tmp", "take.partial", "take.download",
             ".hidden.wav", "notes.txt", "song.mid", "noext", "Stems/a.flac", "Stems/b.mid", "Stems/.c.wav",
             "Stems/Deeper/d.wav", "Project.band/e.wav", ".Trash/f.wav", "out/g.wav", "out/Stems/h.wav" })
        testing::write_file(inbox / name, "x");
    // Links are not followed, for files or folders; following linked-stems would offer a.flac a
    // second time. The pipe below has a fitting name but is not a regular file, and opening it for
    // reading could block.
    fs::create_symlink(inbox / "Take.WAV", inbox / "link.wav");
    fs::create_symlink(inbox / "Stems", inbox / "linked-stems");
    ::mkfifo((inbox / "pipe.wav").c_str(), 0600);

    std::vector<fs::path> found;
    ASSERT_TRUE(scan(inbox, Level::Inbox, inbox / "out", found).has_value());
    // Uppercase sorts before lowercase, which puts Stems and Take.WAV ahead of song.mid.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<fs::path> { inbox / "Stems/a.flac", inbox / "Take.WAV", inbox / "song.mid" }));

    // The output folder is skipped at the second level as well.
    found.clear();
    ASSERT_TRUE(scan(inbox, Level::Inbox, inbox / "Stems", found).has_value());
    EXPECT_EQ(std::ranges::count(found, inbox / "Stems/a.flac"), 0);

    // The file becomes a candidate once its partial-download ending is gone.
    fs::rename(inbox / "take.wav.part", inbox / "take.wav");
    // Cleared before the next scan so that the counts below speak for that scan alone.
    found.clear();
    ASSERT_TRUE(scan(inbox, Level::Inbox, dir / "elsewhere", found).has_value());
    EXPECT_EQ(std::ranges::count(found, inbox / "take.wav"), 1);
    // With the output folder elsewhere, inbox/out is an ordinary stems folder, so the file skipped
    // in the first scan is now a candidate.
    EXPECT_EQ(std::ranges::count(found, inbox / "out/g.wav"), 1);

    fs::create_directories(dir / "empty");
    found.clear();
    EXPECT_TRUE(scan(dir / "empty", Level::Inbox, {}, found).has_value());
    EXPECT_TRUE(found.empty());
    // An empty folder is a success with nothing found, while a missing one is an error that
    // carries the path and the system's message.
    auto missing = scan(dir / "absent", Level::Inbox, {}, found);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), (dir / "absent").string() + ": No such file or directory (os error 2)");
}

TEST(WatchStatus, Document)
{
    Status status;
    // The byte 0xff is not valid UTF-8 and becomes the replacement character, EF BF BD. The
    // expected text is split into pieces because escapes are not interpreted inside a raw string.
    EXPECT_EQ(status_json(status, false, "/in\xff", ""),
        R"({"running":false,"inbox":"/in)" "\xEF\xBF\xBD" R"(","processed":0,"last_item":"","last_error":"","recent":[],"recent_bpms":[]})");
    status.processed = 2;
    status.last_item = "/in/b.wav";
    status.last_error = "/in/x.wav: bad \"thing\"";
    // Paths and tempos go into two parallel arrays, so an item without a tempo must appear as null
    // to keep the positions aligned.
    status.recent = { { "/in/b.wav", std::nullopt }, { "/in/a.wav", 120 } };
    EXPECT_EQ(status_json(status, true, "/in", ""),
        R"({"running":true,"inbox":"/in","processed":2,"last_item":"/in/b.wav","last_error":"/in/x.wav: bad \"thing\"","recent":["/in/b.wav","/in/a.wav"],"recent_bpms":[null,120]})");
    // The error passed as the last argument takes the place of the one held in the status, which
    // still names x.wav at this point.
    EXPECT_NE(status_json(status, false, "/in", "Job failed").find(R"("last_error":"Job failed")"), std::string::npos);
}

// Gives each test fresh folders. The members are initialised in the order they are declared, so
// dir must stay first. Inbox, output and state are just paths here; Watch::create makes the
// folders.
class WatchFolders : public ::testing::Test {
protected:
    TempDir dir;
    fs::path inbox = dir / "inbox";
    fs::path output = dir / "output";
    fs::path state = dir / "state";

    // Sets the two folders and leaves the other options at their defaults; tests change the
    // returned copy.
    Config config() const
    {
        Config made;
        made.inbox = inbox;
        made.output = output;
        return made;
    }
};

// Walks through the reasons a start can fail, and checks after a failure or a drop that the lock
// is free again.
TEST_F(WatchFolders, CreateChecksFoldersAndLock)
{
    auto first = Watch::create(config(), state);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // fs::canonical throws for a missing path, so this line also shows that create made the inbox
    // and resolved its path.
    EXPECT_EQ(first->inbox(), fs::canonical(inbox));
    EXPECT_TRUE(fs::exists(state / LOCK_FILE));

    // The lock excludes a second watcher even within the same process, as long as the first is
    // alive.
    auto second = Watch::create(config(), state);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "Cannot acquire watcher lock: lock acquisition failed because the operation would block");

    // Dropping the watcher releases the lock.
    { Watch dropped = std::move(*first); }
    // The watcher made here is a temporary that ends with the statement, so its lock is free again
    // for the checks that follow.
    EXPECT_TRUE(Watch::create(config(), state).has_value());

    Config same = config();
    // The same folder spelt differently: comparing the texts would miss it, so the paths must be
    // resolved first. The link below tests the same rule through the file system.
    same.output = inbox / ".." / "inbox";
    EXPECT_EQ(Watch::create(same, state).error().text(), "Inbox and output must be different folders");
    fs::create_directory_symlink(inbox, dir / "link");
    same.output = dir / "link";
    EXPECT_EQ(Watch::create(same, state).error().text(), "Inbox and output must be different folders");

    // One bad line refuses the whole start, even though the record before it is valid.
    testing::write_file(state / RECORDS_FILE, "{\n\"a\":null,\nnot a record\n}");
    auto malformed = Watch::create(config(), state);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().text(), "Malformed watch record");
    // The failed start released its lock.
    testing::write_file(state / RECORDS_FILE, "{\n\"a\":null,,\n}");
    auto good = Watch::create(config(), state);
    ASSERT_TRUE(good.has_value()) << good.error().text();
    EXPECT_EQ(good->records(), (Records { { "a", "null" } }));
}

// Runs a broken file, a good file and a stems file together, to show that one failure neither
// stops the others nor is tried again after a restart.
TEST_F(WatchFolders, FailuresAreRecordedStemsLandInTheirFolderNothingIsRetried)
{
    testing::write_file(inbox / "a_broken.wav", "this is not audio");
    sine(inbox / "b_good.wav");
    fs::create_directories(inbox / "Drums");
    sine(inbox / "Drums" / "kick.wav");

    auto status = std::make_shared<Status>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        auto watch = Watch::create(config(), state);
        ASSERT_TRUE(watch.has_value()) << watch.error().text();
        auto start = Clock::now();
        auto done = Watch::run(std::move(*watch), Until::Idle, status, stop);
        ASSERT_TRUE(done.has_value()) << done.error().text();
        // With Until::Idle the run goes on while items wait to settle, so it cannot end sooner
        // than the settle time.
        EXPECT_GE(Clock::now() - start, SETTLE_TIME);
    }

    EXPECT_EQ(published(output), std::vector<fs::path> { "b_good.wav" });
    EXPECT_EQ(published(output / "Drums"), std::vector<fs::path> { "kick.wav" });
    EXPECT_TRUE(fs::exists(output / "Drums" / "kick.wav.kluva.json"));

    fs::path broken = inbox / "a_broken.wav";
    {
        std::lock_guard guard(status->mutex);
        // Three items ran, but the failed one is not counted.
        EXPECT_EQ(status->processed, 2u);
        // Items run in path order: the stems folder, then the broken file, then the good one.
        EXPECT_EQ(status->last_item, (inbox / "b_good.wav").string());
        // The error outlives the success of b_good.wav, which ran after it.
        EXPECT_TRUE(status->last_error.starts_with(broken.string() + ": ")) << status->last_error;
        ASSERT_EQ(status->recent.size(), 2u);
        // The newest item comes first, and the failed one does not appear.
        EXPECT_EQ(status->recent[0].path, (inbox / "b_good.wav").string());
        EXPECT_EQ(status->recent[1].path, (inbox / "Drums" / "kick.wav").string());
    }
    // Pure tones have no measurable tempo.
    EXPECT_NE(status_json(*status, false, inbox, "").find("\"recent_bpms\":[null,null]}"), std::string::npos);
    // Cuts off the path and the two characters of ": ", leaving the bare message that the records
    // file should hold.
    std::string message = status->last_error.substr(broken.string().size() + 2);

    auto records = parse_records(testing::slurp(state / RECORDS_FILE));
    ASSERT_TRUE(records.has_value());
    // Failures are recorded as well as successes, which is what keeps a failed item from being
    // retried. A success has the value null, a failure its quoted message.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ(records->at(fingerprint(broken).value()), quote(message));
    EXPECT_EQ(std::ranges::count_if(*records, [](auto const& r) { return r.second == "null"; }), 2);

    std::string index_text = testing::slurp(state / catalog::INDEX_FILE);
    auto index = catalog::rows(index_text);
    // The catalog gets a row for each converted file and none for the broken one.
    ASSERT_EQ(index.size(), 2u);
    EXPECT_TRUE(index[0].starts_with("{\"path\":" + quote((output / "Drums" / "kick.wav").string()) + ", \"bpm\":null, \"key\":null, \"instrument\":\"kick\","));

    // A second run over the same folders finds nothing new to do.
    auto again = std::make_shared<Status>();
    auto watch = Watch::create(config(), state);
    ASSERT_TRUE(watch.has_value());
    ASSERT_TRUE(Watch::run(std::move(*watch), Until::Idle, again, stop).has_value());
    EXPECT_EQ(again->processed, 0u);
    // An old failure stays in the records but is not reported again by a later run.
    EXPECT_EQ(again->last_error, "");
    EXPECT_EQ(published(output), std::vector<fs::path> { "b_good.wav" });
}

TEST_F(WatchFolders, RecentKeepsTheTwelveNewest)
{
    // The numbers are padded to two digits because items run in path order; without the zero,
    // item10 would come before item2.
    for (int i = 1; i <= 13; ++i)
        testing::write_file(inbox / ("item" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mid"), one_note_midi());

    auto status = std::make_shared<Status>();
    auto watch = Watch::create(config(), state);
    ASSERT_TRUE(watch.has_value());
    auto done = Watch::run(std::move(*watch), Until::Idle, status, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(done.has_value()) << done.error().text();

    // The count is not capped: 13 items are processed while the list keeps 12. The list therefore
    // runs from item13 down to item02, and item01 has dropped out.
    EXPECT_EQ(status->processed, 13u) << status->last_error;
    ASSERT_EQ(status->recent.size(), RECENT_LIMIT);
    EXPECT_EQ(status->recent.front().path, (inbox / "item13.mid").string());
    EXPECT_EQ(status->recent.back().path, (inbox / "item02.mid").string());
    // 119.50022 BPM is reported as 120.
    std::string document = status_json(*status, false, inbox, "");
    EXPECT_NE(document.find("\"recent_bpms\":[120,120,120,120,120,120,120,120,120,120,120,120]}"), std::string::npos) << document;
    // MIDI input is delivered as MIDI, so no .wav file appears in the output.
    EXPECT_EQ(published(output).size(), 0u);
    EXPECT_TRUE(fs::exists(output / "item13.mid"));
}

TEST_F(WatchFolders, StemsDestinationMustStayInsideTheOutput)
{
    // The output's Drums folder is a link that leads back into the inbox.
    fs::create_directories(output);
    // This folder lies at a level the scan reads, so a file written through the link would itself
    // be picked up as new input.
    fs::create_directories(inbox / "Elsewhere");
    fs::create_directory_symlink(inbox / "Elsewhere", output / "Drums");
    testing::write_file(inbox / "Drums" / "kick.wav", "never converted");

    auto status = std::make_shared<Status>();
    auto watch = Watch::create(config(), state);
    ASSERT_TRUE(watch.has_value());
    // The run as a whole succeeds; the refused item shows up in the status.
    ASSERT_TRUE(Watch::run(std::move(*watch), Until::Idle, status, std::make_shared<std::atomic<bool>>(false)).has_value());
    EXPECT_EQ(status->last_error, (inbox / "Drums" / "kick.wav").string() + ": Stems destination overlaps inbox or escapes output");
    EXPECT_TRUE(fs::is_empty(inbox / "Elsewhere"));
}

TEST_F(WatchFolders, RevealAndOpenAfterEachItem)
{
    fs::path log = dir / "open.log";
    fs::path opener = dir / "opener";
    // Stands in for the system's open command. It logs its arguments, then its last test sets the
    // exit status: a call with -R succeeds, and another call succeeds as long as the refuse file
    // does not exist. That lets the second half of the test fail the GarageBand step alone.
    testing::write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n[ \"$1\" = -R ] || [ ! -e '" + (dir / "refuse").string() + "' ]\n");
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("KLUVA_OPEN", opener.c_str(), 1);
    testing::write_file(inbox / "Song.mid", one_note_midi());

    Config both = config();
    both.reveal = true;
    both.open_garageband = true;
    auto status = std::make_shared<Status>();
    auto watch = Watch::create(both, state);
    ASSERT_TRUE(watch.has_value());
    ASSERT_TRUE(Watch::run(std::move(*watch), Until::Idle, status, std::make_shared<std::atomic<bool>>(false)).has_value());
    // The hand-off uses the resolved path, which can differ from the test's own when the temporary
    // directory is reached through a link.
    fs::path result = fs::canonical(output / "Song.mid");
    // Finder's reveal must come before the GarageBand open.
    EXPECT_EQ(testing::slurp(log), "-R " + result.string() + "\n-a GarageBand " + result.string() + "\n");
    EXPECT_EQ(status->processed, 1u);

    // A refused hand-off fails the item after its conversion.
    testing::write_file(dir / "refuse", "");
    testing::write_file(inbox / "Other.mid", one_note_midi());
    // Song.mid is already recorded, so Other.mid is the one new item of this run.
    auto again = Watch::create(both, state);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(Watch::run(std::move(*again), Until::Idle, status, std::make_shared<std::atomic<bool>>(false)).has_value());
    ::unsetenv("KLUVA_OPEN");
    EXPECT_EQ(status->last_error, (inbox / "Other.mid").string() + ": macOS handoff failed. Check GarageBand or Finder.");
    // The status is shared by both runs, so the 1 is still Song.mid. Other.mid was converted, yet
    // it is not counted because its hand-off failed.
    EXPECT_EQ(status->processed, 1u);
    EXPECT_TRUE(fs::exists(output / "Other.mid"));
}

TEST_F(WatchFolders, StopFlagEndsTheRun)
{
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watch = Watch::create(config(), state);
    ASSERT_TRUE(watch.has_value());
    // The run ends whether the flag is raised before its first cycle or
    // during one; the pause only makes the second the likely case. A run
    // that missed the flag would never end.
    std::thread stopper([stop] {
        std::this_thread::sleep_for(300ms);
        stop->store(true);
    });
    auto done = Watch::run(std::move(*watch), Until::Stopped, std::make_shared<Status>(), stop);
    // Joined before the checks, since destroying a thread that is still joinable ends the whole
    // program.
    stopper.join();
    EXPECT_TRUE(done.has_value());
    // The lock went with the watcher.
    EXPECT_TRUE(Watch::create(config(), state).has_value());
}

// Runs `body` as an ordinary user when the tests run as root, for whom no
// folder is unreadable; the effective user is restored afterwards.
template<typename Body>
void as_ordinary_user(Body body)
{
    // Just the effective user is changed. The real user stays root, which is what permits the
    // switch back.
    bool const root = ::geteuid() == 0;
    constexpr uid_t NOBODY = 65534;
    if (root)
        ASSERT_EQ(::seteuid(NOBODY), 0);
    // A failed ASSERT inside the body returns from the body alone, so the user is still restored
    // below.
    body();
    if (root)
        ASSERT_EQ(::seteuid(0), 0);
}

// Reads what the watcher reported on standard error during `body`.
template<typename Body>
std::string stderr_during(Body body)
{
    ::testing::internal::CaptureStderr();
    body();
    // Flushed before the capture ends, so that messages still held by the console are part of the
    // returned text.
    console::flush(10s);
    return ::testing::internal::GetCapturedStderr();
}

// Steps the watcher by hand with cycle, because repeated cycles are needed to show that a lasting
// error is reported a single time.
TEST_F(WatchFolders, FolderErrorsAreReportedOnceAndTheWatchGoesOn)
{
    fs::create_directories(inbox / "Locked");
    sine(inbox / "Open" / "kick.wav");
    // Opens the temporary directory to the ordinary user that the cycles below may run as;
    // otherwise the inbox itself could be out of reach.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(inbox / "Locked", fs::perms::none, fs::perm_options::replace);
    // Created before any switch of user, so the output and state folders are made with the rights
    // of the test process.
    auto watch = Watch::create(config(), state);
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    Status status;
    std::atomic<bool> stop { false };
    std::string const locked = (inbox / "Locked").string() + ": Permission denied (os error 13)";

    // An unreadable stems folder is skipped with one message; the other
    // folders are still watched (their item waits to settle).
    std::string said = stderr_during([&] {
        as_ordinary_user([&] {
            for (int i = 0; i < 3; ++i) {
                auto pending = watch->cycle(status, stop);
                ASSERT_TRUE(pending.has_value()) << pending.error().text();
                // True means an item still waits: kick.wav was just written and has not settled
                // yet.
                EXPECT_TRUE(*pending);
            }
        });
    });
    EXPECT_EQ(said, locked + "\n");
    EXPECT_EQ(status.last_error, locked);

    // An inbox replaced by a file is an inbox that has gone: reported once,
    // and watched for until it is a folder again.
    fs::remove_all(inbox);
    testing::write_file(inbox, "a file now");
    std::string const not_folder = inbox.string() + ": Not a directory (os error 20)";
    said = stderr_during([&] {
        for (int i = 0; i < 3; ++i) {
            auto pending = watch->cycle(status, stop);
            ASSERT_TRUE(pending.has_value()) << pending.error().text();
            // The waiting item vanished with the inbox, so nothing is pending, and the folder
            // error does not make the cycle itself fail.
            EXPECT_FALSE(*pending);
        }
    });
    EXPECT_EQ(said, not_folder + "\n");
    EXPECT_EQ(status.last_error, not_folder);
    fs::remove(inbox);
    sine(inbox / "back.wav");
    auto pending = watch->cycle(status, stop);
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    // The new file is seen in the first cycle after the folder returns, and waits to settle like
    // any other.
    EXPECT_TRUE(*pending);
}

// For tests that run the real command. HOME points into the temporary directory, so the default
// state folder, home_state, lies there too and the user's own files stay untouched.
class WatchCommand : public WatchFolders {
protected:
    fs::path home = dir / "home";
    fs::path home_state = home / "Library/Application Support/Kluva";
    testing::Env env { { "HOME", home.string() } };
};

TEST_F(WatchCommand, Arguments)
{
    struct Case {
        std::vector<std::string> args;
        char const* error;
    };
    // An inbox is accepted just as the first argument after watch: in the second case --once comes
    // first, so the a behind it is refused.
    Case const cases[] = {
        { { "watch", "a", "b" }, "Unexpected watch argument b" },
        { { "watch", "--once", "a" }, "Unexpected watch argument a" },
        { { "watch", "--bogus" }, "Unexpected watch argument --bogus" },
        { { "watch", "--out" }, "Missing output folder" },
        { { "watch", "--rate" }, "Missing rate" },
        { { "watch", "--rate", "22050" }, "Rate must be 44100 or 48000" },
        { { "watch", inbox.string(), "--out", inbox.string(), "--once" }, "Inbox and output must be different folders" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto run = testing::run_cli(c.args, env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "kluva: " + std::string(c.error) + "\n");
    }
    // HOME is checked before the arguments: the unknown option is present too, but the missing
    // variable is what gets reported.
    auto no_home = testing::run_cli({ "watch", "--bogus" }, { { "HOME", std::nullopt } });
    EXPECT_EQ(no_home.err, "kluva: HOME is unset\n");

    // Only supported, settled, real files count: an inbox of ignored files is
    // empty, so --once returns after one cycle.
    testing::write_file(home / "Music/Kluva/Inbox/.hidden.wav", "x");
    testing::write_file(home / "Music/Kluva/Inbox/take.wav.crdownload", "x");
    testing::write_file(dir / "real.wav", "x");
    fs::create_symlink(dir / "real.wav", home / "Music/Kluva/Inbox/link.wav");
    // No folder is named, so the inbox is Music/Kluva/Inbox under HOME, where the ignored files
    // were put.
    auto idle = testing::run_cli({ "watch", "--once" }, env);
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.out, "");
    EXPECT_EQ(idle.err, "");
    EXPECT_EQ(testing::slurp(home_state / RECORDS_FILE), "");
}

// Writes a file in pieces while the watcher runs, to show that each change restarts the settle
// time and that a half-written file is never converted.
TEST_F(WatchCommand, SlowlyWrittenFileIsConvertedOnceAfterItSettles)
{
    fs::path source = dir / "Groove.wav";
    sine(source, 2.0);
    std::string bytes = testing::slurp(source);
    size_t const pieces = 4;
    // Rounded up so that four pieces cover the file. With 10 bytes a piece would be 3, giving 3,
    // 3, 3 and a last one of 1.
    size_t piece = bytes.size() / pieces + 1;

    fs::path target = inbox / "Groove.wav";
    fs::create_directories(inbox);
    std::ofstream file(target, std::ios::binary);
    // The first piece must be in place before the watcher starts, because --once returns straight
    // away when the inbox is empty.
    file.write(bytes.data(), static_cast<std::streamsize>(piece));
    // Pushes the bytes out of the stream's buffer; without it the watcher would not see the file
    // grow.
    file.flush();

    Child watcher({ "watch", inbox.string(), "--out", output.string(), "--once" }, env, dir.path());
    Clock::time_point last_change;
    for (size_t i = 1; i < pieces; ++i) {
        // This pause must stay shorter than the settle time, or the watcher could rightly take a
        // partial file for a finished one.
        std::this_thread::sleep_for(1s);
        size_t start = i * piece;
        file.write(bytes.data() + start, static_cast<std::streamsize>(std::min(piece, bytes.size() - start)));
        file.flush();
        last_change = Clock::now();
        EXPECT_TRUE(published(output).empty()) << "converted while still changing";
    }
    file.close();

    ASSERT_TRUE(eventually([&] { return fs::exists(output / "Groove.wav.kluva.json"); }));
    auto converted_after = Clock::now() - last_change;
    EXPECT_EQ(watcher.wait(), 0) << watcher.err();
    EXPECT_GE(converted_after, SETTLE_TIME);
    EXPECT_EQ(watcher.out(), "Processed " + target.string() + "\n");
    EXPECT_EQ(published(output), std::vector<fs::path> { "Groove.wav" });

    // A restart leaves the recorded file alone; touching it makes it new.
    auto restart = testing::run_cli({ "watch", inbox.string(), "--out", output.string(), "--once" }, env);
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(restart.out, "");
    // The modification time is part of the fingerprint, so moving it by five seconds gives a new
    // key although the bytes are the same.
    fs::last_write_time(target, fs::last_write_time(target) + 5s);
    auto touched = testing::run_cli({ "watch", inbox.string(), "--out", output.string(), "--once" }, env);
    EXPECT_EQ(touched.status, 0) << touched.err;
    EXPECT_EQ(touched.out, "Processed " + target.string() + "\n");
    // A second result takes a numbered name instead of replacing the first. Groove-2.wav sorts
    // first because a hyphen comes before a dot.
    EXPECT_EQ(published(output), (std::vector<fs::path> { "Groove-2.wav", "Groove.wav" }));

    std::string index_text = testing::slurp(home_state / catalog::INDEX_FILE);
    auto index = catalog::rows(index_text);
    EXPECT_EQ(index.size(), 2u);
}

TEST_F(WatchCommand, ARemovedInboxIsReportedAndWatchedAgainWhenItReturns)
{
    fs::create_directories(inbox / "Stems");
    // Without --once the command keeps watching, so the test has to end it with a signal.
    Child watcher({ "watch", inbox.string(), "--out", output.string() }, env, dir.path());
    // The lock is taken once the folders are made; whether the first cycle
    // comes before the removal or after it, it is the removal that is
    // reported.
    ASSERT_TRUE(eventually([&] { return fs::exists(home_state / "watch.lock"); }));
    fs::remove_all(inbox);
    ASSERT_TRUE(eventually([&] { return !watcher.err().empty(); }));
    EXPECT_EQ(watcher.err(), inbox.string() + ": No such file or directory (os error 2)\n");

    // Still running: the inbox comes back with a sound in a stems folder.
    fs::path source = dir / "Back.wav";
    sine(source, 0.5);
    fs::create_directories(inbox / "Stems");
    fs::copy_file(source, inbox / "Stems" / "Back.wav");
    ASSERT_TRUE(eventually([&] { return fs::exists(output / "Stems" / "Back.wav.kluva.json"); })) << watcher.err();
    // Polled, because the line on standard output may appear a little after the sidecar file does.
    EXPECT_TRUE(eventually([&] { return watcher.out() == "Processed " + (inbox / "Stems" / "Back.wav").string() + "\n"; })) << watcher.out();
    watcher.signal(SIGINT);
    // The missing inbox counts as a failure for the exit status, even though the watch recovered
    // and converted the file.
    EXPECT_EQ(watcher.wait(), 1);
    EXPECT_EQ(watcher.err(), inbox.string() + ": No such file or directory (os error 2)\nkluva: One or more watched items failed\n");
}

TEST_F(WatchCommand, HangUpEndsTheWatchLikeAnInterrupt)
{
    Child watcher({ "watch", inbox.string(), "--out", output.string() }, env, dir.path());
    // Tries to take the lock through a descriptor of its own; a refusal means the watcher holds
    // it. The mere existence of the file would not show that. Closing the descriptor gives the
    // lock back if the attempt succeeded.
    ASSERT_TRUE(eventually([&] {
        int fd = ::open((home_state / LOCK_FILE).c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }, 20s));
    watcher.signal(SIGHUP);
    // A hang-up with no earlier failure is a normal end: status 0 and no message.
    EXPECT_EQ(watcher.wait(), 0);
    EXPECT_EQ(watcher.err(), "");
}

TEST_F(WatchCommand, FailedItemFailsTheCommandOnce)
{
    // The extension is supported, so the file is picked up and fails at decoding instead of being
    // ignored.
    testing::write_file(inbox / "noise.mp3", "not audio");
    auto failed = testing::run_cli({ "watch", inbox.string(), "--out", output.string(), "--once" }, env);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with((inbox / "noise.mp3").string() + ": ")) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("\nkluva: One or more watched items failed\n")) << failed.err;

    auto again = testing::run_cli({ "watch", inbox.string(), "--out", output.string(), "--once" }, env);
    // The failure is on record, so the second run has nothing to do and succeeds.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
}

TEST_F(WatchCommand, SecondWatcherFailsWithTheLockMessage)
{
    Child first({ "watch", inbox.string(), "--out", output.string() }, env, dir.path());
    // The second command must not start until the first holds the lock, otherwise the second could
    // win it.
    ASSERT_TRUE(eventually([&] {
        int fd = ::open((home_state / LOCK_FILE).c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    // Inbox and output differ from the first watcher's, but HOME is the same. The lock belongs to
    // the state folder, so the two still exclude each other.
    auto second = testing::run_cli({ "watch", (dir / "other").string(), "--out", (dir / "out2").string(), "--once" }, env);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kluva: Cannot acquire watcher lock: lock acquisition failed because the operation would block\n");

    // SIGTERM ends the first watcher cleanly.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST_F(WatchCommand, KilledDuringProcessingIsRecordedAndNotRetried)
{
    // A decoder that takes its time, so the watcher can be killed mid-item.
    fs::path slow = dir / "slow-ffmpeg";
    // Sleeps for a minute before handing over to the real decoder, which keeps the item in
    // progress long enough to be killed.
    testing::write_file(slow, "#!/bin/sh\nsleep 60\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(slow, fs::perms::owner_all);
    sine(inbox / "Take.wav");

    testing::Env slow_env = env;
    slow_env.emplace_back("KLUVA_FFMPEG", slow.string());
    Child watcher({ "watch", inbox.string(), "--out", output.string(), "--once" }, slow_env, dir.path());
    fs::path records_file = home_state / RECORDS_FILE;
    // The interrupted text is written before the item is worked on. SIGKILL leaves no chance to
    // write anything later, so this early record is what survives.
    ASSERT_TRUE(eventually([&] { return testing::slurp(records_file).find(INTERRUPTED_TEXT) != std::string::npos; }));
    // Sent to the group so that the sleeping decoder goes along with the watcher.
    watcher.kill_group(SIGKILL);
    EXPECT_EQ(watcher.wait(), -1);

    auto records = parse_records(testing::slurp(records_file));
    ASSERT_TRUE(records.has_value()) << records.error().text();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->begin()->second, quote(INTERRUPTED_TEXT));

    // This run uses the plain environment without the slow decoder, so a retry would succeed
    // quickly and show up in the output below.
    auto restart = testing::run_cli({ "watch", inbox.string(), "--out", output.string(), "--once" }, env);
    EXPECT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(restart.out, "");
    EXPECT_TRUE(published(output).empty());
    EXPECT_EQ(parse_records(testing::slurp(records_file)).value(), *records);
}

}
}
