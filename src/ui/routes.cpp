#include "ai/ai.h"
#include "base/command.h"
#include "base/paths.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "connector/connector.h"
#include "convert/convert.h"
#include "json/json.h"
#include "midi_out/midi_out.h"
#include "platform/handoff.h"
#include "ui/assets.h"
#include "ui/locale.h"
#include "ui/server.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace kluva::ui {

namespace {

constexpr std::string_view EXPIRED = "Result has expired. Convert again.";
constexpr std::size_t MAX_FILENAME = 220;
constexpr std::size_t PREPARED_LIMIT = 4096;

Response not_found() { return Response::text(404, "text/plain", "Unknown route"); }

Result<void> require_utf8(std::string_view bytes)
{
    if (!is_utf8(bytes))
        return fail("invalid utf-8 sequence");
    return {};
}

// An absolute folder from a request body: the body as given, or below the
// home folder for "~/…". Empty stays empty.
Result<fs::path> folder_from_body(std::string_view body)
{
    TRY(require_utf8(body));
    std::string_view text = trim(body);
    if (text.starts_with("~/"))
        return TRY(home()) / fs::path(std::string(text.substr(2)));
    return fs::path(std::string(text));
}

Result<std::uint32_t> rate_header(Request const& request)
{
    auto const* value = request.header("x-rate");
    return cli::rate(value ? std::string_view(*value) : std::string_view("44100"));
}

bool normalize_header(Request const& request)
{
    auto const* value = request.header("x-normalize");
    return value && *value == "1";
}

// "X-Analysis: standard" asks for the standard analysis; without the header
// the precise one runs.
Result<analysis::Method> analysis_header(Request const& request)
{
    auto const* value = request.header("x-analysis");
    return value ? analysis::method(*value) : analysis::DEFAULT_METHOD;
}

// "/i18n/de.json?v=7" and "/texts/de" both name "de": the query is ignored
// and ".json" is optional.
Response locale_route(std::string_view route, std::string_view prefix, Locale (*choose)(std::string_view))
{
    std::string_view code = route.substr(prefix.size());
    code = code.substr(0, code.find('?'));
    if (code.ends_with(".json"))
        code.remove_suffix(std::string_view(".json").size());
    auto chosen = choose(code);
    return Response { Static { chosen.code, chosen.document }, "application/json; charset=utf-8", 200 };
}

// What makes two uploads the same preparation: the bytes, the name and every
// setting the page sends. The digest lives only in this run's memory, so a
// collision of the hash would have to happen among this run's uploads, each
// of the same length.
std::string upload_digest(Request const& request, std::string_view name, std::uint32_t rate, analysis::Method method)
{
    std::string digest = std::to_string(request.body.size()) + ' ' + std::to_string(std::hash<std::string_view> {}(request.body))
        + ' ' + std::string(name) + '\n' + std::to_string(rate) + (normalize_header(request) ? " normalize" : "")
        + (method == analysis::Method::Precise ? " precise\n" : "\n");
    // Settings headers added later take part without being listed here.
    for (auto const& [header, value] : request.headers) {
        if (header.starts_with("x-") && header != "x-kluva" && header != "x-batch-size" && header != "x-again"
            && header != "x-filename" && header != "x-rate" && header != "x-normalize" && header != "x-analysis")
            digest += header + ": " + value + '\n';
    }
    return digest;
}

// The id of a published file: the one it already has in the results list, or
// a new one at the back.
std::uint64_t result_id(Server& server, fs::path const& path, bool reuse)
{
    // Ids are given as conversions finish, so the list stays in id order.
    std::lock_guard lock(server.results_lock);
    if (reuse) {
        for (auto const& [known, listed] : server.results)
            if (listed == path)
                return known;
    }
    std::uint64_t id = ++server.next_id;
    server.results.emplace_back(id, path);
    if (server.results.size() > RESULTS_LIMIT)
        server.results.pop_front();
    return id;
}

std::string conversion_json(std::uint64_t id, fs::path const& path, std::string_view sidecar, bool existing)
{
    std::string shown = path.has_filename() ? utf8_lossy(path.filename().string()) : "";
    return "{\"id\":" + std::to_string(id) + ",\"name\":" + quote(shown) + ",\"result\":" + std::string(sidecar)
        + (existing ? ",\"existing\":true}" : "}");
}

// The answer for an upload prepared the same way before in this run, while
// its file and sidecar are still the ones that were published.
std::optional<std::string> already_prepared(Server& server, std::string const& digest)
{
    std::optional<Prepared> before;
    {
        std::lock_guard lock(server.prepared_lock);
        auto found = server.prepared.find(digest);
        if (found != server.prepared.end())
            before = found->second;
    }
    if (!before)
        return std::nullopt;
    auto now = published(before->path);
    if (!now || now->bytes != before->bytes || now->modified_ns != before->modified_ns)
        return std::nullopt;
    auto sidecar = read_file(convert::sidecar(before->path));
    if (!sidecar)
        return std::nullopt;
    return conversion_json(result_id(server, before->path, true), before->path, *sidecar, true);
}

// Whether Accept-Encoding lists gzip without refusing it ("gzip;q=0").
bool accepts_gzip(Request const& request)
{
    auto const* accepted = request.header("accept-encoding");
    if (!accepted)
        return false;
    std::string_view rest = *accepted;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::size_t semicolon = item.find(';');
        std::string_view name = trim(item.substr(0, semicolon));
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (name.size() != 4 || lower(name[0]) != 'g' || lower(name[1]) != 'z' || lower(name[2]) != 'i' || lower(name[3]) != 'p')
            continue;
        if (semicolon == std::string_view::npos)
            return true;
        std::string_view parameter = trim(item.substr(semicolon + 1));
        if (!parameter.starts_with("q=") && !parameter.starts_with("Q="))
            return true;
        // Any weight with a non-zero digit accepts: "q=0", "q=0.0" and "q=0.000" refuse.
        return parameter.substr(2).find_first_of("123456789") != std::string_view::npos;
    }
    return false;
}

// Conversion and inspection share their checks and the staged copy of the
// upload; the stage and the copy go away when the request ends.
Result<Response> upload(Server& server, Request const& request, bool convert_it)
{
    if (auto const* batch = request.header("x-batch-size")) {
        if (TRY(unsigned_decimal(*batch)) == 0)
            return fail("Lot vide.");
    }
    auto const* header = request.header("x-filename");
    if (!header)
        return fail("Missing filename");
    std::string name = TRY(filename(*header));
    std::uint32_t rate = TRY(rate_header(request));
    auto method = TRY(analysis_header(request));

    // Preparing the same source the same way again shows the result already
    // made, unless the page asks for another copy ("X-Again: 1").
    std::string digest;
    if (convert_it) {
        digest = upload_digest(request, name, rate, method);
        auto const* again = request.header("x-again");
        if (!again || *again != "1") {
            if (auto answer = already_prepared(server, digest))
                return Response::json(*answer);
        }
    }

    auto stage = TRY(Stage::create(server.output));
    // In a folder of its own: the name is the client's, and may be that of
    // any file the stage holds.
    fs::path staged = stage / "upload";
    TRY(make_directories(staged));
    staged /= name;
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_errno();
    auto written = write_all(fd, request.body);
    if (::close(fd) != 0 && written)
        return fail_errno();
    TRY(std::move(written));

    if (!convert_it) {
        auto inspection = TRY(convert::inspect(staged, convert::Peak::Measure, stage.path(), method));
        return Response::json(inspection.json());
    }
    convert::Options options;
    options.rate = rate;
    options.normalize = normalize_header(request);
    options.analysis = method;
    auto converted = TRY(convert::run(staged, name, server.output, options));
    if (auto made = published(converted.path)) {
        std::lock_guard lock(server.prepared_lock);
        // Kept small: only recent repeats matter.
        if (server.prepared.size() >= PREPARED_LIMIT)
            server.prepared.clear();
        server.prepared.insert_or_assign(std::move(digest), std::move(*made));
    }
    return Response::json(conversion_json(result_id(server, converted.path, false), converted.path, converted.json, false));
}

bool job_running(std::mutex& lock, Job& job)
{
    std::lock_guard guard(lock);
    return job.running();
}

// The running check is made again once the watcher exists: reading its
// records may take a while, and the status routes must not wait for it.
Result<Response> watch_start(Server& server, Request const& request)
{
    if (job_running(server.watch_lock, server.watch_job))
        return fail("Watcher is already running");
    auto config = TRY(watch::Config::defaults(server.output));
    TRY(require_utf8(request.body));
    if (std::string_view text = trim(request.body); !text.empty()) {
        fs::path inbox = TRY(folder_from_body(text));
        // Only a path written out in full must be absolute; one below "~/"
        // lies wherever HOME says, and is made absolute below.
        if (!text.starts_with("~/") && !inbox.is_absolute())
            return fail("Inbox must be an absolute path or start with ~/");
        config.inbox = inbox;
    }
    config.rate = TRY(rate_header(request));
    config.normalize_peak = normalize_header(request);
    config.analysis = TRY(analysis_header(request));
    fs::path chosen = config.inbox;
    auto watcher = std::make_shared<watch::Watch>(TRY(watch::Watch::create(std::move(config), server.state)));

    std::lock_guard lock(server.watch_lock);
    if (server.watch_job.running())
        return fail("Watcher is already running");
    auto status = std::make_shared<watch::Status>();
    server.watch_status = status;
    TRY(server.watch_job.start([watcher, status](StopFlag const& stop) -> Outcome {
        auto done = watch::Watch::run(std::move(*watcher), watch::Until::Stopped, status, stop);
        if (!done)
            return done.error().text();
        return std::nullopt;
    }));
    std::error_code unresolved;
    fs::path absolute = fs::absolute(chosen, unresolved);
    server.inbox = unresolved ? chosen : absolute;
    return Response::json("{}");
}

Result<Response> watch_open(Server& server, Request const& request)
{
    fs::path folder = TRY(folder_from_body(request.body));
    if (folder.empty()) {
        {
            std::lock_guard lock(server.watch_lock);
            folder = server.inbox;
        }
        TRY(make_directories(folder));
    }
    std::error_code ignored;
    if (!folder.is_absolute() || !fs::is_directory(folder, ignored))
        return fail("This folder does not exist yet. Start listening to create it.");
    if (TRY(platform::handoff::open({ folder.string() })) != 0)
        return fail("Finder could not open this folder.");
    return Response::json("{\"opened\":" + quote(utf8_lossy(folder.string())) + "}");
}

Response watch_status(Server& server)
{
    std::unique_lock lock(server.watch_lock);
    bool running = server.watch_job.running();
    auto status = server.watch_status;
    fs::path inbox = server.inbox;
    std::string error = server.watch_job.error();
    lock.unlock();
    return Response::json(watch::status_json(*status, running, inbox, error));
}

Response midi_status(Server& server)
{
    std::unique_lock lock(server.midi_lock);
    bool running = server.midi_job.running();
    bool started = server.midi_started->load(std::memory_order_acquire);
    std::string error = server.midi_job.error();
    lock.unlock();
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return Response::json(std::string("{\"playing\":") + flag(running && started) + ",\"starting\":" + flag(running && !started)
        + ",\"started\":" + flag(started) + ",\"error\":" + quote(error) + "}");
}

Result<Response> midi_send(Server& server, fs::path const& path)
{
    if (path.extension() != ".mid")
        return fail("Select a MIDI result");
    if (job_running(server.midi_lock, server.midi_job))
        return fail("Une lecture MIDI est déjà en cours.");
    auto playback = std::make_shared<midi_out::Playback>(TRY(midi_out::prepare(path)));
    // Checked again: another playback may have started while this one was
    // being prepared.
    std::lock_guard lock(server.midi_lock);
    if (server.midi_job.running())
        return fail("Une lecture MIDI est déjà en cours.");
    auto started = std::make_shared<std::atomic<bool>>(false);
    server.midi_started = started;
    TRY(server.midi_job.start([playback, started](StopFlag const& stop) -> Outcome {
        auto done = std::move(*playback).play(std::chrono::seconds(2), midi_out::Looping::Off, *stop, *started);
        if (!done)
            return done.error().text();
        return std::nullopt;
    }));
    return Response::json("{\"starting\":true}");
}

Result<Response> ai_route(Server& server, Request const& request, std::string_view which)
{
    if (which == "status")
        return Response::json(TRY(ai_cli::status_json(server.state)));
    TRY(require_utf8(request.body));
    if (which == "configure") {
        std::lock_guard lock(server.ai_lock);
        return Response::json(TRY(ai_cli::configure_json(server.state, request.body)));
    }
    return Response::json(TRY(ai_cli::chat_json(server.state, request.body)));
}

Result<Response> result_route(Server& server, Request const& request)
{
    std::string_view rest = request.route;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    auto slash = rest.rfind('/');
    if (slash == std::string_view::npos)
        return not_found();
    std::string_view action = rest.substr(0, slash);
    std::optional<fs::path> found;
    // A file of the library is named instead of numbered; the actions are
    // the same.
    if (action.starts_with("library/")) {
        action.remove_prefix(std::string_view("library/").size());
        found = TRY(library_file(server.output, rest.substr(slash + 1)));
    } else if (auto id = unsigned_decimal(rest.substr(slash + 1))) {
        std::lock_guard lock(server.results_lock);
        for (auto const& [known, path] : server.results)
            if (known == *id)
                found = path;
    }
    if (!found)
        return fail(std::string(EXPIRED));
    fs::path const path = *found;

    if ((action == "open" || action == "reveal" || action == "download") && path.extension() != ".mid")
        TRY(connector::classify(path));

    if (request.method == "GET") {
        if (action == "download") {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return fail_errno();
            return Response { File(fd), "application/octet-stream", 200 };
        }
        if (action == "audio/telemetry") {
            std::lock_guard lock(server.telemetry_lock);
            return Response { Bytes { TRY(server.telemetry.get(path)) }, "application/octet-stream", 200 };
        }
    } else if (request.method == "POST") {
        if (action == "open" || action == "reveal") {
            TRY(bridge::open(path, action == "reveal"));
            return Response::json("{}");
        }
        if (action == "midi/send")
            return midi_send(server, path);
    }
    return not_found();
}

}

Result<std::unique_ptr<Server>> Server::create(fs::path state, fs::path output, std::string host)
{
    auto server = std::make_unique<Server>();
    server->state = std::move(state);
    server->output = std::move(output);
    server->host = std::move(host);
    server->inbox = TRY(output_dir()) / "Inbox";
    return server;
}

Result<std::string> filename(std::string_view header)
{
    std::string name;
    name.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] != '%') {
            name.push_back(header[i]);
            continue;
        }
        if (i + 2 >= header.size())
            return fail("Bad filename");
        int high = hex_digit(header[i + 1]), low = hex_digit(header[i + 2]);
        if (high < 0 || low < 0)
            return fail("invalid digit found in string");
        name.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    TRY(require_utf8(name));
    bool bad = name.empty() || name.size() > MAX_FILENAME || name == "." || name == "..";
    for (std::size_t i = 0; !bad && i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        bool c1 = byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        bad = byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F || c1;
    }
    if (bad)
        return fail("Invalid filename");
    return name;
}

bool quick(Request const& request)
{
    if (request.method != "GET")
        return false;
    std::string_view route = request.route;
    return route == "/" || route == "/favicon.ico" || route.starts_with("/i18n/") || route.starts_with("/texts/")
        || route == "/midi/status"
        || route == "/watch/status";
}

namespace {

// The page and its texts: constants any page may link to or navigate to.
bool is_static(Request const& head)
{
    std::string_view route = head.route;
    return head.method == "GET" && (route == "/" || route == "/favicon.ico" || (route.size() >= 6 && route.starts_with("/i18n/")));
}

constexpr std::string_view BODY_ROUTES[] = { "/convert", "/inspect", "/watch/start", "/watch/open", "/ai/configure", "/ai/chat" };
constexpr std::string_view FIXED_ROUTES[] = { "/midi/status", "/ai/status", "/watch/status", "/library", "/watch/stop", "/midi/stop" };

// Whether some route could answer: a fixed one, or result routing, which
// needs an action and an id.
bool known_route(Request const& head)
{
    std::string_view route = head.route;
    if (is_static(head) || std::ranges::find(BODY_ROUTES, route) != std::end(BODY_ROUTES)
        || std::ranges::find(FIXED_ROUTES, route) != std::end(FIXED_ROUTES))
        return true;
    while (route.starts_with('/'))
        route.remove_prefix(1);
    return route.find('/') != std::string_view::npos;
}

}

Admission admit(Server const& server, Request const& head)
{
    auto const* host = head.header("host");
    if (!host || *host != server.host)
        return { Response::text(403, "text/plain", "Invalid host"), false };
    // Another web page the user has open may make the browser send requests
    // here (a form, an image, a script's fetch). The browser says where they
    // come from: such requests reach nothing but the page's own constants,
    // so they can neither start work nor make the credential store ask for
    // its password.
    auto const* origin = head.header("origin");
    auto const* site = head.header("sec-fetch-site");
    bool const foreign = (origin && *origin != "http://" + server.host) || (site && *site != "same-origin" && *site != "none");
    bool refused = foreign && !is_static(head);
    if (head.method == "POST") {
        auto const* marker = head.header("x-kluva");
        refused = refused || !marker || *marker != "1";
    }
    if (refused)
        return { Response::text(403, "text/plain", "Invalid local request"), false };
    if (!known_route(head))
        return { not_found(), false };
    bool const body = head.method == "POST" && std::ranges::find(BODY_ROUTES, std::string_view(head.route)) != std::end(BODY_ROUTES);
    return { std::nullopt, body };
}

Result<Response> handle(Server& server, Request const& request)
{
    if (auto admission = admit(server, request); admission.refusal)
        return std::move(*admission.refusal);

    std::string_view route = request.route;
    if (request.method == "GET") {
        if (route == "/") {
            bool gzip = accepts_gzip(request);
            return Response { Page { gzip ? assets::page_gzip : assets::page, gzip }, "text/html; charset=utf-8", 200 };
        }
        if (route == "/favicon.ico")
            return Response::text(204, "image/x-icon", "");
        if (route.size() >= 6 && route.starts_with("/i18n/"))
            return locale_route(route, "/i18n/", locale_json);
        if (route.starts_with("/texts/"))
            return locale_route(route, "/texts/", page_texts);
        if (route == "/midi/status")
            return midi_status(server);
        if (route == "/ai/status")
            return ai_route(server, request, "status");
        if (route == "/watch/status")
            return watch_status(server);
        if (route == "/library")
            return Response::json(library_json(server.output, LIBRARY_LIMIT));
    } else if (request.method == "POST") {
        if (route == "/convert")
            return upload(server, request, true);
        if (route == "/inspect")
            return upload(server, request, false);
        if (route == "/watch/start")
            return watch_start(server, request);
        if (route == "/watch/stop") {
            std::lock_guard lock(server.watch_lock);
            server.watch_job.stop();
            return Response::json("{}");
        }
        if (route == "/watch/open")
            return watch_open(server, request);
        if (route == "/midi/stop") {
            std::lock_guard lock(server.midi_lock);
            server.midi_job.stop();
            return Response::json("{}");
        }
        if (route == "/ai/configure")
            return ai_route(server, request, "configure");
        if (route == "/ai/chat")
            return ai_route(server, request, "chat");
    }
    return result_route(server, request);
}

}
