// The AI assistant: the stored connection (`Config` in ai.json, the API key in
// the platform's credential store), asking a local AI command-line tool or an
// HTTP AI service, the offline built-in helper, and the `ai` command with the
// three JSON documents the web server answers for its AI routes.
//
// Every operation loads the configuration afresh from the state folder; nothing
// is cached between calls. The API key never leaves this module except on the
// standard input of the HTTP client.
#pragma once

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kluva::ai_cli {

namespace fs = std::filesystem;

// ---- Configuration store and presets ----

struct Config {
    std::string mode { "default" };
    std::string name;
    std::string provider;
    std::string model;
    std::string endpoint;
    std::string api_key;
    std::string cmd;
    std::string args;

    bool operator==(Config const&) const = default;
};

struct Provider {
    std::string_view id;
    std::string_view label;
    // https base URL without a trailing slash; empty for "custom".
    std::string_view base_url;
};

struct Preset {
    std::string_view id;
    std::string_view cmd;
    std::string_view args;
};

extern Provider const PROVIDERS[5];
extern Preset const PRESETS[4];

// Option name → text, the input of `apply`.
using Options = std::map<std::string, std::string>;

// Whether `load` reads the key out of the credential store. Reading may make a
// locked store ask the user for its password; what only reports on the
// configuration asks the store whether a key exists instead (`key_stored`).
enum class Key { Read, Skip };

// state/"ai.json"; a missing file gives the default configuration. The key comes
// from the file when a legacy file still holds one, otherwise from the store
// (with Key::Read).
Result<Config> load(fs::path const& state, Key key = Key::Read);
// Whether `config` has a key or the store holds one, without reading it.
bool key_stored(Config const& config);
// Stores the key (empty deletes it), then replaces ai.json (mode 0600, its
// "api_key" always empty) in one rename.
Result<void> save(fs::path const& state, Config const& config);
// Validates and applies a change in place. On error the caller must discard
// `config`.
Result<void> apply(Config& config, Options const& options);
std::string label(Config const& config);

struct Availability {
    bool api_ready { false };
    bool cli_ready { false };
};
Availability available(Config const& config);
// The same for a configuration loaded with Key::Skip: `has_key` in place of
// the key itself.
Availability available(Config const& config, bool has_key);

Provider const* provider(std::string_view id);
bool model_ok(std::string_view model);
// Splits like a minimal shell: quotes group, no escapes.
Result<std::vector<std::string>> split_args(std::string_view text);

// The ai.json text for `config`, with "api_key" written empty.
std::string config_json(Config const& config);

// ---- Local AI command-line tools ----

// The product's limit for one AI tool or HTTP client run.
inline constexpr std::chrono::milliseconds AI_DEADLINE { std::chrono::seconds(60) };
// Bytes kept of each output stream of a run.
inline constexpr std::size_t OUTPUT_CAP = 1 << 20;

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets, nullopt removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessResult {
    std::string out;
    bool success { false };
    std::string err;
};

// Runs a child with standard input from `input` (the null device when absent),
// both outputs captured up to OUTPUT_CAP each and converted with invalid UTF-8
// replaced. Past `deadline` the child is killed and reaped and the run fails
// with "The AI took longer than {seconds}s and was stopped".
Result<ProcessResult> run(Command const& command, std::optional<std::string> const& input,
                          std::chrono::milliseconds deadline = AI_DEADLINE);

std::string strip_ansi(std::string_view text);
// PATH's folders, the usual install folders, then ~/.local/bin,
// ~/.npm-global/bin and ~/.cargo/bin, joined with ":" (empty when a folder
// holds a ":").
std::string search_path();
std::optional<std::string> resolve(std::string_view cmd);
Result<std::string> cli_call(Config const& config, std::string_view system_prompt, std::string_view prompt);

// ---- HTTP AI services ----

// The program that performs HTTP requests: /usr/bin/curl, or $KLUVA_CURL so
// tests can record exactly what it is given.
std::string http_client();
Result<std::string> api_call(fs::path const& state, Config const& config, std::string_view system_prompt,
                             std::string_view prompt);

// The decoded value of the first string member named `key`, at any depth.
std::optional<std::string> find_string(std::string_view json, std::string_view key);
// Decodes the JSON string literal whose opening quote is at `position`;
// returns it with the position just past its closing quote.
std::optional<std::pair<std::string, std::size_t>> read_string(std::string_view text, std::size_t position);

// ---- Built-in helper and prompts ----

struct Context {
    std::string file {};
    std::string bpm {};
    std::string key {};
    std::string format {};
    std::string lang {};
};

struct Reply {
    std::string reply;
    std::string mode;
    std::string label;
};

Result<Reply> ask_with(fs::path const& state, std::string_view prompt, Context const& context);
std::string system_prompt(Context const& context);
std::optional<std::string_view> language_name(std::string_view code);
std::string_view local_reply(bool french, std::string_view english, std::string_view french_text);
// The built-in helper's answer to an already trimmed prompt, in the language
// of the interface (`context.lang`: fr, en, es, de or ja); without one, French
// for a French question and English otherwise.
std::string builtin_reply(std::string_view prompt, Context const& context);
// A detected key such as "F# minor" as musicians of the language write it:
// "Fa♯ mineur", "Fa♯ menor", "fis-Moll", "嬰ヘ短調"; English and texts
// that are not such a key are kept.
std::string key_name(std::string_view key, std::string_view lang);

// ---- The ai command and the server's documents ----

// The `ai` command; `args` are the words after "ai".
Result<void> cli(std::vector<std::string> const& args);
Result<std::string> status_json(fs::path const& state);
Result<std::string> configure_json(fs::path const& state, std::string_view body);
Result<std::string> chat_json(fs::path const& state, std::string_view body);

// ---- Text helpers shared by the parts above ----

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
// Full Unicode lower-case mapping; bytes that are not UTF-8 are kept.
std::string lowercase(std::string_view text);
// Number of characters (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

}
