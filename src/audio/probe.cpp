#include "audio/audio.h"

#include "audio/internal.h"

#include "base/number.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/process.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <unistd.h>
#include <vector>

// The build picks each tool's platform location (see this folder's CMakeLists.txt).
#ifndef KLUVA_AFINFO_PATH
#error "KLUVA_AFINFO_PATH must be defined by the build"
#endif

namespace kluva::probe {

namespace {

// Tool output is read whole; these caps only stop a runaway tool from taking
// the machine's memory. They sit far above anything a working tool prints.
constexpr std::size_t TOOL_OUTPUT_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t DECODE_ERROR_CHARS = 500;

std::string_view trim(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view first_word(std::string_view text)
{
    text = trim(text);
    std::size_t end = text.find_first_of(" \t\n\r\f\v");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// Lines as a line reader gives them: split at "\n", a trailing "\r" dropped,
// no empty last line after a final newline.
std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The rest of the first line that starts with `prefix`.
std::optional<std::string_view> after(std::vector<std::string_view> const& all, std::string_view prefix)
{
    for (auto line : all)
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    return std::nullopt;
}

// A whole decimal number of type T, with the messages a standard integer
// parser gives: digits are checked left to right, so the first bad character
// or the first overflow decides.
template<typename T>
Result<T> parse_unsigned(std::string_view text)
{
    if (text.empty())
        return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty())
            return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<T>::max())
            return fail("number too large to fit in target type");
    }
    return static_cast<T>(value);
}

// A platform tool that is not there is skipped without starting a process.
bool present(std::string const& tool) { return ::access(tool.c_str(), X_OK) == 0; }

std::optional<Info> from_afinfo(std::filesystem::path const& path)
{
    if (!present(tool_path("afinfo")))
        return std::nullopt;
    process::Options options;
    options.input = process::Input::Closed;
    options.out_limit = TOOL_OUTPUT_LIMIT;
    options.err_limit = TOOL_OUTPUT_LIMIT;
    options.env.emplace_back("LC_ALL", "C");
    auto outcome = process::run(tool_path("afinfo"), { tool_argument(path) }, options);
    if (!outcome || outcome->status != 0 || outcome->signal != 0)
        return std::nullopt;

    std::string text = utf8_lossy(outcome->out);
    auto all = lines(text);
    auto data_format = after(all, "Data format:");
    if (!data_format)
        return std::nullopt;

    std::vector<std::string_view> fields;
    std::string_view rest = trim(*data_format);
    for (;;) {
        std::size_t comma = rest.find(',');
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (fields.size() < 2)
        return std::nullopt;
    auto channels = parse_unsigned<std::uint16_t>(first_word(fields[0]));
    auto rate = parse_unsigned<std::uint32_t>(first_word(fields[1]));
    if (!channels || !rate)
        return std::nullopt;

    Info info;
    info.channels = *channels;
    info.sample_rate = *rate;
    auto file_type = after(all, "File type ID:");
    std::string_view encoding = fields.size() > 2 ? trim(fields[2]) : std::string_view();
    info.format = std::string(file_type ? trim(*file_type) : "audio") + " \u00b7 " + std::string(encoding);
    if (auto duration = after(all, "estimated duration:"))
        info.duration = parse_double(first_word(*duration));
    return info;
}

Result<Info> from_ffprobe(std::filesystem::path const& path)
{
    process::Options options;
    options.input = process::Input::Closed;
    options.out_limit = TOOL_OUTPUT_LIMIT;
    options.err_limit = TOOL_OUTPUT_LIMIT;
    auto outcome = TRY(process::run(tool_path("ffprobe"),
        { "-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist", detail::ACCEPTED_CONTAINERS, "-select_streams",
            "a:0", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1",
            tool_argument(path) },
        options));
    if (outcome.status != 0)
        return fail(detail::PROBE_FAILED);

    std::string text = utf8_lossy(outcome.out);
    auto all = lines(text);
    // A file without sound is as unreadable as a damaged one.
    auto codec = after(all, "codec_name=");
    if (!codec)
        return fail(detail::PROBE_FAILED);
    auto rate = after(all, "sample_rate=");
    if (!rate)
        return fail("Unknown rate");
    Info info;
    info.format = std::string(*codec);
    info.sample_rate = TRY(parse_unsigned<std::uint32_t>(*rate));
    auto channels = after(all, "channels=");
    if (!channels)
        return fail("Unknown channels");
    info.channels = TRY(parse_unsigned<std::uint16_t>(*channels));
    if (auto duration = after(all, "duration=")) {
        auto seconds = parse_double(*duration);
        if (seconds && std::isfinite(*seconds))
            info.duration = seconds;
    }
    return info;
}

// The first `count` characters of a text (not bytes), so a cut never splits
// a character.
std::string first_chars(std::string const& text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        auto lead = static_cast<unsigned char>(text[at]);
        at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(at, text.size()));
}

}

std::string tool_argument(std::filesystem::path const& path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    // Without a working folder, "./" still keeps a leading "-" or a scheme
    // from being read as anything but a file.
    if (error)
        return path.is_absolute() ? path.string() : "./" + path.string();
    return absolute.string();
}

std::string tool_path(std::string_view tool)
{
    struct Tool {
        std::string_view name;
        char const* variable;
        char const* fallback;
    };
    static constexpr Tool TOOLS[] {
        { "afinfo", "KLUVA_AFINFO", KLUVA_AFINFO_PATH },
        { "afconvert", "KLUVA_AFCONVERT", KLUVA_AFCONVERT_PATH },
        { "ffprobe", "KLUVA_FFPROBE", KLUVA_FFPROBE_PATH },
        { "ffmpeg", "KLUVA_FFMPEG", KLUVA_FFMPEG_PATH },
    };
    for (auto const& t : TOOLS) {
        if (t.name != tool)
            continue;
        char const* chosen = std::getenv(t.variable);
        return chosen && *chosen ? chosen : t.fallback;
    }
    return std::string(tool);
}

std::string num(std::optional<double> value)
{
    return value ? shortest(*value) : "null";
}

std::string Info::json(bool peak_measured, double peak) const
{
    std::string out = "{\"format\":" + quote(format);
    out += ",\"sample_rate\":" + std::to_string(sample_rate);
    out += ",\"channels\":" + std::to_string(channels);
    out += ",\"duration_seconds\":" + num(duration);
    out += ",\"peak\":" + num(peak_measured ? std::optional<double>(peak) : std::nullopt);
    out += "}";
    return out;
}

Result<Info> probe(std::filesystem::path const& path)
{
    if (pcm::Source::available())
        return TRY(pcm::Source::open(path)).info();
    if (auto info = from_afinfo(path))
        return detail::checked(std::move(*info));
    return detail::checked(TRY(from_ffprobe(path)));
}

}

namespace kluva::pcm {

namespace {

// A float WAV file of the decode, written as it arrives; the header gets its
// sizes at the end.
Result<std::string> decode_in_process(std::filesystem::path const& input, std::filesystem::path const& output, std::uint32_t rate)
{
    auto source = Source::open(input);
    if (!source)
        return fail("Decode failed: " + source.error().text());
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_errno();
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closer { fd };
    std::string const blank(44, '\0');
    TRY(write_all(fd, blank));
    std::uint64_t bytes = 0;
    Output out;
    out.rate = rate;
    out.consume = [&](std::span<float const> samples, std::uint16_t) -> Result<void> {
        TRY(write_all(fd, std::string_view(reinterpret_cast<char const*>(samples.data()), samples.size_bytes())));
        bytes += samples.size_bytes();
        return {};
    };
    TRY(source->decode(std::span<Output>(&out, 1)));
    if (out.error)
        return fail(*out.error);
    std::string header = detail::float_header(out.channels, rate, bytes);
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return fail_errno();
    closer.fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        return fail_errno();
    return std::string("ffmpeg");
}

}

Result<std::string> decode(std::filesystem::path const& input, std::filesystem::path const& output, std::uint32_t rate)
{
    process::Options options;
    options.input = process::Input::Closed;
    options.out_limit = probe::TOOL_OUTPUT_LIMIT;
    options.err_limit = probe::TOOL_OUTPUT_LIMIT;

    if (Source::available())
        return decode_in_process(input, output, rate);

    std::string const hz = std::to_string(rate);
    std::string const afconvert = probe::tool_path("afconvert");
    if (probe::present(afconvert)) {
        auto native = process::run(afconvert,
            { "-f", "WAVE", "-d", "LEF32@" + hz, probe::tool_argument(input), probe::tool_argument(output) }, options);
        if (native && native->status == 0)
            return std::string("afconvert");
        // Whatever afconvert left behind must not be mistaken for ffmpeg's output.
        ::unlink(output.c_str());
    }

    // The source's tags stay out of the decoded file, so its header has the
    // same size whatever the source says about itself, and the file stops
    // growing one byte past the size limit of a decoded file.
    auto outcome = TRY(process::run(probe::tool_path("ffmpeg"),
        { "-v", "error", "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist", probe::detail::ACCEPTED_CONTAINERS,
            "-i", probe::tool_argument(input), "-map", "0:a:0", "-map_metadata", "-1", "-ar", hz, "-c:a", "pcm_f32le", "-fs",
            std::to_string(probe::detail::MAX_DECODED_FILE_BYTES + 1), "-f", "wav", probe::tool_argument(output) },
        options));
    if (outcome.status != 0) {
        // A full disk is the system's failure, not the input's.
        if (outcome.err.find("No space left on device") != std::string::npos)
            return fail_errno(ENOSPC);
        return fail("Decode failed: " + probe::first_chars(utf8_lossy(outcome.err), probe::DECODE_ERROR_CHARS));
    }
    return std::string("ffmpeg");
}


}
