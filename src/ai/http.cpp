/*
 * Sends a prompt to a model service by running a curl-compatible client and picks the answer out
 * of the JSON that comes back. In api_call, build_request shapes the URL, headers and body for the
 * provider, the body goes into a private file, and the URL and headers go to the client's standard
 * input. find_string then scans the output for the provider's answer field, using read_string to
 * step over whole strings instead of building a tree. When there is no answer, the service's
 * message is reported, or else the client's own error, both passed through redact.
 */
#include "ai/ai.h"
#include "ai/unicode.h"

#include "base/paths.h"
#include "base/text.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kluva::ai_cli {

namespace {

// Four hexadecimal digits at `pos`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t pos)
{
    // Checked before reading, so an escape cut off at the end of the text is refused and not read
    // past.
    if (pos + 4 > text.size())
        return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int digit = hex_digit(text[pos + k]);
        if (digit < 0)
            return std::nullopt;
        // Each digit shifts the value by four bits: "00e9" runs through 0, 0, 14 and 233, which is
        // U+00E9.
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The file holds the user's prompt, so it is created with mode 0600, and O_EXCL refuses a path
// that already exists. An error from closing is reported only if the writing itself succeeded.
Result<void> write_private_file(fs::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_errno();
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written)
        written = fail_errno();
    return written;
}

// A service or client that echoes the key back must not get it shown.
std::string redact(std::string text, std::string_view key)
{
    // An empty key would be found at every position, so it has to be ruled out before the loop.
    if (key.empty())
        return text;
    // The search resumes after the three asterisks just inserted. Starting at the same place would
    // loop forever if the key were itself a "*".
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
        text.replace(at, key.size(), "***");
    return text;
}

struct Request {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    // A view of a string literal chosen in build_request, so it needs no owner.
    std::string_view answer_key;
};

// Google and Anthropic have their own formats; the remaining providers, "custom" among them, share
// the OpenAI chat format. Inserted text goes through quote, so prompts may contain quotes and line
// breaks without damaging the JSON.
Result<Request> build_request(Config const& config, std::string_view system, std::string_view prompt)
{
    Provider const* row = provider(config.provider);
    if (!row)
        return fail("Unknown provider");
    std::string base = config.endpoint.empty() ? std::string(row->base_url) : config.endpoint;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string_view model = config.model;
    // Accepts IDs given as "models/name". The Google URL adds that part itself, so leaving it in
    // would repeat it.
    while (model.starts_with("models/"))
        model.remove_prefix(7);

    Request request;
    if (row->id == "google") {
        // The model becomes one segment of the URL path here, and a slash would turn it into two.
        // model_ok lets slashes through because other services use them in IDs.
        if (model.find('/') != std::string_view::npos)
            return fail("Invalid Gemini model ID");
        request.url = base + "/models/" + std::string(model) + ":generateContent";
        request.headers = { "x-goog-api-key: " + config.api_key };
        request.body = "{\"system_instruction\":{\"parts\":[{\"text\":" + quote(system)
            + "}]},\"contents\":[{\"role\":\"user\",\"parts\":[{\"text\":" + quote(prompt) + "}]}]}";
        request.answer_key = "text";
    } else if (row->id == "anthropic") {
        request.url = base + "/messages";
        request.headers = { "x-api-key: " + config.api_key, "anthropic-version: 2023-06-01" };
        request.body = "{\"model\":" + quote(model) + ",\"max_tokens\":1024,\"system\":" + quote(system)
            + ",\"messages\":[{\"role\":\"user\",\"content\":" + quote(prompt) + "}]}";
        request.answer_key = "text";
    } else {
        request.url = base + "/chat/completions";
        request.headers = { "Authorization: Bearer " + config.api_key };
        request.body = "{\"model\":" + quote(model) + ",\"messages\":[{\"role\":\"system\",\"content\":" + quote(system)
            + "},{\"role\":\"user\",\"content\":" + quote(prompt) + "}]}";
        request.answer_key = "content";
    }
    return request;
}

}

// KLUVA_CURL selects another client, which must understand the same curl options. Setting it to an
// empty string counts as not setting it.
std::string http_client()
{
    char const* replacement = std::getenv("KLUVA_CURL");
    return replacement && *replacement ? replacement : "/usr/bin/curl";
}

std::optional<std::pair<std::string, std::size_t>> read_string(std::string_view text, std::size_t position)
{
    if (position >= text.size() || text[position] != '"')
        return std::nullopt;
    std::string out;
    std::size_t pos = position + 1;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '"')
            return std::pair { std::move(out), pos + 1 };
        if (c != '\\') {
            out.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size())
            return std::nullopt;
        char escape = text[pos + 1];
        pos += 2;
        switch (escape) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            auto unit = hex4(text, pos);
            if (!unit)
                return std::nullopt;
            pos += 4;
            char32_t code = *unit;
            // A low surrogate has no meaning without a high one before it, so it is refused here.
            if (code >= 0xDC00 && code <= 0xDFFF)
                return std::nullopt;
            // Characters beyond U+FFFF are written as two escapes, and the second must follow at
            // once.
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
                    return std::nullopt;
                auto low = hex4(text, pos + 2);
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return std::nullopt;
                pos += 6;
                // Joins the ten payload bits of both halves: D83D and DE00 give 0x10000 + 0xF400 +
                // 0x200, which is U+1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, code);
            break;
        }
        // Covers the quote, backslash and slash, which stand for themselves. Unknown escapes are
        // treated the same way and not rejected.
        default: out.push_back(escape); break;
        }
    }
    return std::nullopt;
}

// Returns the first string value stored under key, at whatever depth it lies. In
// {"role":"content","content":"hi"} the first "content" is followed by a comma, so it is a value
// and is passed over; the second yields "hi".
std::optional<std::string> find_string(std::string_view json, std::string_view key)
{
    std::size_t pos = 0;
    for (;;) {
        pos = json.find('"', pos);
        if (pos == std::string_view::npos)
            return std::nullopt;
        auto name = read_string(json, pos);
        if (!name)
            return std::nullopt;
        auto const& [text, after] = *name;
        // Continues after the whole string, so quotes and braces inside a text are not mistaken
        // for structure.
        pos = after;
        if (text != key)
            continue;
        std::size_t next = after;
        while (next < json.size() && is_json_space(json[next]))
            ++next;
        if (next >= json.size() || json[next] != ':')
            continue;
        ++next;
        while (next < json.size() && is_json_space(json[next]))
            ++next;
        if (next < json.size() && json[next] == '"') {
            auto value = read_string(json, next);
            if (!value)
                return std::nullopt;
            return std::move(value->first);
        }
        // A number, object, array or null: its strings are scanned as well.
    }
}

// Runs one request from start to finish. It does not stop at a failed exit status first, because
// the output may still hold a message that explains the failure better.
Result<std::string> api_call(fs::path const& state, Config const& config, std::string_view system_prompt,
                             std::string_view prompt)
{
    auto request = TRY(build_request(config, system_prompt, prompt));
    auto stage = TRY(Stage::create(state));
    fs::path body_path = stage / "request.json";
    // The body goes through a file because standard input is already taken by the client's
    // configuration.
    TRY(write_private_file(body_path, request.body));

    // The URL and every header, the key among them, travel on the client's
    // standard input so that no process listing can show them.
    std::string client_config = "url = " + quote(request.url) + "\n";
    client_config += "header = " + quote("Content-Type: application/json") + "\n";
    for (auto const& header : request.headers)
        client_config += "header = " + quote(header) + "\n";

    Command command {
        .program = http_client(),
        .args = { "-sS", "--max-time", "55", "-K", "-", "--data-binary", "@" + body_path.string() },
        .env = {},
    };
    // Built-in providers are restricted to https, even with a changed endpoint. A custom provider
    // may use plain http, for example for a model on the local machine.
    if (config.provider != "custom") {
        command.args.emplace_back("--proto");
        command.args.emplace_back("=https");
    }
    auto result = TRY(run(command, client_config));

    if (auto answer = find_string(result.out, request.answer_key)) {
        std::string_view trimmed = trim(*answer);
        // A blank answer is no use to the user, so it falls through to the error reports below.
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    // An error such as {"error":{"message":"bad key"}} is found by the same scan. In a chat reply
    // "message" holds an object, so it is not taken for an error text itself.
    if (auto message = find_string(result.out, "message"))
        return fail(redact(label(config) + " said: " + *message, config.api_key));
    std::string err = strip_ansi(result.err);
    // The client finished without complaint but the reply had neither field, so blaming the
    // connection would mislead.
    if (result.success && err.empty())
        return fail("The AI returned an unexpected response");
    // Only the first line is shown. Without a newline, find returns npos and substr takes the
    // whole text.
    std::string first_line = err.substr(0, err.find('\n'));
    return fail(redact("Could not reach the AI: " + (first_line.empty() ? std::string("request failed") : first_line),
                       config.api_key));
}

}
