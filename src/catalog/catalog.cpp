#include "catalog/catalog.h"

#include "base/paths.h"
#include "base/text.h"
#include "connector/connector.h"
#include "convert/convert.h"
#include "json/json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kluva::catalog {

namespace {

// Unicode case mapping and character classes come from the C library's
// UTF-8 character tables, looked up once per process. Without such a locale
// only ASCII letters change case and every other character counts as a letter.
locale_t utf8_locale()
{
    static locale_t const locale = [] {
        for (char const* name : { "C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8", "UTF-8" }) {
            if (locale_t made = ::newlocale(LC_CTYPE_MASK, name, locale_t(0)))
                return made;
        }
        return locale_t(0);
    }();
    return locale;
}

// Decodes one code point of valid UTF-8 at `pos` and advances past it.
char32_t decode(std::string_view text, size_t& pos)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        pos += 1;
        return lead;
    }
    if (lead < 0xE0) {
        char32_t c = (char32_t(lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
        pos += 2;
        return c;
    }
    if (lead < 0xF0) {
        char32_t c = (char32_t(lead & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
        pos += 3;
        return c;
    }
    char32_t c = (char32_t(lead & 0x07) << 18) | (char32_t(byte(pos + 1) & 0x3F) << 12)
        | (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    pos += 4;
    return c;
}

void encode(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void lower_code_point(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        return;
    }
    // The one upper-case letter whose lower case is two code points.
    if (c == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    locale_t locale = utf8_locale();
    encode(locale ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale)) : c, out);
}

bool is_token_char(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    locale_t locale = utf8_locale();
    return !locale || ::iswalnum_l(static_cast<wint_t>(c), locale);
}

// Lower-cases `text` into `out` (cleared first). Rows and queries are mostly
// ASCII, so that case is a plain byte loop.
void lower_into(std::string_view text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
            break;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (i == text.size())
        return;
    std::string rest = utf8_lossy(text.substr(i));
    for (size_t pos = 0; pos < rest.size();)
        lower_code_point(decode(rest, pos), out);
}

std::optional<unsigned> tempo_word(std::string_view token)
{
    if (token.size() > 2 && token.ends_with("bpm"))
        token.remove_suffix(3);
    if (token.starts_with('+'))
        token.remove_prefix(1);
    if (token.empty())
        return std::nullopt;
    for (char c : token) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint16_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    if (value < 40 || value > 300)
        return std::nullopt;
    return value;
}

bool is_key_word(std::string_view token)
{
    std::string_view core = token;
    if (token.size() > 2 && (token.ends_with("min") || token.ends_with("maj")))
        core.remove_suffix(3);
    else if (token.ends_with('m'))
        core.remove_suffix(1);
    if (core.size() == 1)
        return core[0] >= 'a' && core[0] <= 'g';
    static constexpr std::string_view NAMES[] = { "ab", "bb", "db", "eb", "gb", "a#", "c#", "d#", "f#", "g#" };
    for (auto name : NAMES) {
        if (core == name)
            return true;
    }
    return false;
}

bool is_instrument_word(std::string_view token)
{
    static constexpr std::string_view WORDS[] = {
        "pad", "bass", "kick", "piano", "drums", "synth", "vocal", "snare", "guitar", "vocals", "strings",
    };
    for (auto word : WORDS) {
        if (token == word)
            return true;
    }
    return false;
}

std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

Result<std::string> read_index(fs::path const& file)
{
    auto text = read_file(file);
    if (!text && text.error().is_not_found())
        return std::string();
    return text;
}

Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}

std::string lower(std::string_view text)
{
    std::string out;
    lower_into(text, out);
    return out;
}

std::vector<std::string> tokens(std::string_view stem)
{
    std::string text = lower(stem);
    std::vector<std::string> out;
    std::string current;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = decode(text, pos);
        if (is_token_char(c)) {
            current.append(text, start, pos - start);
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::string row(fs::path const& path, std::string_view media, std::optional<double> bpm)
{
    auto words = tokens(path.stem().native());

    std::optional<unsigned> tempo;
    if (bpm && std::isfinite(*bpm) && *bpm > 0) {
        tempo = static_cast<unsigned>(std::min(std::round(*bpm), 65535.0));
    } else {
        for (auto const& word : words) {
            if ((tempo = tempo_word(word)))
                break;
        }
    }
    std::optional<std::string_view> key;
    std::optional<std::string_view> instrument;
    for (auto const& word : words) {
        if (!key && is_key_word(word))
            key = word;
        if (!instrument && is_instrument_word(word))
            instrument = word;
    }

    std::string out = "{\"path\":";
    out += quote(path_text(path));
    out += ", \"bpm\":";
    out += tempo ? std::to_string(*tempo) : "null";
    out += ", \"key\":";
    out += key ? quote(*key) : "null";
    out += ", \"instrument\":";
    out += instrument ? quote(*instrument) : "null";
    out += ", \"media\":";
    out += media;
    out += "}";
    return out;
}

std::vector<std::string_view> rows(std::string_view index_text)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < index_text.size()) {
        size_t end = index_text.find('\n', start);
        if (end == std::string_view::npos)
            end = index_text.size();
        std::string_view line = index_text.substr(start, end - start);
        if (line.starts_with('{')) {
            while (line.ends_with(','))
                line.remove_suffix(1);
            out.push_back(line);
        }
        start = end + 1;
    }
    return out;
}

std::string render(std::vector<std::string_view> const& rows)
{
    size_t size = 4;
    for (auto row : rows)
        size += row.size() + 2;
    std::string out;
    out.reserve(size);
    out += "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i)
            out += ",\n";
        out += rows[i];
    }
    out += "\n]";
    return out;
}

std::string search_text(std::string_view index_text, std::string_view query)
{
    std::string lowered_query = lower(query);
    std::vector<std::string> patterns;
    std::string term;
    auto finish_term = [&] {
        if (term.empty())
            return;
        size_t colon = term.find(':');
        if (colon != std::string::npos) {
            std::string_view name = std::string_view(term).substr(0, colon);
            std::string_view value = std::string_view(term).substr(colon + 1);
            if (name == "bpm" || name == "key" || name == "instrument") {
                std::string pattern = ", \"";
                pattern += name;
                pattern += "\":";
                pattern += name == "bpm" ? std::string(value) : quote(value);
                pattern += ",";
                patterns.push_back(std::move(pattern));
                term.clear();
                return;
            }
        }
        patterns.push_back(std::move(term));
        term.clear();
    };
    for (size_t pos = 0; pos < lowered_query.size();) {
        size_t start = pos;
        char32_t c = decode(lowered_query, pos);
        if (json::is_whitespace(c))
            finish_term();
        else
            term.append(lowered_query, start, pos - start);
    }
    finish_term();

    std::string out = "[";
    bool first = true;
    std::string lowered;
    for (auto line : rows(index_text)) {
        bool matches = true;
        if (!patterns.empty()) {
            lower_into(line, lowered);
            for (auto const& pattern : patterns) {
                if (lowered.find(pattern) == std::string::npos) {
                    matches = false;
                    break;
                }
            }
        }
        if (!matches)
            continue;
        if (!first)
            out += ",\n";
        out += line;
        first = false;
    }
    out += "]";
    return out;
}

Lock::~Lock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Result<Lock> index_lock(fs::path const& directory)
{
    TRY(make_directories(directory));
    int fd = ::open((directory / LOCK_FILE).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_errno();
    Lock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail_errno();
    }
    return lock;
}

Result<std::size_t> index(fs::path const& folder)
{
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    if (error)
        return fail_errno(error.value());
    auto files = TRY(connector::files(canonical, std::nullopt));

    std::vector<std::string> made;
    for (auto const& file : files) {
        auto media = convert::metadata(file);
        if (!media) {
            (void)write_stderr("Skipping " + path_text(file) + ": " + media.error().text() + "\n");
            continue;
        }
        made.push_back(row(file, *media, std::nullopt));
    }

    fs::path state = TRY(state_dir());
    auto lock = TRY(index_lock(state));
    std::vector<std::string_view> views(made.begin(), made.end());
    TRY(atomic(state / INDEX_FILE, render(views)));
    return made.size();
}

Result<void> upsert(fs::path const& directory, fs::path const& file, std::optional<double> bpm)
{
    std::string media = TRY(convert::metadata(file));
    std::string added = row(file, media, bpm);
    std::string prefix = "{\"path\":" + quote(path_text(file)) + ",";

    auto lock = TRY(index_lock(directory));
    std::string text = TRY(read_index(directory / INDEX_FILE));
    std::vector<std::string_view> kept;
    for (auto line : rows(text)) {
        if (!line.starts_with(prefix))
            kept.push_back(line);
    }
    kept.push_back(added);
    return atomic(directory / INDEX_FILE, render(kept));
}

Result<std::string> search(std::string_view query)
{
    fs::path state = TRY(state_dir());
    auto text = read_file(state / INDEX_FILE);
    if (!text) {
        if (text.error().is_not_found())
            return fail(NO_CATALOG);
        return fail(text.error());
    }
    return search_text(*text, query);
}

}
