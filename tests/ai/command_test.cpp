/*
 * Checks the `ai` commands and the JSON functions behind them, down to the exact text they give.
 * The first tests run the program as a child process with a throwaway home and no reachable
 * keyring, then compare exit status, output and the saved ai.json. The later ones call the
 * document functions in this process, so they change its environment for the length of the test.
 * Several tests build on their own earlier steps, so the order of the calls within them matters.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include "base/text.h"

#include <gtest/gtest.h>

using namespace kluva;
namespace kt = kluva::testing;
using namespace kluva::ai_cli;
using kluva::testing::no_keyring_env;
using kluva::testing::run_cli;
using kluva::testing::TempDir;
using kluva::testing::write_script;

namespace {

// Must match the folder the program derives from HOME; otherwise the checks that ai.json doesn't
// exist would pass without testing anything.
fs::path state_of(fs::path const& home) { return home / "Library/Application Support/Kluva"; }

}

TEST(AiCommand, ArgumentErrors)
{
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The table covers the subcommand, its options and their values. "Status" shows that
    // subcommands are case-sensitive, three spaces that a blank prompt counts as empty, and
    // "--api-key" that a key can't be given as an argument, where other processes could read it.
    Case const cases[] = {
        { { "ai" }, "Usage: kluva ai configure|status|clear|ask" },
        { { "ai", "Status" }, "Usage: kluva ai configure|status|clear|ask" },
        { { "ai", "ask" }, "Usage: kluva ai ask \"PROMPT\"" },
        { { "ai", "ask", "tempo?", "--bpm" }, "Missing value for option" },
        { { "ai", "ask", "tempo?", "--lang", "fr" }, "Unknown option; see `kluva help`" },
        { { "ai", "ask", "   " }, "Write a prompt of up to 8000 characters" },
        { { "ai", "configure", "--model" }, "Missing value for option" },
        { { "ai", "configure", "--api-key", "sk-x" }, "Unknown option; see `kluva help`" },
        { { "ai", "configure", "--preset", "copilot" }, "Unknown CLI preset" },
        { { "ai", "configure", "--mode", "cli", "--cmd", "x", "--args", "'open" }, "Unclosed quote in arguments" },
    };
    for (auto const& c : cases) {
        // The last argument is usually the offending one, so it names the failing case in the test
        // output.
        SCOPED_TRACE(c.args.back());
        auto run = run_cli(c.args, no_keyring_env(home.path()));
        EXPECT_EQ(run.status, 1);
        // Errors belong on standard error alone, as one prefixed line, so scripts reading the
        // output never mistake them for an answer.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kluva: " + c.error + "\n");
    }
    // Checked after the whole table: none of the refused configure calls may leave a settings file
    // behind.
    EXPECT_FALSE(fs::exists(state_of(home.path()) / "ai.json"));
    auto run = run_cli({ "ai", "status" }, { { "HOME", std::nullopt } });
    EXPECT_EQ(run.err, "kluva: HOME is unset\n");
}

TEST(AiCommand, AskUsesTheContextOptions)
{
    TempDir home;
    // `--bpm` is given twice and the later value wins, so the answer says 128 and not 100. Nothing
    // is configured in this home, so the built-in helper replies and no network or tool is needed.
    auto run = run_cli({ "ai", "ask", "what tempo", "--file", "x.wav", "--bpm", "100", "--key", "C", "--bpm", "128" },
                       no_keyring_env(home.path()));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Detected tempo (x.wav \u00b7 128 BPM \u00b7 C): 128 BPM. In GarageBand set Project \u2192 Tempo to "
                       "128 so loops and Smart Instruments lock to the grid.\n");
}

TEST(AiCommand, PresetStatusAndClear)
{
    TempDir home;
    auto env = no_keyring_env(home.path());
    // Clearing before anything was saved must succeed too, with the same message.
    auto run = run_cli({ "ai", "clear" }, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "AI connection cleared; Default Kluva helper is active\n");

    run = run_cli({ "ai", "status" }, env);
    // The same closing line is expected from several status calls below, so it is built once from
    // this test's home.
    std::string const config_line = "Config  " + (state_of(home.path()) / "ai.json").string() + " (mode 0600, key never shown)\n";
    EXPECT_EQ(run.out, "Active  Default Kluva (default)\nAPI key mode  not set \u00b7 no provider\nCLI mode  not set\n" + config_line);

    // A preset fills in the command and its arguments and also makes CLI mode active, as the next
    // status shows.
    run = run_cli({ "ai", "configure", "--preset", "gemini" }, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Saved. Active: gemini (cli)\n");
    // The surplus word is ignored and not reported as an error; `clear` is treated the same way
    // further down.
    run = run_cli({ "ai", "status", "extra" }, env);
    EXPECT_EQ(run.out, "Active  gemini (cli)\nAPI key mode  not set \u00b7 no provider\nCLI mode  ready \u00b7 gemini -p {prompt}\n"
                           + config_line);

    // Without `--mode` the provider and model are saved but the active mode stays on the CLI tool.
    // The status afterwards shows the provider with its key still not set.
    run = run_cli({ "ai", "configure", "--provider", "google", "--model", "gemini-2.0-flash" }, env);
    EXPECT_EQ(run.out, "Saved. Active: gemini (cli)\n");
    run = run_cli({ "ai", "status" }, env);
    EXPECT_NE(run.out.find("\nAPI key mode  not set \u00b7 Google / Gemini\n"), std::string::npos) << run.out;

    run = run_cli({ "ai", "clear", "ignored" }, env);
    EXPECT_EQ(run.status, 0);
    // Clearing removes the file itself and doesn't leave an empty one.
    EXPECT_FALSE(fs::exists(state_of(home.path()) / "ai.json"));
}

// With no credential store the whole change must be refused: no settings file, and the key neither
// echoed in the error nor left in a file under the home folder.
TEST(AiCommand, KeyNeedsAReachableStore)
{
    TempDir home;
    auto env = no_keyring_env(home.path());
    std::string const key = "sk-unstorable-7777";
    auto run = run_cli({ "ai", "configure", "--mode", "api", "--provider", "openai", "--model", "gpt-4o", "--api-key-stdin" },
                       env, key + "\n");
    EXPECT_EQ(run.status, 1);
    // Only the start is compared, because the reason in the brackets depends on what the machine's
    // keyring library or tool reports.
    EXPECT_TRUE(run.err.starts_with("kluva: No secure credential store is available for the API key (")) << run.err;
    EXPECT_EQ(run.err.find(key), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(state_of(home.path()) / "ai.json"));
    // Searches the contents of all regular files below the home, so a temporary or partly written
    // file holding the key would be caught as well.
    EXPECT_EQ(kt::all_file_contents(home.path()).find(key), std::string::npos);

    // The same through the environment variable.
    auto with_env = env;
    // Added to a copy, so the key reaches this run through the environment and not through
    // standard input.
    with_env.emplace_back("KLUVA_AI_API_KEY", key);
    run = run_cli({ "ai", "configure", "--mode", "api", "--provider", "openai", "--model", "gpt-4o" }, with_env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find(key), std::string::npos);
    EXPECT_FALSE(fs::exists(state_of(home.path()) / "ai.json"));
}

TEST(AiCommand, StatusDocument)
{
    TempDir home;
    fs::path state = state_of(home.path());
    // `status_json` runs in this process, so HOME and PATH are changed here and restored at the
    // end of the test. The PATH includes the usual folder of `sh`, which the second document
    // expects to be found.
    kt::ScopedEnv env({ { "HOME", home.path().string() }, { "PATH", "/usr/bin:/bin" } });
    auto doc = status_json(state);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    // The tail of the document, closing brace included. It is split off because it lists fixed
    // tables, while the part before it depends on the settings.
    std::string const tables =
        ",\"providers\":[{\"id\":\"openai\",\"label\":\"OpenAI / ChatGPT\",\"endpoint\":\"https://api.openai.com/v1\"},"
        "{\"id\":\"anthropic\",\"label\":\"Anthropic / Claude\",\"endpoint\":\"https://api.anthropic.com/v1\"},"
        "{\"id\":\"google\",\"label\":\"Google / Gemini\",\"endpoint\":\"https://generativelanguage.googleapis.com/v1beta\"},"
        "{\"id\":\"xai\",\"label\":\"xAI / Grok\",\"endpoint\":\"https://api.x.ai/v1\"},"
        "{\"id\":\"custom\",\"label\":\"Custom OpenAI-compatible\",\"endpoint\":\"\"}],"
        "\"presets\":[{\"id\":\"codex\",\"cmd\":\"codex\",\"args\":\"exec -\"},{\"id\":\"claude\",\"cmd\":\"claude\",\"args\":\"-p\"},"
        "{\"id\":\"gemini\",\"cmd\":\"gemini\",\"args\":\"-p {prompt}\"},{\"id\":\"ollama\",\"cmd\":\"ollama\",\"args\":\"run {model}\"}]}";
    // Compared as a whole string, so the order of the fields and the empty values for unset ones
    // are part of what is checked.
    EXPECT_EQ(*doc, "{\"mode\":\"default\",\"label\":\"Default Kluva\",\"default_available\":true,\"api_ready\":false,"
                    "\"cli_ready\":false,\"name\":\"\",\"provider\":\"\",\"model\":\"\",\"endpoint\":\"\","
                    "\"api_key_configured\":false,\"cmd\":\"\",\"args\":\"\",\"cli_found\":false"
                        + tables);

    // A legacy file key counts as configured but never shows.
    kt::write_file(state / "ai.json",
                        "{\"mode\":\"api\",\"provider\":\"xai\",\"model\":\"grok\",\"api_key\":\"sk-doc-secret\",\"cmd\":\"sh\"}");
    doc = status_json(state);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->find("sk-doc-secret"), std::string::npos);
    // The label joins the provider's label and the model because no name is set. `cli_ready` is
    // true even though the mode is "api": readiness is reported for both connections, whichever is
    // active. The comparison stops before the tables checked above.
    EXPECT_TRUE(doc->starts_with("{\"mode\":\"api\",\"label\":\"xAI / Grok \u00b7 grok\",\"default_available\":true,"
                                 "\"api_ready\":true,\"cli_ready\":true,\"name\":\"\",\"provider\":\"xai\",\"model\":\"grok\","
                                 "\"endpoint\":\"\",\"api_key_configured\":true,\"cmd\":\"sh\",\"args\":\"\",\"cli_found\":true,"))
        << *doc;
}

TEST(AiCommand, ConfigureAndChatDocuments)
{
    TempDir home;
    fs::path state = state_of(home.path());
    // PATH names the folder where the script below is written, so the tool can be configured by
    // its bare name.
    kt::ScopedEnv env({ { "HOME", home.path().string() }, { "PATH", (home / "bin").string() } });
    // Echoes what it was asked, so the system prompt the tool got is visible.
    write_script(home / "bin/echoer", "cat\n");

    // The unknown field is ignored, and asking to clear a key when none is stored is no error.
    auto doc = configure_json(state, R"({"mode":"cli","cmd":"echoer","name":"Echo","unknown":"x","clear_key":true})");
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_TRUE(doc->starts_with("{\"mode\":\"cli\",\"label\":\"Echo\",\"default_available\":true,\"api_ready\":false,"
                                 "\"cli_ready\":true,\"name\":\"Echo\",\"provider\":\"\",\"model\":\"\",\"endpoint\":\"\","
                                 "\"api_key_configured\":false,\"cmd\":\"echoer\",\"args\":\"\",\"cli_found\":true,"))
        << *doc;

    // The name has 201 characters, and 200 are expected to remain: 199 letters and one "é". The
    // cut counts characters, not bytes, as that "é" takes bytes 200 and 201 and must not be split.
    std::string const long_name = std::string(199, 'f') + "\u00e9\u00e9";
    // The prompt's outer spaces are trimmed, and the 11-character language tag comes out as its
    // first 8, "de-DE-ex".
    auto chat = chat_json(state, "{\"prompt\":\"  hi  \",\"file\":\"" + long_name + "\",\"bpm\":\"97\",\"lang\":\"de-DE-extra\"}");
    ASSERT_TRUE(chat.has_value()) << chat.error().text();
    // The tool repeats its input, so the reply must equal the system prompt, an empty line and the
    // user's text. `quote` applies the JSON escaping that the document needs.
    std::string const expected_prompt = system_prompt({ .file = std::string(199, 'f') + "\u00e9", .bpm = "97", .lang = "de-DE-ex" })
        + "\n\nUser: hi";
    EXPECT_EQ(*chat, "{\"reply\":" + quote(expected_prompt) + ",\"mode\":\"cli\",\"label\":\"Echo\"}");

    // A missing prompt and an empty one are refused with the same message, even when other context
    // is given.
    for (std::string body : { R"({"file":"a.wav"})", R"({"prompt":""})" }) {
        auto refused = chat_json(state, body);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "Write a prompt of up to 8000 characters");
    }
    // Selecting API mode needs a provider, and the saved settings have none. The calls after it
    // cover text that isn't JSON and JSON that isn't an object.
    auto bad = configure_json(state, R"({"mode":"api"})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "Choose a provider for API key mode");
    EXPECT_FALSE(configure_json(state, "not json").has_value());
    EXPECT_FALSE(chat_json(state, "[]").has_value());
    // Nothing was saved by the refused changes.
    EXPECT_NE(kt::slurp(state / "ai.json").find("\"cmd\":\"echoer\""), std::string::npos);
}
