/*
 * Checks where an AI key is kept and which ways it may travel, from first storing to clearing. The
 * work runs in child processes, either the small probe program or the real command line, because
 * each is handed the environment of a keyring session or of a home without a keyring. A test then
 * compares what the child printed with what session.lookup() finds, and some tests also search the
 * files under the temporary home for a stray copy of the key. Within a test the steps build on
 * each other: each one starts from the settings file and keyring the previous one left.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include <gtest/gtest.h>

using namespace kluva;
namespace kt = kluva::testing;
using kluva::testing::Env;
using kluva::testing::FakeService;
using kluva::testing::KeyringSession;
using kluva::testing::run_cli;
using kluva::testing::TempDir;

namespace {

// A status of -1 means the probe gave no outcome at all, which keeps it apart from the probe's own
// codes: 0 for done, 1 for a store error, 2 for wrong usage.
struct ProbeRun {
    int status;
    std::string out;
};

// Runs the probe once with a single command word. Only "store" reads the input; "read" prints the
// key between brackets, so a missing key shows up as "[]" and not as a blank line.
ProbeRun probe(Env const& env, std::string const& command, std::string const& input = "")
{
    process::Options options;
    options.env = env;
    // In a build with AddressSanitizer, a leak report at exit turns the status nonzero, which
    // would look like a failed store command.
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    options.input = process::Input::Buffer;
    options.stdin_data = input;
    auto outcome = process::run(KLUVA_KEYSTORE_PROBE, { command }, options);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and so do not compile
    // in a function that returns one. The fallback on the next line lets the caller's checks go on
    // and fail too.
    EXPECT_TRUE(outcome.has_value());
    return outcome ? ProbeRun { outcome->status, outcome->out } : ProbeRun { -1, "" };
}

// The path is spelled out here, so a change of the settings folder in the program makes these
// tests fail instead of going unnoticed.
fs::path state_of(fs::path const& home) { return home / "Library/Application Support/Kluva"; }

}

TEST(AiKeystore, StoreReplaceReadDeleteInARealKeyring)
{
    KeyringSession session;
    ASSERT_TRUE(session.ok()) << "gnome-keyring did not start";
    auto env = session.env();

    EXPECT_EQ(probe(env, "read").out, "[]\n");
    // Deleting when nothing is stored counts as success, so a caller need not look first.
    EXPECT_EQ(probe(env, "delete").out, "ok\n");
    EXPECT_EQ(probe(env, "store", "sk-first-1").out, "ok\n");
    EXPECT_EQ(session.lookup(), "sk-first-1");
    EXPECT_EQ(probe(env, "read").out, "[sk-first-1]\n");
    EXPECT_EQ(probe(env, "store", "sk-second-2").out, "ok\n");
    EXPECT_EQ(probe(env, "read").out, "[sk-second-2]\n");
    EXPECT_EQ(session.lookup(), "sk-second-2");
    // An empty key deletes the item.
    EXPECT_EQ(probe(env, "store", "").out, "ok\n");
    EXPECT_EQ(session.lookup(), std::nullopt);
    // The empty store above has already emptied the keyring, so a key must go in again for the
    // delete that follows to have something to remove.
    EXPECT_EQ(probe(env, "store", "sk-third-3").out, "ok\n");
    EXPECT_EQ(probe(env, "delete").out, "ok\n");
    EXPECT_EQ(probe(env, "read").out, "[]\n");
    EXPECT_EQ(session.lookup(), std::nullopt);
}

// Without a keyring only storing a real key is an error. Reading gives an empty key, and deleting
// succeeds because there is nothing to remove.
TEST(AiKeystore, UnreachableStore)
{
    TempDir home;
    auto env = kt::no_keyring_env(home.path());
    auto stored = probe(env, "store", "sk-nowhere");
    EXPECT_EQ(stored.status, 1);
    // Only the start of the message is compared; the reason after the parenthesis is left open.
    EXPECT_TRUE(stored.out.starts_with("error: No secure credential store is available for the API key (")) << stored.out;
    EXPECT_EQ(stored.out.find("sk-nowhere"), std::string::npos);
    EXPECT_EQ(probe(env, "read").out, "[]\n");
    EXPECT_EQ(probe(env, "delete").out, "ok\n");
    // Succeeds where storing "sk-nowhere" failed, because an empty key is treated as a delete.
    EXPECT_EQ(probe(env, "store", "").out, "ok\n");

    // No session bus at all, and no display to start one from.
    Env no_bus { { "HOME", home.path().string() }, { "DBUS_SESSION_BUS_ADDRESS", std::nullopt }, { "DISPLAY", std::nullopt } };
    stored = probe(no_bus, "store", "sk-nowhere");
    EXPECT_EQ(stored.status, 1);
    EXPECT_TRUE(stored.out.starts_with("error: No secure credential store is available for the API key (")) << stored.out;
    // A failed store must not fall back to a plain file. The search comes last so that it covers
    // the failed attempts of both environments.
    EXPECT_EQ(kt::all_file_contents(home.path()).find("sk-nowhere"), std::string::npos);
}

// The whole life of a key through the command line: it goes in on standard
// input, lives only in the keyring, reaches the service only through the HTTP
// client's standard input, and never shows anywhere else.
TEST(AiKeystore, KeyNeverLeavesTheStoreExceptToTheService)
{
    KeyringSession session;
    ASSERT_TRUE(session.ok());
    std::string const key = "sk-live-secret-9d8c7b6a";
    FakeService service(R"({"choices":[{"message":{"content":"Tempo looks right."}}]})", key);
    auto env = session.env();
    std::string everything_printed;
    // Runs made through this helper add both output streams to everything_printed, so one search
    // later on covers them together. A direct call to run_cli would escape that search.
    auto cli = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        auto run = run_cli(args, env, input);
        everything_printed += run.out + run.err;
        return run;
    };

    // The key arrives with two leading spaces and a Windows line ending; the lookup below expects
    // the bare key, so the surrounding white space has to be trimmed before storing.
    auto run = cli({ "ai", "configure", "--mode", "api", "--provider", "custom", "--endpoint", service.url() + "/v1",
                     "--model", "local-model", "--api-key-stdin" },
                   "  " + key + "\r\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Saved. Active: Custom OpenAI-compatible \u00b7 local-model (api)\n");
    EXPECT_EQ(session.lookup(), key);
    fs::path const config_file = state_of(session.home()) / "ai.json";
    // The api_key field stays in the settings file but is empty, which shows that the key went to
    // the keyring alone.
    EXPECT_NE(kt::slurp(config_file).find("\"api_key\":\"\""), std::string::npos);

    run = cli({ "ai", "status" });
    EXPECT_NE(run.out.find("API key mode  ready \u00b7 Custom OpenAI-compatible\n"), std::string::npos) << run.out;

    run = cli({ "ai", "ask", "is the tempo right?", "--bpm", "120" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Tempo looks right.\n");
    auto received = service.received();
    // ASSERT, because the checks below index the first request and would read past the end of an
    // empty list.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(std::find(received[0].headers.begin(), received[0].headers.end(), "Authorization: Bearer " + key),
              received[0].headers.end());
    // Command line arguments can show up in a process listing, so the key must not be among those
    // of the HTTP client.
    EXPECT_FALSE(received[0].secret_in_arguments);

    // Changing only the mode keeps the key in the store.
    run = cli({ "ai", "configure", "--mode", "default" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(session.lookup(), key);

    EXPECT_EQ(everything_printed.find(key), std::string::npos) << everything_printed;
    // Searches the files under Library as a whole, so a copy left beside ai.json would be caught
    // too.
    EXPECT_EQ(kt::all_file_contents(session.home() / "Library").find(key), std::string::npos);

    // A settings file that cannot be removed fails the clear and leaves the
    // key where it was.
    fs::path const moved = config_file.string() + ".moved";
    // Puts a folder with something in it where the settings file was. Removing it as a file fails,
    // and so would a remove that accepts empty folders.
    fs::rename(config_file, moved);
    fs::create_directories(config_file / "inside");
    run = cli({ "ai", "clear" });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kluva: Is a directory (os error 21)\n");
    // Holds only if the key outlives a failed file removal. Were the key dropped first, the user
    // would be left with settings but no key.
    EXPECT_EQ(session.lookup(), key);
    fs::remove_all(config_file);
    fs::rename(moved, config_file);

    run = cli({ "ai", "clear" });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(session.lookup(), std::nullopt);
    EXPECT_FALSE(fs::exists(config_file));
}

// Starts from a settings file that still holds its key in plain text. Changing just the name is
// enough to move the key: it must turn up in the keyring and be gone from the file.
TEST(AiKeystore, LegacyFileKeyMovesIntoTheStore)
{
    KeyringSession session;
    ASSERT_TRUE(session.ok());
    fs::path const config_file = state_of(session.home()) / "ai.json";
    kt::write_file(config_file, "{\"mode\":\"api\",\"name\":\"\",\"provider\":\"openai\",\"model\":\"gpt-4o\","
                                     "\"endpoint\":\"\",\"api_key\":\"sk-old-file-key\",\"cmd\":\"\",\"args\":\"\"}");
    auto run = run_cli({ "ai", "configure", "--name", "Work" }, session.env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Saved. Active: Work (api)\n");
    EXPECT_EQ(session.lookup(), "sk-old-file-key");
    EXPECT_EQ(kt::slurp(config_file).find("sk-old-file-key"), std::string::npos);
}

// The environment key is accepted when no provider or endpoint is stored yet, or when the request
// keeps the stored ones. Otherwise it is ignored, as it would end up being sent to a different
// service.
TEST(AiKeystore, EnvironmentKeyRules)
{
    struct Case {
        char const* what;
        std::vector<std::string> before; // configure arguments run first, with a stdin key
        std::vector<std::string> args;
        int status;
        std::string output;
        std::optional<std::string> stored;
    };
    // In the first row the key is stored although the mode stays default, since no mode was asked
    // for. The two refused rows expect an empty keyring, so the ignored key must not be saved on
    // the way to the error. In the last row " openai " still matches the stored "openai", so the
    // provider is trimmed before it is compared.
    Case const cases[] = {
        { "no provider stored: the environment key is taken", {},
          { "--provider", "anthropic", "--model", "claude-haiku" }, 0, "Saved. Active: Default Kluva (default)\n", "sk-env" },
        { "another provider stored: the environment key is ignored",
          { "--provider", "openai", "--model", "gpt-4o" },
          { "--provider", "anthropic", "--model", "claude-haiku", "--mode", "api" }, 1,
          "kluva: Enter your API key for API key mode\n", std::nullopt },
        { "same provider, other endpoint: ignored",
          { "--provider", "openai", "--model", "gpt-4o" },
          { "--provider", "openai", "--endpoint", "https://proxy.example/v1", "--mode", "api" }, 1,
          "kluva: Enter your API key for API key mode\n", std::nullopt },
        { "no endpoint stored: a first custom endpoint takes the environment key", {},
          { "--mode", "api", "--provider", "custom", "--endpoint", "http://127.0.0.1:18901/v1/", "--model", "m" }, 0,
          "Saved. Active: Custom OpenAI-compatible \u00b7 m (api)\n", "sk-env" },
        { "same provider and endpoint: taken", { "--provider", "openai", "--model", "gpt-4o" },
          { "--provider", " openai ", "--mode", "api" }, 0, "Saved. Active: OpenAI / ChatGPT \u00b7 gpt-4o (api)\n", "sk-env" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new keyring and home for each row; a key or provider left by an earlier row would
        // change the result.
        KeyringSession session;
        ASSERT_TRUE(session.ok());
        if (!c.before.empty()) {
            std::vector<std::string> args { "ai", "configure" };
            args.insert(args.end(), c.before.begin(), c.before.end());
            ASSERT_EQ(run_cli(args, session.env()).status, 0);
        }
        // The variable is added only for the run under test. Set during the preparing run, it
        // could already be stored there, and the refused rows would no longer find an empty
        // keyring.
        auto env = session.env();
        env.emplace_back("KLUVA_AI_API_KEY", "sk-env");
        std::vector<std::string> args { "ai", "configure" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_cli(args, env);
        EXPECT_EQ(run.status, c.status);
        // Joining both streams checks them at once: a success that also wrote to standard error
        // would not match.
        EXPECT_EQ(run.out + run.err, c.output);
        EXPECT_EQ(session.lookup(), c.stored);
    }

    // An empty line on standard input leaves the stored key as it was.
    KeyringSession session;
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(run_cli({ "ai", "configure", "--provider", "xai", "--model", "grok", "--mode", "api", "--api-key-stdin" },
                      session.env(), "sk-kept\n")
                  .status,
              0);
    // The flag asks for a key, but the input ends at once. Unlike an empty store in the probe,
    // which deletes, this keeps "sk-kept" while the new name is still saved.
    auto run = run_cli({ "ai", "configure", "--api-key-stdin", "--name", "X" }, session.env(), "");
    EXPECT_EQ(run.out, "Saved. Active: X (api)\n");
    EXPECT_EQ(session.lookup(), "sk-kept");
}
