/*
 * Pins down how the assistant's settings are loaded, edited, labelled and saved. Tables of option
 * lists go through apply(), and each row compares either the whole Config or the exact error text,
 * so a reworded message must be changed here too. The disk tests work on an ai.json in a TempDir
 * of their own and follow it through save() and load(), including the rule that an API key is not
 * written in clear. api_config() is the filled-in starting point that several tests modify.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include <gtest/gtest.h>

#include "json/json.h"

#include <functional>
#include <sys/stat.h>

using namespace kluva;
namespace kt = kluva::testing;
using namespace kluva::ai_cli;
using kluva::testing::TempDir;

namespace {

// Fills the endpoint and the key as well, so a test can tell a dropped field from one that was
// empty from the start.
Config api_config()
{
    Config config;
    config.mode = "api";
    config.provider = "openai";
    config.model = "gpt-4o-mini";
    config.endpoint = "https://proxy.example/v1";
    config.api_key = "sk-stored";
    return config;
}

}

TEST(AiConfig, MissingFileIsTheDefaultHelper)
{
    TempDir dir;
    // The folder is fresh, and load() treats an absent ai.json as success with default settings. A
    // file that exists but cannot be parsed is an error instead.
    auto config = load(dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, Config {});
    EXPECT_EQ(config->mode, "default");
    EXPECT_EQ(label(*config), "Default Kluva");
}

TEST(AiConfig, ApplyCases)
{
    // A null error means apply() must succeed; expect then turns a copy of before into the wanted
    // result. In rows with an error, expect is a filler that is not called.
    struct Case {
        char const* what;
        Config before;
        Options options;
        std::function<void(Config&)> expect; // applied to `before` to get the expected result
        char const* error;
    };
    auto unchanged = [](Config&) {};
    Config with_name;
    with_name.name = "mine";
    // Has no key to lose. When a provider or endpoint change drops a stored key, api mode falls
    // back to default, but asking for api mode from here is refused.
    Config openai_no_key = api_config();
    openai_no_key.api_key.clear();
    openai_no_key.mode = "default";
    // 8 bytes of scheme plus 292 make 300. Two limits meet here: 301 bytes gives "Invalid
    // endpoint", 300 gives the URL message, and 299 (8 + 291) is accepted.
    std::string const endpoint300 = "https://" + std::string(292, 'a');
    std::string const endpoint299 = "https://" + std::string(291, 'a');

    // A preset fills mode, cmd and args, and gives its own name if neither the options nor the
    // stored settings have one. The key belongs to a provider and endpoint, so changing either
    // removes it, while " openai " trims to the same provider and keeps it. An endpoint sent along
    // with a new provider is dropped too when it equals the stored one: anthropic with the old
    // proxy address ends up with an empty endpoint. clear runs first, so a name sent with it
    // survives.
    Case const cases[] = {
        { "preset alone", {}, { { "preset", "codex" } },
          [](Config& c) { c.mode = "cli", c.cmd = "codex", c.args = "exec -", c.name = "codex"; }, nullptr },
        { "preset keeps a given name", {}, { { "preset", "codex" }, { "name", "My codex" } },
          [](Config& c) { c.mode = "cli", c.cmd = "codex", c.args = "exec -", c.name = "My codex"; }, nullptr },
        { "preset keeps a stored name", with_name, { { "preset", "ollama" }, { "model", "llama3" } },
          [](Config& c) { c.mode = "cli", c.cmd = "ollama", c.args = "run {model}", c.model = "llama3"; }, nullptr },
        { "unknown preset", {}, { { "preset", "Codex" } }, unchanged, "Unknown CLI preset" },
        { "provider change drops endpoint and key, api falls back", api_config(),
          { { "provider", "anthropic" }, { "endpoint", "https://proxy.example/v1" } },
          [](Config& c) { c.provider = "anthropic", c.endpoint = "", c.api_key = "", c.mode = "default"; }, nullptr },
        { "provider change without a stored key", openai_no_key,
          { { "provider", "anthropic" }, { "mode", "api" } }, unchanged, "Enter your API key for API key mode" },
        { "same provider re-sent keeps everything", api_config(), { { "provider", " openai " } }, unchanged, nullptr },
        { "endpoint change drops the key", api_config(), { { "endpoint", "https://other.example/v1" }, { "mode", "api" } },
          [](Config& c) { c.endpoint = "https://other.example/v1", c.api_key = "", c.mode = "default"; }, nullptr },
        { "clear_key beats a given key", api_config(), { { "clear_key", "true" }, { "api_key", "sk-new" } },
          [](Config& c) { c.api_key = "", c.mode = "default"; }, nullptr },
        { "clear_key must be exactly true", api_config(), { { "clear_key", "TRUE" } }, unchanged, nullptr },
        { "key is trimmed", api_config(), { { "api_key", "  sk-new\n" } }, [](Config& c) { c.api_key = "sk-new"; }, nullptr },
        { "blank key is ignored", api_config(), { { "api_key", " \n" } }, unchanged, nullptr },
        { "key with a space", api_config(), { { "api_key", "sk new" } }, unchanged, "Invalid API key format" },
        { "key with a quote", api_config(), { { "api_key", "sk\"x" } }, unchanged, "Invalid API key format" },
        { "key with a backslash", api_config(), { { "api_key", "sk\\x" } }, unchanged, "Invalid API key format" },
        { "key with a no-break space", api_config(), { { "api_key", "sk\u00a0x" } }, unchanged, "Invalid API key format" },
        { "key of 513 bytes", api_config(), { { "api_key", std::string(513, 'k') } }, unchanged, "Invalid API key format" },
        { "endpoint of 300 bytes", {}, { { "endpoint", endpoint300 } }, unchanged,
          "Endpoint must be an http(s) URL without spaces" },
        { "endpoint of 301 bytes", {}, { { "endpoint", endpoint300 + "a" } }, unchanged, "Invalid endpoint" },
        { "endpoint of 299 bytes", {}, { { "endpoint", endpoint299 } }, [&](Config& c) { c.endpoint = endpoint299; }, nullptr },
        { "bare http scheme", {}, { { "endpoint", "http://" } }, [](Config& c) { c.endpoint = "http://"; }, nullptr },
        { "ftp endpoint", {}, { { "endpoint", "ftp://x" } }, unchanged, "Endpoint must be an http(s) URL without spaces" },
        { "endpoint with a space", {}, { { "endpoint", "http://a b" } }, unchanged,
          "Endpoint must be an http(s) URL without spaces" },
        { "name with a control character", {}, { { "name", "a\x01" } }, unchanged, "Invalid name" },
        { "name with a C1 control", {}, { { "name", "a\u0085b" } }, unchanged, "Invalid name" },
        { "name of 61 bytes", {}, { { "name", std::string(61, 'n') } }, unchanged, "Invalid name" },
        { "model of 121 bytes", {}, { { "model", std::string(121, 'm') } }, unchanged, "Invalid model" },
        { "args of 1001 bytes", {}, { { "args", std::string(1001, 'a') } }, unchanged, "Invalid args" },
        { "unknown provider", {}, { { "provider", "OpenAI" } }, unchanged, "Unknown provider" },
        { "empty provider clears it", api_config(), { { "provider", "" }, { "mode", "cli" }, { "cmd", "x" } },
          [](Config& c) { c.provider = "", c.endpoint = "", c.api_key = "", c.mode = "cli", c.cmd = "x"; }, nullptr },
        { "command with a space", {}, { { "cmd", "codex exec" } }, unchanged,
          "CLI command must be a single executable; put its arguments in args" },
        { "api without provider", {}, { { "mode", "api" } }, unchanged, "Choose a provider for API key mode" },
        { "api without key", {}, { { "mode", "api" }, { "provider", "xai" } }, unchanged, "Enter your API key for API key mode" },
        { "api with a bad model", {}, { { "mode", "api" }, { "provider", "xai" }, { "api_key", "k" }, { "model", "a b" } },
          unchanged, "Enter a valid model ID" },
        { "custom without endpoint", {}, { { "mode", "api" }, { "provider", "custom" }, { "api_key", "k" }, { "model", "m" } },
          unchanged, "A custom provider needs an endpoint URL" },
        { "cli without command", {}, { { "mode", "cli" } }, unchanged, "Enter the CLI command to run" },
        { "cli with an unclosed quote", {}, { { "mode", "cli" }, { "cmd", "x" }, { "args", "-p \"oops" } }, unchanged,
          "Unclosed quote in arguments" },
        { "unknown mode", {}, { { "mode", "API" } }, unchanged, "Mode must be default, api or cli" },
        { "clear resets before the rest", api_config(), { { "clear", "true" }, { "name", "fresh" } },
          [](Config& c) { c = Config {}, c.name = "fresh"; }, nullptr },
        { "unknown option names are ignored", {}, { { "colour", "blue" } }, unchanged, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // apply() edits its argument in place, so it gets a copy and before stays intact for
        // building the expected value.
        Config config = c.before;
        auto result = apply(config, c.options);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().text();
        Config expected = c.before;
        c.expect(expected);
        EXPECT_EQ(config, expected);
    }
}

TEST(AiConfig, ModelOk)
{
    // Besides letters and digits, the characters . / : _ and - pass. Empty text passes as well, so
    // model_ok() alone does not prove that a model was given.
    EXPECT_TRUE(model_ok("gpt-4o.mini/x:y_z-09AZ"));
    EXPECT_TRUE(model_ok(""));
    for (std::string_view bad : { "a b", "a\tb", "mod\u00e8le", "a+b", "a@b" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(model_ok(bad));
    }
}

TEST(AiConfig, SplitArgs)
{
    struct Case {
        std::string_view text;
        std::vector<std::string> words;
    };
    // Quotes group text without ending a word, so a"b c"d is the single word ab cd, and '' yields
    // one empty word where empty text yields none. A double quote inside single quotes is literal,
    // and a backslash escapes nothing. The ideographic space U+3000 separates words too.
    Case const cases[] = {
        { "exec -", { "exec", "-" } },
        { "a\"b c\"d", { "ab cd" } },
        { "''", { "" } },
        { "-p \"{prompt}\" --fast", { "-p", "{prompt}", "--fast" } },
        { "  a\u3000b\t", { "a", "b" } },
        { "'say \"hi\"' x\\y", { "say \"hi\"", "x\\y" } },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto words = split_args(c.text);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, c.words);
    }
    // A quote is closed by its own kind: in "x' the single quote is ordinary text, so the double
    // quote is still open at the end.
    for (std::string_view bad : { "\"", "a 'b", "\"x'" }) {
        SCOPED_TRACE(bad);
        auto words = split_args(bad);
        ASSERT_FALSE(words.has_value());
        EXPECT_EQ(words.error().text(), "Unclosed quote in arguments");
    }
}

TEST(AiConfig, Labels)
{
    Config config = api_config();
    EXPECT_EQ(label(config), "OpenAI / ChatGPT \u00b7 gpt-4o-mini");
    // An unknown provider gives the generic API prefix, so settings from a hand-edited file still
    // get a label.
    config.provider = "nobody";
    EXPECT_EQ(label(config), "API \u00b7 gpt-4o-mini");
    config.name = "Work";
    EXPECT_EQ(label(config), "Work");
    // The reset also removes the name, which would otherwise hide the command label tested next.
    config = {};
    config.mode = "cli";
    config.cmd = "/opt/tools/codex";
    EXPECT_EQ(label(config), "/opt/tools/codex");
    config.mode = "bogus";
    EXPECT_EQ(label(config), "Default Kluva");
}

TEST(AiConfig, SaveWritesEveryKeyWithTheKeyLeftOut)
{
    TempDir dir;
    fs::path state = dir / "deep" / "state";
    Config config;
    config.mode = "cli";
    config.name = "N \"q\"";
    config.cmd = "codex";
    config.args = "exec -";
    ASSERT_TRUE(save(state, config).has_value());
    // The exact text fixes the key order and shows that empty values are written as empty strings,
    // not omitted.
    EXPECT_EQ(kt::slurp(state / "ai.json"),
              "{\"mode\":\"cli\",\"name\":\"N \\\"q\\\"\",\"provider\":\"\",\"model\":\"\",\"endpoint\":\"\","
              "\"api_key\":\"\",\"cmd\":\"codex\",\"args\":\"exec -\"}");
    struct stat st {};
    ASSERT_EQ(::stat((state / "ai.json").c_str(), &st), 0);
    // The mask keeps the permission bits of st_mode: the owner may read and write, and group and
    // others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file itself is left: no staging folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
    auto again = load(state);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, config);
}

TEST(AiConfig, KeyWithoutAStoreIsNeverWritten)
{
    TempDir dir;
    Config config;
    config.mode = "default";
    // A keyless file is saved first, so the refused save below has earlier contents that it must
    // leave intact.
    ASSERT_TRUE(save(dir.path(), config).has_value());
    std::string const before = kt::slurp(dir / "ai.json");

    Config keyed = api_config();
    keyed.api_key = "sk-never-in-clear-123";
    auto saved = save(dir.path(), keyed);
    ASSERT_FALSE(saved.has_value());
    // The reason inside the parentheses is left open, but the next check makes sure it does not
    // quote the key.
    EXPECT_TRUE(saved.error().text().starts_with("No secure credential store is available for the API key ("))
        << saved.error().text();
    EXPECT_EQ(saved.error().text().find("sk-never"), std::string::npos);
    EXPECT_EQ(kt::slurp(dir / "ai.json"), before);
    EXPECT_EQ(kt::all_file_contents(dir.path()).find("sk-never"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AiConfig, LoadTakesFilesAsTheyAre)
{
    TempDir dir;
    // A file from before keys moved to the credential store keeps working.
    kt::write_file(dir / "ai.json",
                        "{\"mode\":\"api\",\"provider\":\"openai\",\"model\":\" m \",\"api_key\":\"sk-legacy\",\"extra\":\"x\"}");
    // Values are taken verbatim, so " m " keeps its spaces, and the unknown key extra does not
    // make loading fail.
    auto config = load(dir.path());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->api_key, "sk-legacy");
    EXPECT_EQ(config->model, " m ");
    EXPECT_TRUE(available(*config).api_ready);
    EXPECT_FALSE(available(*config).cli_ready);

    // An empty mode reads as default. cli_ready turns true because of cmd, so readiness does not
    // depend on the selected mode.
    kt::write_file(dir / "ai.json", "{\"mode\":\"\",\"cmd\":\"x\"}");
    config = load(dir.path());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->mode, "default");
    EXPECT_EQ(config->api_key, "");
    EXPECT_TRUE(available(*config).cli_ready);

    // Truncated JSON must surface the parser's own message. Falling back to defaults would hide
    // the damage, and a later save could replace the user's settings.
    kt::write_file(dir / "ai.json", "{\"mode\":");
    config = load(dir.path());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), json::INCOMPLETE);
}
