// The watched folder: an inbox that turns into a conversion queue.
//
// A `Watch` polls its inbox every 250 ms. A file becomes an item once it has
// kept the same fingerprint (path, size, modification time) for 2 seconds;
// the item is then converted into the output folder (files in a subfolder of
// the inbox, a stems folder, go to the output's subfolder of the same name),
// added to the catalog, and recorded in "watch.json" in the state folder so
// that no watcher using that folder ever processes the same fingerprint again.
// The record is written once before the conversion ("interrupted") and once
// after it, so a process killed mid-conversion never retries the item.
//
// One watcher per state folder: `Watch::create` takes a non-blocking flock on
// "watch.lock" and the `Watch` holds it until it is dropped (`run` consumes
// it). Progress is published in a `Status` shared with readers such as the
// web server's status route; `status_json` renders the status document.
//
// Typical use on a background thread:
//     auto status = std::make_shared<watch::Status>();
//     auto stop = std::make_shared<std::atomic<bool>>(false);
//     auto watcher = TRY(watch::Watch::create(TRY(watch::Config::defaults(out)), state));
//     std::thread([w = std::move(watcher), status, stop]() mutable {
//         auto done = watch::Watch::run(std::move(w), watch::Until::Stopped, status, stop);
//     });
#pragma once

#include "analysis/analysis.h"
#include "base/command.h"
#include "base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kluva::watch {

namespace fs = std::filesystem;

inline constexpr char const* RECORDS_FILE = "watch.json";
inline constexpr char const* LOCK_FILE = "watch.lock";
inline constexpr char const* INTERRUPTED_TEXT = "Processing interrupted before completion was recorded";
inline constexpr std::chrono::seconds SETTLE_TIME { 2 };
inline constexpr std::chrono::milliseconds CYCLE_PAUSE { 250 };
inline constexpr std::size_t RECENT_LIMIT = 12;

// How a watcher is started. The command line and the web server start from
// `defaults` and overwrite fields from their options.
struct Config {
    fs::path inbox;
    fs::path output;
    std::uint32_t rate { 44100 }; // 44100 or 48000, validated by the caller
    bool normalize_peak { false };
    analysis::Method analysis { analysis::DEFAULT_METHOD };
    bool reveal { false };          // reveal each result in the Finder
    bool open_garageband { false }; // open each result in GarageBand

    // inbox = ~/Music/Kluva/Inbox, output = `output`, rate 44100, flags off.
    // Fails only when there is no home folder.
    static Result<Config> defaults(fs::path output);
};

enum class Level { Inbox, Stems };

// Appends the candidate files of `folder` to `into`, in listing order: regular
// files with a supported extension, never hidden names, temporary or
// partial-download extensions, links, `skip` or anything inside a ".band"
// package. At Level::Inbox subfolders are scanned as stems folders (audio
// only, one level deep). A stems folder that cannot be listed is left out and
// its path and error are appended to `unreadable` ("path: error"), or fail
// the scan when `unreadable` is null; any other listing error ends the scan
// and is returned.
Result<void> scan(fs::path const& folder, Level level, fs::path const& skip, std::vector<fs::path>& into,
    std::vector<std::string>* unreadable = nullptr);

// Progress of one watcher run, shared between the loop and its readers. Every
// field is guarded by `mutex`.
struct Status {
    struct Recent {
        std::string path;                 // path text (invalid UTF-8 replaced)
        std::optional<std::uint16_t> bpm; // rounded analysed tempo
    };

    mutable std::mutex mutex;
    std::string last_item;     // path text of the last finished item
    std::string last_error;    // "path: error" of the last failed item; never cleared
    std::deque<Recent> recent; // successful items, newest first, at most RECENT_LIMIT
    std::uint64_t processed { 0 };
};

// The status document, built under the status lock:
// {"running":…,"inbox":…,"processed":…,"last_item":…,"last_error":…,"recent":[…],"recent_bpms":[…]}
// "last_error" is `job_error` when that is not empty, else the status's own.
std::string status_json(Status const& status, bool running, fs::path const& inbox, std::string_view job_error);

// A shared stop request, set by whoever started the watcher.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class Until {
    Stopped, // run until the stop flag or the interrupt flag is set
    Idle,    // also end after a cycle that leaves nothing pending (--once)
};

// Records: fingerprint → stored value text (null or a JSON string), ordered by
// the fingerprint's bytes.
using Records = std::map<std::string, std::string>;

// "<hex of every path byte>:<size>:<mtime in ns since the epoch>".
std::string fingerprint(fs::path const& path, std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds);
// The fingerprint of the file at `path` now (links not followed).
Result<std::string> fingerprint(fs::path const& path);

// The lenient line reader of "watch.json" and its writer.
Result<Records> parse_records(std::string_view text);
std::string render_records(Records const& records);

class Watch {
public:
    // Creates and canonicalises the inbox and the output folder, takes the
    // watcher lock in `state` and reads the records.
    static Result<Watch> create(Config config, fs::path state);

    // Runs cycles until asked to stop; consumes the watcher, so the lock is
    // released when it returns. `stop` and signals::requested() are read
    // before each item and at the end of each cycle. A failing item never
    // ends the run; a failing scan, metadata read or record write does.
    static Result<void> run(Watch watch, Until until, std::shared_ptr<Status> status, StopFlag stop);

    // One cycle: scan, settle, process what has settled. Returns whether
    // anything is still pending. Used by `run` (and by benchmarks).
    Result<bool> cycle(Status& status, std::atomic<bool> const& stop);

    // Converts one settled item into the output folder (or its stems
    // subfolder), adds it to the catalog and hands it off as configured.
    // Returns the rounded tempo of the analysis, if any.
    Result<std::optional<std::uint16_t>> process(fs::path const& path);

    // Stores `text` (or null for success) under `fingerprint` and rewrites
    // "watch.json" whole.
    Result<void> record(std::string const& fingerprint, std::optional<std::string_view> text);

    fs::path const& inbox() const { return inbox_; }
    fs::path const& output() const { return output_; }
    Records const& records() const { return records_; }

    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&&) = delete;
    Watch(Watch const&) = delete;
    Watch& operator=(Watch const&) = delete;
    ~Watch();

private:
    struct Pending {
        std::string fingerprint;
        std::chrono::steady_clock::time_point first_seen;
    };

    Watch() = default;

    // Drops the pending entries of paths that the last scan no longer lists
    // (`list` sorted by path_before).
    void forget_vanished(std::vector<fs::path> const& list);
    // Whether the item at `path` with `fingerprint` is due for processing:
    // not recorded, not reached through a link, and unchanged for the settle
    // time. Starts or restarts its wait otherwise.
    Result<bool> settled(fs::path const& path, std::string const& fingerprint);

    fs::path inbox_;
    fs::path output_;
    std::uint32_t rate_ { 44100 };
    bool normalize_peak_ { false };
    analysis::Method analysis_ { analysis::DEFAULT_METHOD };
    bool reveal_ { false };
    bool open_garageband_ { false };
    fs::path state_;
    // Keyed by the path's bytes: every path comes from `scan`, so equal
    // paths are equal texts.
    std::map<std::string, Pending> pending_;
    Records records_;
    // The keys of `records_` (map nodes never move), so that the per-file
    // "handled before?" test of a cycle is one hash lookup.
    std::unordered_set<std::string_view> recorded_;
    int lock_fd_ { -1 };
    // Set while the inbox cannot be listed (gone, replaced by a file,
    // unreadable), so that this is reported once and the watch goes on until
    // it can be listed again.
    bool inbox_missing_ { false };
    // The stems folders that could not be listed at the last cycle, each
    // reported once until it can be listed again.
    std::vector<std::string> unreadable_;
};

// `watch [DIR] [--out DIR] [--rate 44100|48000] [--normalize-peak] [--reveal] [--open-garageband] [--once]`
Result<void> watch_command(cli::Args const& args);

}
