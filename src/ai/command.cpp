/*
 * Carries out the words after `ai` on the command line and builds the JSON documents for the AI
 * web routes. Both sides work on the same ai.json and key store: a change loads the configuration,
 * applies the options to that copy and saves it only if they were accepted. Reports load it
 * without the key and ask the store only whether one exists. Questions go through ask_with,
 * whichever side they come from.
 */
#include "ai/ai.h"

#include "base/paths.h"
#include "base/text.h"
#include "json/json.h"
#include "platform/keystore.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace kluva::ai_cli {

namespace {

Result<void> print(std::string_view text) { return write_all(STDOUT_FILENO, text); }

// One line of standard input, line end included, read a byte at a time so
// nothing after it is consumed.
Result<std::string> read_line()
{
    // End of input also ends the line, so the result may lack a line end or be empty. A read
    // interrupted by a signal is tried again, and UTF-8 is checked only on the whole line, since a
    // character can span several reads.
    std::string line;
    for (;;) {
        char c;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (got == 0)
            break;
        line.push_back(c);
        if (c == '\n')
            break;
    }
    if (!is_utf8(line))
        return fail("stream did not contain valid UTF-8");
    return line;
}

// args[0] is still the word "ask" and args[1] the whole prompt, so option pairs start at index 2.
// An unquoted `ask hello world` therefore fails, with "world" taken as an option.
Result<void> ask(fs::path const& state, std::vector<std::string> const& args)
{
    if (args.size() < 2)
        return fail("Usage: kluva ai ask \"PROMPT\"");
    Context context;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        std::string const& option = args[i];
        // The option name picks the Context field to fill, and null marks an unknown option. A
        // repeated option overwrites the earlier value.
        std::string Context::*field = option == "--file" ? &Context::file
            : option == "--bpm"                          ? &Context::bpm
            : option == "--key"                          ? &Context::key
            : option == "--format"                       ? &Context::format
                                                         : nullptr;
        if (!field)
            return fail("Unknown option; see `kluva help`");
        if (i + 1 >= args.size())
            return fail("Missing value for option");
        context.*field = args[i + 1];
    }
    auto reply = TRY(ask_with(state, args[1], context));
    return print(reply.reply + "\n");
}

Result<void> clear(fs::path const& state)
{
    // The file goes first: when it cannot be removed the connection stays
    // whole, its key included.
    if (::unlink((state / "ai.json").c_str()) != 0 && errno != ENOENT)
        return fail_errno();
    // Also reached when ai.json was already gone, so running clear again still removes a key that
    // an earlier, failed run left in the store.
    TRY(keystore::delete_api_key());
    return print("AI connection cleared; Default Kluva helper is active\n");
}

Result<void> show_status(fs::path const& state)
{
    Config const config = TRY(load(state, Key::Skip));
    // The configuration was loaded without its key, so readiness has to be worked out from the
    // store's yes or no.
    Availability const ready = available(config, key_stored(config));
    Provider const* row = provider(config.provider);
    std::string text = "Active  " + label(config) + " (" + config.mode + ")\n";
    text += "API key mode  " + std::string(ready.api_ready ? "ready \u00b7 " : "not set \u00b7 ")
        + std::string(row ? row->label : "no provider") + "\n";
    text += "CLI mode  " + (ready.cli_ready ? "ready \u00b7 " + config.cmd + " " + config.args : std::string("not set"))
        + "\n";
    text += "Config  " + (state / "ai.json").string() + " (mode 0600, key never shown)\n";
    return print(text);
}

Result<void> configure(fs::path const& state, std::vector<std::string> const& args)
{
    // Options are all collected before the configuration is loaded, so a bad or incomplete one
    // leaves the stored state untouched.
    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string const& option = args[i];
        if (option == "--clear-key") {
            options["clear_key"] = "true";
        } else if (option == "--api-key-stdin") {
            // Taking the key from standard input keeps it out of the process's argument list.
            options["api_key"] = TRY(read_line());
        } else if (option == "--mode" || option == "--name" || option == "--cmd" || option == "--args"
                   || option == "--model" || option == "--preset" || option == "--provider" || option == "--endpoint") {
            if (i + 1 >= args.size())
                return fail("Missing value for option");
            // Dropping the two dashes gives the name `apply` expects: "--model" becomes "model".
            // The increment skips the value just taken.
            options[option.substr(2)] = args[++i];
        } else {
            return fail("Unknown option; see `kluva help`");
        }
    }
    // The key must be loaded too, because `save` stores whatever key the configuration holds and
    // an empty one deletes the stored key.
    Config config = TRY(load(state));
    // A key from the environment belongs to the provider and endpoint it was
    // used with; it is never sent along to a different one.
    char const* env_key = std::getenv("KLUVA_AI_API_KEY");
    // A key given on standard input wins over the environment's.
    if (env_key && is_utf8(env_key) && !options.contains("api_key")) {
        auto given = [&](char const* name) { return options.find(name); };
        bool provider_ok = given("provider") == options.end() || config.provider.empty()
            || trim(given("provider")->second) == config.provider;
        // With nothing stored yet (no endpoint, and no provider whose own
        // address would apply), the key has not been used anywhere.
        bool const no_endpoint_yet = config.endpoint.empty() && (config.provider.empty() || config.provider == "custom");
        // A provider other than "custom" with an empty stored endpoint already uses its own
        // address, so any non-blank --endpoint differs from the stored one and the environment's
        // key is left out.
        bool endpoint_ok = given("endpoint") == options.end() || no_endpoint_yet
            || trim(given("endpoint")->second) == config.endpoint;
        if (provider_ok && endpoint_ok)
            options["api_key"] = env_key;
    }
    // A failed `apply` may leave the configuration half changed; returning here discards it before
    // `save`. The namespace is spelled out because the std::map argument would otherwise let
    // lookup find std::apply as well.
    TRY(ai_cli::apply(config, options));
    TRY(save(state, config));
    return print("Saved. Active: " + label(config) + " (" + config.mode + ")\n");
}

}

// Each subcommand that takes args gets the full list, its own name still at index 0.
Result<void> cli(std::vector<std::string> const& args)
{
    fs::path const state = TRY(state_dir());
    if (args.empty())
        return fail("Usage: kluva ai configure|status|clear|ask");
    std::string const& sub = args[0];
    if (sub == "ask")
        return ask(state, args);
    if (sub == "clear")
        return clear(state);
    if (sub == "status")
        return show_status(state);
    if (sub == "configure")
        return configure(state, args);
    return fail("Usage: kluva ai configure|status|clear|ask");
}

Result<std::string> status_json(fs::path const& state)
{
    Config const config = TRY(load(state, Key::Skip));
    bool const has_key = key_stored(config);
    Availability const ready = available(config, has_key);
    auto boolean = [](bool value) { return value ? "true" : "false"; };
    // The key appears only as the flag api_key_configured, and cli_found tells whether the command
    // can be located now.
    std::string json = "{\"mode\":" + quote(config.mode) + ",\"label\":" + quote(label(config))
        + ",\"default_available\":true,\"api_ready\":" + boolean(ready.api_ready) + ",\"cli_ready\":"
        + boolean(ready.cli_ready) + ",\"name\":" + quote(config.name) + ",\"provider\":" + quote(config.provider)
        + ",\"model\":" + quote(config.model) + ",\"endpoint\":" + quote(config.endpoint)
        + ",\"api_key_configured\":" + boolean(has_key) + ",\"cmd\":" + quote(config.cmd)
        + ",\"args\":" + quote(config.args) + ",\"cli_found\":"
        + boolean(!config.cmd.empty() && resolve(config.cmd).has_value()) + ",\"providers\":[";
    for (auto const& row : PROVIDERS) {
        // Comparing addresses finds the first row, which takes no comma; this works only while
        // `row` is a reference into the array.
        if (&row != &PROVIDERS[0])
            json += ",";
        json += "{\"id\":" + quote(row.id) + ",\"label\":" + quote(row.label) + ",\"endpoint\":" + quote(row.base_url)
            + "}";
    }
    json += "],\"presets\":[";
    for (auto const& row : PRESETS) {
        if (&row != &PRESETS[0])
            json += ",";
        json += "{\"id\":" + quote(row.id) + ",\"cmd\":" + quote(row.cmd) + ",\"args\":" + quote(row.args) + "}";
    }
    return json + "]}";
}

Result<std::string> configure_json(fs::path const& state, std::string_view body)
{
    Config config = TRY(load(state));
    Options options;
    // Values are passed as text whatever their JSON kind, so true arrives as "true", just as
    // --clear-key sends it. Names are not checked here but left to `apply`.
    for (auto const& [name, value] : TRY(json::parse(body)))
        options[name] = value.text;
    TRY(ai_cli::apply(config, options));
    TRY(save(state, config));
    // Loads the file again, so the answer shows what was actually stored.
    return status_json(state);
}

Result<std::string> chat_json(fs::path const& state, std::string_view body)
{
    auto const object = TRY(json::parse(body));
    // An absent member becomes empty text. Limits count characters rather than bytes, so a
    // multibyte character is not cut in half.
    auto member = [&](char const* name, std::size_t limit) {
        auto it = object.find(name);
        return it == object.end() ? std::string() : std::string(first_chars(it->second.text, limit));
    };
    Context context {
        .file = member("file", 200),
        .bpm = member("bpm", 200),
        .key = member("key", 200),
        .format = member("format", 200),
        .lang = member("lang", 8),
    };
    auto prompt_it = object.find("prompt");
    std::string const prompt = prompt_it == object.end() ? std::string() : prompt_it->second.text;
    auto reply = TRY(ask_with(state, prompt, context));
    return "{\"reply\":" + quote(reply.reply) + ",\"mode\":" + quote(reply.mode) + ",\"label\":" + quote(reply.label)
        + "}";
}

}
