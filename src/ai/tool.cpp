/*
 * Runs an external command-line AI program for one prompt and turns what it prints into an answer
 * or an error. cli_call finds the executable through resolve, fills the argument template, starts
 * the process through run and cleans the output with strip_ansi. The folder list from search_path
 * serves twice, to find the program and as the PATH handed to it, so both lookups use the same
 * folders.
 */
#include "ai/ai.h"

#include "base/paths.h"
#include "base/text.h"
#include "platform/process.h"

#include <cstdlib>
#include <sys/stat.h>

namespace kluva::ai_cli {

namespace {

bool is_regular_file(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty parts are kept, so "/a::/b" gives "/a", "" and "/b", and empty text gives one empty part.
std::vector<std::string> split_on_colons(std::string_view text)
{
    std::vector<std::string> parts;
    for (;;) {
        auto colon = text.find(':');
        parts.emplace_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return parts;
        text.remove_prefix(colon + 1);
    }
}

}

Result<ProcessResult> run(Command const& command, std::optional<std::string> const& input,
                          std::chrono::milliseconds deadline)
{
    process::Options options;
    // An input that is present but empty still selects Buffer; only an absent one selects Null.
    options.input = input ? process::Input::Buffer : process::Input::Null;
    if (input)
        options.stdin_data = *input;
    options.out_limit = OUTPUT_CAP;
    options.err_limit = OUTPUT_CAP;
    options.env = command.env;
    options.deadline = deadline;
    options.poll_interval = std::chrono::milliseconds(25);
    auto outcome = TRY(process::run(command.program, command.args, options));
    if (outcome.timed_out) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        return fail("The AI took longer than " + std::to_string(seconds) + "s and was stopped");
    }
    // A program that ran but failed is still returned as a value, because cli_call needs its error
    // output for the message.
    return ProcessResult {
        .out = utf8_lossy(outcome.out),
        .success = outcome.success(),
        .err = utf8_lossy(outcome.err),
    };
}

std::string strip_ansi(std::string_view raw)
{
    // Carriage returns go first, so one between an escape and its "[" does
    // not keep the sequence from being recognised.
    std::string text;
    text.reserve(raw.size());
    for (char c : raw)
        if (c != '\r')
            text.push_back(c);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c != '\x1b') {
            out.push_back(c);
            continue;
        }
        if (pos + 1 < text.size() && text[pos + 1] == '[') {
            // A control sequence runs to its final byte, '@' through '~'.
            pos += 2;
            // The scan rests on the final byte and the outer loop's ++pos steps over it: in
            // "\x1b[31mHi" it stops at 'm' and "Hi" is kept. A sequence without a final byte
            // swallows the rest of the text.
            while (pos < text.size() && !(text[pos] >= '@' && text[pos] <= '~'))
                ++pos;
        }
    }
    return std::string(trim(out));
}

std::string search_path()
{
    std::vector<std::string> folders;
    if (char const* path = std::getenv("PATH"))
        folders = split_on_colons(path);
    // These follow the PATH entries, and resolve takes the first match, so a program found through
    // PATH wins.
    for (char const* fixed : { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin" })
        folders.emplace_back(fixed);
    if (auto home_folder = home()) {
        for (char const* sub : { ".local/bin", ".npm-global/bin", ".cargo/bin" })
            folders.push_back((*home_folder / sub).string());
    }
    std::string joined;
    for (auto const& folder : folders) {
        // Only a home-based folder can hold a colon here. Joined, it would read back as two other
        // folders, so the whole path is given up and resolve then finds no bare command.
        if (folder.find(':') != std::string::npos)
            return {};
        // The address tells the first entry by position; testing whether joined is empty would
        // lose the colon after an empty first entry.
        if (&folder != &folders.front())
            joined += ':';
        joined += folder;
    }
    return joined;
}

std::optional<std::string> resolve(std::string_view cmd)
{
    // A command with a slash skips the search and must be absolute: "bin/tool" is refused, not
    // taken relative to the current folder.
    if (cmd.find('/') != std::string_view::npos) {
        std::string path(cmd);
        if (cmd.starts_with('/') && is_regular_file(path))
            return path;
        return std::nullopt;
    }
    std::string const path = search_path();
    // An empty search path means no folder at all, never the current one.
    if (path.empty())
        return std::nullopt;
    for (auto const& folder : split_on_colons(path)) {
        std::string candidate = (fs::path(folder) / cmd).string();
        // A bare name would be looked up again by the process starter; keep it
        // pointing at the file found here.
        if (candidate.find('/') == std::string::npos)
            candidate = "./" + candidate;
        if (is_regular_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

Result<std::string> cli_call(Config const& config, std::string_view system_prompt, std::string_view prompt)
{
    auto executable = resolve(config.cmd);
    if (!executable)
        return fail("CLI command \"" + config.cmd + "\" was not found");
    std::string const full_prompt = std::string(system_prompt) + "\n\nUser: " + std::string(prompt);
    // Splitting comes before the placeholders are filled, so a prompt with spaces or quotes stays
    // inside one argument.
    auto words = TRY(split_args(config.args));
    bool prompt_in_args = false;
    // One pass per word, so a prompt that happens to contain "{model}" is
    // passed on as typed.
    for (auto& word : words) {
        std::string filled;
        for (std::size_t pos = 0; pos < word.size();) {
            std::string_view rest = std::string_view(word).substr(pos);
            if (rest.starts_with("{prompt}")) {
                prompt_in_args = true;
                filled += full_prompt;
                pos += 8;
            } else if (rest.starts_with("{model}")) {
                filled += config.model;
                pos += 7;
            } else {
                filled += word[pos++];
            }
        }
        word = std::move(filled);
    }
    Command command {
        .program = *executable,
        .args = std::move(words),
        .env = { { "PATH", search_path() }, { "NO_COLOR", "1" } },
    };
    // The prompt travels by one route: in the arguments if the template held "{prompt}", otherwise
    // as the process input.
    auto result = TRY(run(command, prompt_in_args ? std::nullopt : std::optional<std::string>(full_prompt)));
    std::string answer = strip_ansi(result.out);
    // A successful exit with nothing left after stripping still counts as a failure.
    if (result.success && !answer.empty())
        return answer;
    std::string err = strip_ansi(result.err);
    std::string last_line = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    if (last_line.empty())
        last_line = "no output";
    return fail(label(config) + " failed: " + last_line);
}

}
