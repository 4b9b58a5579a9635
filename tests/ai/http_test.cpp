/*
 * Follows the API route from ai.json through ask_with() to what the HTTP client is given, and back
 * to a reply or an error. The first two tests cover the small JSON readers for strings and keys.
 * After those, a FakeService on local HTTP or a shell script named by KLUVA_CURL takes the
 * provider's place, so the tests need no real account. Two checks recur: the key stays out of
 * arguments and messages, and the request's temporary folder is gone afterwards.
 */
#include "ai/ai.h"
#include "ai_fixtures.h"

#include "base/text.h"

#include <gtest/gtest.h>

using namespace kluva;
namespace kt = kluva::testing;
using namespace kluva::ai_cli;
using kluva::testing::FakeService;
using kluva::testing::ScopedEnv;
using kluva::testing::slurp;
using kluva::testing::TempDir;
using kluva::testing::write_script;

namespace {

// Distinctive enough to be searched for in arguments, where it must not turn up.
constexpr char const* SECRET = "sk-test-secret-4242";

// An ai.json that still carries its key, as files from before the credential
// store did; load() uses it without touching any store.
void write_keyed_config(fs::path const& state, std::string const& provider, std::string const& model,
                        std::string const& endpoint, std::string const& name = "")
{
    kt::write_file(state / "ai.json",
                        "{\"mode\":\"api\",\"name\":" + quote(name) + ",\"provider\":" + quote(provider) + ",\"model\":"
                            + quote(model) + ",\"endpoint\":" + quote(endpoint) + ",\"api_key\":" + quote(SECRET)
                            + ",\"cmd\":\"\",\"args\":\"\"}");
}

// Counts direct entries, hidden ones included, so a left-over staging folder is noticed. The
// folder must exist, or the iterator throws.
std::size_t entries(fs::path const& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}

TEST(AiHttp, ReadString)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> value;
        // Index just past the closing quote; not compared in rows without a value.
        std::size_t end;
    };
    Case const cases[] = {
        { R"("plain")", "plain", 7 },
        { R"("a\"b\\c\/d" tail)", "a\"b\\c/d", 12 },
        { R"("\b\f\n\r\t")", "\b\f\n\r\t", 12 },
        { R"("\u00e9\u20AC")", "\u00e9\u20ac", 14 },
        { R"("\ud83c\udfb5")", "\U0001F3B5", 14 },
        { R"("\q")", "q", 4 },
        { "\"raw\ttab\"", "raw\ttab", 9 },
        { R"("\ud83c")", std::nullopt, 0 },
        { R"("\udfb5")", std::nullopt, 0 },
        { R"("\ud83c\u0041")", std::nullopt, 0 },
        { R"("\u12")", std::nullopt, 0 },
        { R"("unterminated)", std::nullopt, 0 },
        { R"("ends in \)", std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_string(c.text, 0);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) {
            EXPECT_EQ(got->first, *c.value);
            EXPECT_EQ(got->second, c.end);
        }
    }
}

TEST(AiHttp, FindString)
{
    struct Case {
        std::string_view json, key;
        std::optional<std::string> value;
    };
    Case const cases[] = {
        { R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}]})", "content", "Hi" },
        { R"({"content" : 
 "spaced"})", "content", "spaced" },
        { R"({"content":null,"error":{"message":"Bad key","content":"x"}})", "content", "x" },
        { R"({"content":null,"error":{"message":"Bad key"}})", "message", "Bad key" },
        { R"({"content":null,"error":{"message":"Bad key"}})", "content", std::nullopt },
        { R"(["content","content"])", "content", std::nullopt },
        { R"({"a":"content","b":{"text":"inner"}})", "text", "inner" },
        { R"({"text":"first","text":"second"})", "text", "first" },
        { R"({"bad":"\ud800","text":"after"})", "text", std::nullopt },
        { R"({"text":"\ud800"})", "text", std::nullopt },
        { "no json at all", "text", std::nullopt },
        { R"({"text":)", "text", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(find_string(c.json, c.key), c.value);
    }
}

TEST(AiHttp, CustomServiceOverHttp)
{
    TempDir dir;
    FakeService service(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"  Hello there \n"}}]})", SECRET);
    // Trailing slashes must be dropped before the route is added: /v1// becomes
    // /v1/chat/completions.
    write_keyed_config(dir.path(), "custom", "models/m1", service.url() + "/v1//");
    Context context { .file = "a.wav", .bpm = "120", .key = "A minor", .format = "WAV", .lang = "en" };
    // The inner quotes, backslash and newline must survive JSON escaping, while the spaces and
    // newline added around the prompt below must be trimmed.
    std::string const prompt = "say \"hi\" \\ now\nplease";

    auto reply = ask_with(dir.path(), "  " + prompt + "\n", context);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->reply, "Hello there");
    EXPECT_EQ(reply->mode, "api");
    // The label keeps models/m1 as configured, while the request body carries m1 without the
    // prefix.
    EXPECT_EQ(reply->label, "Custom OpenAI-compatible \u00b7 models/m1");

    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    auto const& request = received[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), std::string("Authorization: Bearer ") + SECRET),
              request.headers.end());
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), "Content-Type: application/json"),
              request.headers.end());
    EXPECT_EQ(request.body, "{\"model\":\"m1\",\"messages\":[{\"role\":\"system\",\"content\":" + quote(system_prompt(context))
                                + "},{\"role\":\"user\",\"content\":" + quote(prompt) + "}]}");
    EXPECT_FALSE(request.secret_in_arguments);
    // The body file's staging folder is gone; only ai.json remains.
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AiHttp, ServiceReplyShapes)
{
    struct Case {
        char const* what;
        std::string reply;
        std::string expected; // answer, or error text
        bool ok;
    };
    // An error message follows the configured name with its own spaces kept, whereas an answer is
    // trimmed. A blank answer counts as none and, with no message to show, gives the generic text.
    // A key echoed by the service is replaced with ***.
    Case const cases[] = {
        { "error message", R"({"error":{"message":"Incorrect model \"x\"","type":"invalid_request_error"}})",
          "Work said: Incorrect model \"x\"", false },
        { "null answer then message", R"({"choices":[{"message":{"content":null}}],"error":{"message":" Busy "}})",
          "Work said:  Busy ", false },
        { "blank answer", R"({"choices":[{"message":{"content":"  \n"}}]})", "The AI returned an unexpected response", false },
        { "garbage", "<html>502 Bad Gateway</html>", "The AI returned an unexpected response", false },
        { "echoed key", std::string(R"({"error":{"message":"Key )") + SECRET + R"( is not valid"}})",
          "Work said: Key *** is not valid", false },
        { "answer wins over message", R"({"message":"m","content":"  the answer"})", "the answer", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeService service(c.reply);
        write_keyed_config(dir.path(), "custom", "m", service.url(), "Work");
        auto reply = ask_with(dir.path(), "q", {});
        if (c.ok) {
            ASSERT_TRUE(reply.has_value()) << reply.error().text();
            EXPECT_EQ(reply->reply, c.expected);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().text(), c.expected);
        }
        EXPECT_EQ(entries(dir.path()), 1u);
    }
}

TEST(AiHttp, UnreachableServices)
{
    TempDir dir;
    int closed_port;
    {
        // Leaving the block destroys the service, which frees its port, so the request below finds
        // no listener there.
        FakeService gone("");
        closed_port = gone.port();
    }
    write_keyed_config(dir.path(), "custom", "m", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
    auto reply = ask_with(dir.path(), "q", {});
    ASSERT_FALSE(reply.has_value());
    // Code 7 is curl's failure to connect. The wording after it can differ between curl versions,
    // so it is left open.
    EXPECT_TRUE(reply.error().text().starts_with("Could not reach the AI: curl: (7) ")) << reply.error().text();
    EXPECT_EQ(reply.error().text().find('\n'), std::string::npos);

    // Only "custom" may use plain http: the same address as an OpenAI endpoint
    // is refused by the client before anything is sent.
    FakeService service(R"({"content":"should not be reached"})");
    write_keyed_config(dir.path(), "openai", "gpt", service.url() + "/v1");
    reply = ask_with(dir.path(), "q", {});
    ASSERT_FALSE(reply.has_value());
    // Code 1 is curl's unsupported protocol error, the result of allowing https alone for an http
    // address.
    EXPECT_TRUE(reply.error().text().starts_with("Could not reach the AI: curl: (1) ")) << reply.error().text();
    EXPECT_TRUE(service.received().empty());
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AiHttp, HttpsProvidersGetTheExactRequest)
{
    TempDir dir;
    fs::path state = dir / "state";
    // The recordings go beside the state folder, not into it, so counting the entries in state
    // still reveals left-over files.
    fs::path record = dir / "record";
    fs::create_directories(record);
    // Records its arguments, its standard input and the body file it was
    // pointed at, then answers like the service would.
    write_script(dir / "curl",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (record / "args").string() + "'\n"
                     + "cat > '" + (record / "stdin").string() + "'\n"
                     + "for a in \"$@\"; do case \"$a\" in @*) cp \"${a#@}\" '" + (record / "body").string()
                     + "';; esac; done\n"
                     + "printf '%s' \"$FAKE_REPLY\"\n");
    ScopedEnv env({ { "KLUVA_CURL", (dir / "curl").string() } });

    std::string const system = system_prompt({});
    struct Case {
        std::string provider, model, endpoint;
        std::string url;
        std::vector<std::string> headers;
        std::string body;
        std::string reply;
    };
    std::string const chat_body = "{\"model\":\"grok-2\",\"messages\":[{\"role\":\"system\",\"content\":" + quote(system)
        + "},{\"role\":\"user\",\"content\":\"q\"}]}";
    std::string const gemini_body = "{\"system_instruction\":{\"parts\":[{\"text\":" + quote(system)
        + "}]},\"contents\":[{\"role\":\"user\",\"parts\":[{\"text\":\"q\"}]}]}";
    std::string const gemini_reply = R"({"candidates":[{"content":{"parts":[{"text":"ok"}],"role":"model"}}]})";
    // An empty endpoint selects the provider's own address. For google a models/ prefix is removed
    // before the URL adds one, so both spellings give a single models/ segment. In the google and
    // anthropic replies content is not a string, so the answer is the string under text; in
    // "type":"text" the same word is a value and must not be taken for the key.
    Case const cases[] = {
        { "google", "models/gemini-2.0-flash", "", "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:generateContent",
          { std::string("x-goog-api-key: ") + SECRET }, gemini_body, gemini_reply },
        { "google", "gemini-2.0-flash", "https://g.example/v1beta/", "https://g.example/v1beta/models/gemini-2.0-flash:generateContent",
          { std::string("x-goog-api-key: ") + SECRET }, gemini_body, gemini_reply },
        { "anthropic", "claude-haiku", "", "https://api.anthropic.com/v1/messages",
          { std::string("x-api-key: ") + SECRET, "anthropic-version: 2023-06-01" },
          "{\"model\":\"claude-haiku\",\"max_tokens\":1024,\"system\":" + quote(system)
              + ",\"messages\":[{\"role\":\"user\",\"content\":\"q\"}]}",
          R"({"content":[{"type":"text","text":"ok"}]})" },
        { "openai", "gpt-4o", "", "https://api.openai.com/v1/chat/completions",
          { std::string("Authorization: Bearer ") + SECRET },
          "{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"system\",\"content\":" + quote(system)
              + "},{\"role\":\"user\",\"content\":\"q\"}]}",
          R"({"choices":[{"message":{"content":"ok"}}]})" },
        { "xai", "grok-2", "", "https://api.x.ai/v1/chat/completions", { std::string("Authorization: Bearer ") + SECRET },
          chat_body, R"({"choices":[{"message":{"content":"ok"}}]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.model);
        write_keyed_config(state, c.provider, c.model, c.endpoint);
        ScopedEnv reply_env({ { "FAKE_REPLY", c.reply } });
        auto reply = ask_with(state, "q", {});
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(reply->reply, "ok");

        std::string args = slurp(record / "args");
        // With -K - curl reads its config from standard input, so the URL and the key header stay
        // out of the argument list. The folder name after .kluva- is left open, and the fixed
        // parts around it are checked as start and end.
        std::string const prefix = "-sS\n--max-time\n55\n-K\n-\n--data-binary\n@" + state.string() + "/.kluva-";
        EXPECT_TRUE(args.starts_with(prefix)) << args;
        EXPECT_TRUE(args.ends_with("/request.json\n--proto\n=https\n")) << args;
        EXPECT_EQ(args.find(SECRET), std::string::npos);

        // One option per line in curl's config syntax: the content type first, then the provider's
        // headers in table order, such as x-api-key before anthropic-version.
        std::string config_text = "url = " + quote(c.url) + "\nheader = \"Content-Type: application/json\"\n";
        for (auto const& header : c.headers)
            config_text += "header = " + quote(header) + "\n";
        EXPECT_EQ(slurp(record / "stdin"), config_text);
        EXPECT_EQ(slurp(record / "body"), c.body);
        EXPECT_EQ(entries(state), 1u);
    }

    // Both setups can sit in ai.json and are refused when a question is asked. models/tuned/x
    // still contains a slash once its prefix is removed, which is not accepted for Gemini.
    for (auto const& [provider, model, error] : std::vector<std::tuple<std::string, std::string, std::string>> {
             { "google", "models/tuned/x", "Invalid Gemini model ID" },
             { "mistral", "m", "Unknown provider" },
         }) {
        SCOPED_TRACE(model);
        write_keyed_config(state, provider, model, "");
        auto reply = ask_with(state, "q", {});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().text(), error);
    }
}

TEST(AiHttp, ClientFailures)
{
    TempDir dir;
    write_keyed_config(dir.path(), "openai", "gpt", "");
    struct Case {
        std::string script;
        std::string error;
    };
    // The first line of standard error is what gets reported. A failure without such output gives
    // a generic text, and a warning with no reply counts as a failure even with exit code 0.
    Case const cases[] = {
        { "printf 'curl: (28) Operation timed out\\nsecond line\\n' >&2; exit 28", "Could not reach the AI: curl: (28) Operation timed out" },
        { "exit 6", "Could not reach the AI: request failed" },
        { "printf 'warning\\n' >&2; exit 0", "Could not reach the AI: warning" },
        { "exit 0", "The AI returned an unexpected response" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        // Standard input is read to the end first, so the side writing the config does not meet a
        // closed pipe when the script exits early.
        write_script(dir / "curl", "cat >/dev/null; " + c.script + "\n");
        ScopedEnv env({ { "KLUVA_CURL", (dir / "curl").string() } });
        auto reply = ask_with(dir.path(), "q", {});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().text(), c.error);
    }
}
