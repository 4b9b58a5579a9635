// The local web server: its state, the routes of the JSON API, the listener
// and the `ui` command.
//
// `handle` turns one parsed `Request` into one `Response` (or an error that
// the listener answers as the error response). Several requests are handled
// at once on the listener's workers, so every field of a `Server` that can
// change is behind the lock named beside it; what background threads share is
// behind atomics (stop and started flags) or the watch `Status` mutex. The
// locks the status routes take are never held while anything slow runs.
#pragma once

#include "audio_telemetry/telemetry.h"
#include "base/command.h"
#include "base/error.h"
#include "ui/http.h"
#include "ui/job.h"
#include "watch/watch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kluva::ui {

namespace fs = std::filesystem;

// Results stay downloadable until this many newer ones have pushed them out.
inline constexpr std::size_t RESULTS_LIMIT = 256;
inline constexpr std::uint16_t DEFAULT_PORT = 8765;
// The most items the library lists.
inline constexpr std::size_t LIBRARY_LIMIT = 500;

// A published result as it was when it was made: it is shown again only
// while its file is still that one.
struct Prepared {
    fs::path path;
    std::uint64_t bytes { 0 };
    std::int64_t modified_ns { 0 };
};

struct Server {
    // Fixed at start-up.
    fs::path state;
    // Absolute; conversions write here and uploads are staged below it.
    fs::path output;
    // "127.0.0.1:<port>", what the Host header must say.
    std::string host;

    // Guards `results` and `next_id`.
    std::mutex results_lock;
    // (id, published file), oldest first; ids ascend.
    std::deque<std::pair<std::uint64_t, fs::path>> results;
    // Incremented before use, so the first id is 1.
    std::uint64_t next_id { 0 };

    // Guards `prepared`.
    std::mutex prepared_lock;
    // What each upload of this run was prepared into, by a digest of its
    // bytes, name and settings (`upload_digest`), so that preparing the same
    // source the same way again shows that result instead of another copy.
    std::map<std::string, Prepared> prepared;

    // Guards the watch job, the inbox and which status is current. A start
    // checks the job again under it once its watcher is built, so two starts
    // cannot both run and the status route never waits for a start.
    std::mutex watch_lock;
    Job watch_job;
    fs::path inbox;
    // Replaced at every watch start.
    std::shared_ptr<watch::Status> watch_status { std::make_shared<watch::Status>() };

    // Guards the MIDI job and which started flag is current.
    std::mutex midi_lock;
    Job midi_job;
    // Set by the playback thread once its first message went out; replaced at
    // every playback start.
    std::shared_ptr<std::atomic<bool>> midi_started { std::make_shared<std::atomic<bool>>(false) };

    // Guards the cache, which holds the 16 most recently used tables.
    std::mutex telemetry_lock;
    audio_telemetry::Cache telemetry;

    // Serialises changes to the AI settings, which are read, changed and
    // written back whole.
    std::mutex ai_lock;

    // The state `serve` starts with: idle jobs, no results, the inbox under
    // the default output folder.
    static Result<std::unique_ptr<Server>> create(fs::path state, fs::path output, std::string host);
};

// What the head of a request decides alone, before any of its body is kept:
// a refusal (a foreign Host; a POST without "X-Kluva: 1"; a request that the
// browser marks as coming from another site, by its Origin or its
// Sec-Fetch-Site, for anything but the page and its texts; a route that
// cannot exist), or admission and whether the route reads the body at all.
struct Admission {
    std::optional<Response> refusal;
    bool wants_body { false };
};
Admission admit(Server const& server, Request const& head);

// Admits the request as above, then routes it.
Result<Response> handle(Server& server, Request const& request);

// Whether `handle` answers this request from memory at once: the page, the
// translations and the status documents wait on nothing slower than a brief
// lock, so the listener answers them itself rather than queueing them behind
// conversions for a worker.
bool quick(Request const& request);

// Decodes and checks the X-Filename header: percent escapes, UTF-8, 1 to 220
// bytes, no "." or "..", no slash, backslash or control character.
Result<std::string> filename(std::string_view header);

// The library: what the output folder holds from this run and earlier ones,
// read from the sidecars there. Only regular files directly inside the folder
// that have a sidecar of ours count. `library_json` lists at most `limit` of
// them, newest first, as {"folder":…,"items":[{"name":…,"time":<ms since the
// epoch>,"result":<sidecar>},…]}; `library_file` turns the percent-encoded
// name of a route into the file's path, or fails as an expired result does.
std::string library_json(fs::path const& output, std::size_t limit);
// The file as it is now, when it is a regular file (a link is not followed).
std::optional<Prepared> published(fs::path const& path);
Result<fs::path> library_file(fs::path const& output, std::string_view encoded);

// Binds 127.0.0.1:`port` (0 picks a free port), prints the two readiness
// lines and serves connections concurrently until SIGINT or SIGTERM; then
// lets running requests finish for a short while, closes the rest, and stops
// and joins the background jobs. A taken port gives an "address in use"
// error before anything is printed.
Result<void> serve(std::uint16_t port, fs::path const& out, bool open);

// `ui [--port 8765] [--out DIR] [--open]`
Result<void> ui_command(cli::Args const& args);

}
