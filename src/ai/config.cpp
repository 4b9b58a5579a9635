/*
 * Holds the assistant's settings from disk to use: load reads ai.json into a Config, apply merges
 * a set of options into it and validates the result, and save writes it back. The API key takes a
 * separate path, going to the credential store while config_json writes an empty api_key field.
 * The order of steps in apply matters, because a change of provider or endpoint must drop the old
 * key before a new one is read. The remaining helpers look up providers, split argument strings
 * and report which modes are ready.
 */
#include "ai/ai.h"
#include "ai/unicode.h"

#include "base/paths.h"
#include "base/text.h"
#include "json/json.h"
#include "platform/keystore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kluva::ai_cli {

// Looked up by id through provider(), which hands out pointers into this array. The base URL
// applies when the config has no endpoint of its own; "custom" has none, so apply demands an
// endpoint for it in api mode.
Provider const PROVIDERS[5] = {
    { "openai", "OpenAI / ChatGPT", "https://api.openai.com/v1" },
    { "anthropic", "Anthropic / Claude", "https://api.anthropic.com/v1" },
    { "google", "Google / Gemini", "https://generativelanguage.googleapis.com/v1beta" },
    { "xai", "xAI / Grok", "https://api.x.ai/v1" },
    { "custom", "Custom OpenAI-compatible", "" },
};

// Copied into cmd and args by apply. The braces are plain characters to split_args, so "run
// {model}" splits into "run" and "{model}".
Preset const PRESETS[4] = {
    { "codex", "codex", "exec -" },
    { "claude", "claude", "-p" },
    { "gemini", "gemini", "-p {prompt}" },
    { "ollama", "ollama", "run {model}" },
};

namespace {

constexpr char const* CONFIG_FILE = "ai.json";

// Returns a copy, so a caller that trims the value into a view must keep the optional alive while
// it uses that view.
std::optional<std::string> option(Options const& options, std::string const& name)
{
    auto it = options.find(name);
    if (it == options.end())
        return std::nullopt;
    return it->second;
}

}

// An empty or unknown id gives nullptr. The pointer refers to static data and must not be freed.
Provider const* provider(std::string_view id)
{
    for (auto const& row : PROVIDERS)
        if (row.id == id)
            return &row;
    return nullptr;
}

// An empty string passes, so callers test for emptiness themselves. The slash and colon admit IDs
// such as "org/model:tag"; spaces, quotes and non-ASCII bytes are refused.
bool model_ok(std::string_view model)
{
    for (char c : model) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// In api mode a chosen name wins. Otherwise provider "xai" with model "m1" gives "xAI / Grok ·
// m1", and an unknown provider shows as "API".
std::string label(Config const& config)
{
    if (config.mode == "api") {
        if (!config.name.empty())
            return config.name;
        Provider const* row = provider(config.provider);
        return std::string(row ? row->label : "API") + " \u00b7 " + config.model;
    }
    if (config.mode == "cli")
        return config.name.empty() ? config.cmd : config.name;
    return "Default Kluva";
}

Availability available(Config const& config) { return available(config, !config.api_key.empty()); }

// Tells what could run, whatever mode is selected. Taking has_key as a parameter lets a caller
// answer for a Config that was loaded without its key.
Availability available(Config const& config, bool has_key)
{
    return {
        .api_ready = provider(config.provider) && has_key && !config.model.empty(),
        .cli_ready = !config.cmd.empty(),
    };
}

// A key already in the config settles the answer, so the credential store is asked only when that
// field is empty.
bool key_stored(Config const& config) { return !config.api_key.empty() || keystore::has_api_key(); }

// Splits like a simple shell: spaces separate words, and single or double quotes group them, even
// in mid-word. For example, a"b c"d becomes the one word "ab cd". A backslash has no special
// meaning.
Result<std::vector<std::string>> split_args(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: "" sets this flag without adding text, so it
    // still yields an empty argument.
    bool started = false;
    char open_quote = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        std::string_view piece = text.substr(pos, d.length);
        pos += d.length;
        if (open_quote) {
            // Only the same kind of quote closes the group; the other kind is kept as text, as in
            // "it's".
            if (d.valid && d.c == static_cast<unsigned char>(open_quote))
                open_quote = 0;
            else
                word += piece;
        } else if (d.valid && (d.c == '"' || d.c == '\'')) {
            open_quote = static_cast<char>(d.c);
            started = true;
        } else if (is_space(d)) {
            if (started)
                words.push_back(std::move(word));
            // The word may have just been moved from, so clearing it gives it a known state before
            // it is reused.
            word.clear();
            started = false;
        } else {
            word += piece;
            started = true;
        }
    }
    if (open_quote)
        return fail("Unclosed quote in arguments");
    if (started)
        words.push_back(std::move(word));
    return words;
}

// The api_key field is written empty on purpose, so the secret does not reach ai.json. Field names
// must match those that load reads.
std::string config_json(Config const& config)
{
    return "{\"mode\":" + quote(config.mode) + ",\"name\":" + quote(config.name) + ",\"provider\":"
        + quote(config.provider) + ",\"model\":" + quote(config.model) + ",\"endpoint\":" + quote(config.endpoint)
        + ",\"api_key\":\"\",\"cmd\":" + quote(config.cmd) + ",\"args\":" + quote(config.args) + "}";
}

Result<Config> load(fs::path const& state, Key key)
{
    auto text = read_file(state / CONFIG_FILE);
    if (!text) {
        // A missing file means nothing has been saved yet and gives a default Config. Other read
        // errors are passed on, so unreadable settings are not mistaken for absent ones.
        if (text.error().os_error() == ENOENT)
            return Config {};
        return fail(text.error());
    }
    auto object = TRY(json::parse(*text));
    // An absent field reads as an empty string, so files that lack some of the fields still load.
    auto field = [&](char const* name) {
        auto it = object.find(name);
        return it == object.end() ? std::string() : it->second.text;
    };
    Config config;
    config.mode = field("mode");
    config.name = field("name");
    config.provider = field("provider");
    config.model = field("model");
    config.endpoint = field("endpoint");
    config.api_key = field("api_key");
    config.cmd = field("cmd");
    config.args = field("args");
    // A file written before keys moved to the credential store still carries
    // its key; it is used until the next save moves it into the store.
    if (config.api_key.empty() && key == Key::Read)
        config.api_key = keystore::read_api_key();
    if (config.mode.empty())
        config.mode = "default";
    return config;
}

// Writes a complete new file in a staging directory and then renames it over ai.json, so a failure
// on the way leaves the old settings file untouched.
Result<void> save(fs::path const& state, Config const& config)
{
    TRY(make_directories(state));
    auto stage = TRY(Stage::create(state));
    fs::path staged = stage / "ai";
    // Mode 0600 keeps the file private to the user, and O_EXCL makes the call fail if something
    // already has that name.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_errno();
    // The key goes to the store before anything else changes, so a store that
    // refuses it leaves the previous ai.json in place.
    auto stored = keystore::store_api_key(config.api_key);
    if (!stored) {
        ::close(fd);
        return stored;
    }
    auto written = write_all(fd, config_json(config));
    // Flushed before the rename, so that a crash is less likely to leave the new name pointing at
    // unwritten data.
    if (written && ::fsync(fd) != 0)
        written = fail_errno();
    // The descriptor is closed whether or not the write worked, but a close error is recorded only
    // when there is no earlier one to hide.
    if (::close(fd) != 0 && written)
        written = fail_errno();
    TRY(std::move(written));
    // The rename replaces the old file in one step, so a reader sees either the old settings or
    // the new ones, not a mixture.
    if (::rename(staged.c_str(), (state / CONFIG_FILE).c_str()) != 0)
        return fail_errno();
    return {};
}

// Changes config in place while it validates. After a failure it may be half updated, so the
// caller must discard it and not save it.
Result<void> apply(Config& config, Options const& options)
{
    if (option(options, "clear") == "true")
        config = Config {};

    // Presets come before the single fields, so a cmd, args or mode given in the same options
    // overrides the preset's. An existing name is kept.
    if (auto preset = option(options, "preset"); preset && !preset->empty()) {
        Preset const* row = nullptr;
        for (auto const& candidate : PRESETS)
            if (candidate.id == *preset)
                row = &candidate;
        if (!row)
            return fail("Unknown CLI preset");
        config.cmd = row->cmd;
        config.args = row->args;
        config.mode = "cli";
        if (config.name.empty())
            config.name = row->id;
    }

    std::string const old_endpoint = config.endpoint;
    auto const provider_option = option(options, "provider");
    // Compared before config.provider is overwritten further down. The old provider's endpoint is
    // cleared because it would send the new provider's requests to the wrong service.
    bool const provider_changing = provider_option && trim(*provider_option) != config.provider;
    if (provider_changing)
        config.endpoint.clear();

    struct Limited {
        char const* name;
        std::size_t limit;
        std::string Config::*field;
    };
    static constexpr Limited LIMITED[] = {
        { "name", 60, &Config::name },
        { "model", 120, &Config::model },
        { "endpoint", 300, &Config::endpoint },
        { "cmd", 300, &Config::cmd },
        { "args", 1000, &Config::args },
    };
    // Limits count bytes after trimming, so a name of 60 bytes holds 30 two-byte letters. Options
    // that are absent leave their field alone, while an empty value clears it.
    for (auto const& [name, limit, field] : LIMITED) {
        auto value = option(options, name);
        if (!value)
            continue;
        std::string_view trimmed = trim(*value);
        if (trimmed.size() > limit || any_char(trimmed, is_control))
            return fail(std::string("Invalid ") + name);
        config.*field = trimmed;
    }

    if (provider_option) {
        std::string_view id = trim(*provider_option);
        if (!id.empty() && !provider(id))
            return fail("Unknown provider");
        config.provider = id;
    }

    // The options may repeat the old endpoint along with the new provider. That counts as a
    // leftover, not a choice, and is cleared again.
    if (provider_changing && config.endpoint == old_endpoint)
        config.endpoint.clear();

    bool const clear_key = option(options, "clear_key") == "true";
    bool const endpoint_changed = config.endpoint != old_endpoint;
    bool dropped = false;
    // A key belongs to one provider at one address. Changing either drops it, so that it is not
    // sent to a different service.
    if (provider_changing || endpoint_changed || clear_key) {
        // Must be worked out before the key is cleared, since it records whether there was one to
        // lose.
        dropped = !config.api_key.empty() && (provider_changing || endpoint_changed);
        config.api_key.clear();
    }

    // A blank key means "keep what is there", and clear_key wins over a key given alongside it.
    if (auto key = option(options, "api_key"); key && !clear_key) {
        std::string_view trimmed = trim(*key);
        if (!trimmed.empty()) {
            // The key later becomes part of a quoted header line for the HTTP client, so spaces,
            // control characters, quotes and backslashes are refused here.
            bool bad = trimmed.size() > 512 || any_char(trimmed, is_space) || any_char(trimmed, is_control)
                || trimmed.find_first_of("\"\\") != std::string_view::npos;
            if (bad)
                return fail("Invalid API key format");
            config.api_key = trimmed;
        }
    }

    if (auto mode = option(options, "mode"))
        config.mode = trim(*mode);

    // Losing the key would make api mode fail the checks below. Switching from "openai" to "xai"
    // without a new key therefore falls back to "default", while supplying one in the same call
    // keeps "api".
    if ((clear_key || dropped) && config.mode == "api" && config.api_key.empty())
        config.mode = "default";

    // Checked in whatever mode is set, so a bad URL cannot be stored now and surface later when
    // api mode is switched on.
    if (!config.endpoint.empty()) {
        std::string_view endpoint = config.endpoint;
        bool ok = endpoint.size() <= 299 && (endpoint.starts_with("https://") || endpoint.starts_with("http://"))
            && !any_char(endpoint, is_space) && !any_char(endpoint, is_control)
            && endpoint.find_first_of("\"\\") == std::string_view::npos;
        if (!ok)
            return fail("Endpoint must be an http(s) URL without spaces");
    }

    if (!config.cmd.empty() && any_char(config.cmd, is_space))
        return fail("CLI command must be a single executable; put its arguments in args");

    if (config.mode == "api") {
        if (!provider(config.provider))
            return fail("Choose a provider for API key mode");
        if (config.api_key.empty())
            return fail("Enter your API key for API key mode");
        if (config.model.empty() || !model_ok(config.model))
            return fail("Enter a valid model ID");
        if (config.provider == "custom" && config.endpoint.empty())
            return fail("A custom provider needs an endpoint URL");
    } else if (config.mode == "cli") {
        if (config.cmd.empty())
            return fail("Enter the CLI command to run");
        // Run only for its error: an unclosed quote is reported now, while the settings are being
        // changed, and the words are thrown away.
        TRY(split_args(config.args));
    } else if (config.mode != "default") {
        return fail("Mode must be default, api or cli");
    }
    return {};
}

}
