// The local web server: its state, the routes of the JSON API, the listener
// and the `ui` command.
//
// `handle` turns one parsed `Request` into one `Response` (or an error that
// the listener answers as the error response). It runs on the accept thread
// only and is the only code that touches a `Server`, so the state needs no
// lock; what background threads share is behind atomics (stop and started
// flags) or the watch `Status` mutex.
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
#include <memory>
#include <string>
#include <utility>

namespace kluva::ui {

namespace fs = std::filesystem;

// Results stay downloadable until this many newer ones have pushed them out.
inline constexpr std::size_t RESULTS_LIMIT = 256;
inline constexpr std::uint16_t DEFAULT_PORT = 8765;

struct Server {
    fs::path state;
    // Absolute; conversions write here and uploads are staged below it.
    fs::path output;
    // "127.0.0.1:<port>", what the Host header must say.
    std::string host;
    // (id, published file), oldest first.
    std::deque<std::pair<std::uint64_t, fs::path>> results;
    Job watch_job;
    Job midi_job;
    fs::path inbox;
    // Holds the 16 most recently used tables.
    audio_telemetry::Cache telemetry;
    // Set by the playback thread once its first message went out; replaced at
    // every playback start.
    std::shared_ptr<std::atomic<bool>> midi_started { std::make_shared<std::atomic<bool>>(false) };
    // Replaced at every watch start.
    std::shared_ptr<watch::Status> watch_status { std::make_shared<watch::Status>() };
    // Incremented before use, so the first id is 1.
    std::uint64_t next_id { 0 };

    // The state `serve` starts with: idle jobs, no results, the inbox under
    // the default output folder.
    static Result<std::unique_ptr<Server>> create(fs::path state, fs::path output, std::string host);
};

Result<Response> handle(Server& server, Request const& request);

// Decodes and checks the X-Filename header: percent escapes, UTF-8, 1 to 220
// bytes, no "." or "..", no slash, backslash or control character.
Result<std::string> filename(std::string_view header);

// Binds 127.0.0.1:`port` (0 picks a free port), prints the two readiness
// lines and serves one connection at a time until SIGINT or SIGTERM; then
// stops and joins the background jobs. A taken port gives an "address in use"
// error before anything is printed.
Result<void> serve(std::uint16_t port, fs::path const& out, bool open);

// `ui [--port 8765] [--out DIR] [--open]`
Result<void> ui_command(cli::Args const& args);

}
