#include "catalog/catalog.h"

#include "base/number.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "connector/connector.h"
#include "convert/convert.h"
#include "json/json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Length of the valid UTF-8 sequence at `pos` and its code point, or 0.
size_t valid_sequence(std::string_view text, size_t pos, char32_t& out)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || pos + length > text.size() || !is_utf8(text.substr(pos, length)))
        return 0;
    size_t next = pos;
    out = decode(text, next);
    return length;
}

// Lower-cases `text` into `out` (replacing its content). Rows and queries are
// mostly ASCII with the odd symbol (the "·" of format names), so the bytes are
// first lowered as ASCII in a branch-free loop (which compilers turn into
// vector code) into a buffer reused from row to row; then each non-ASCII
// character is lowered in place. Text whose lower case changes its length,
// or that is not valid UTF-8, takes the general path.
void lower_into(std::string_view text, std::string& out)
{
    out.resize(text.size());
    auto const* from = reinterpret_cast<unsigned char const*>(text.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    unsigned char seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = from[i];
        seen |= c;
        to[i] = static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
    }
    if (seen < 0x80)
        return;

    std::string lowered;
    bool in_place = true;
    for (size_t i = 0; i < text.size() && in_place;) {
        if (from[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        size_t length = valid_sequence(text, i, c);
        lowered.clear();
        if (length > 0)
            lower_code_point(c, lowered);
        in_place = length > 0 && lowered.size() == length;
        if (in_place)
            std::memcpy(to + i, lowered.data(), length);
        i += length;
    }
    if (in_place)
        return;
    out.clear();
    std::string valid = utf8_lossy(text);
    for (size_t pos = 0; pos < valid.size();)
        lower_code_point(decode(valid, pos), out);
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

// A read-only view of a whole file. The index is only ever replaced by
// rename, never written in place, so a mapping keeps showing the complete file
// it was made from; mapping instead of copying spares touching tens of
// megabytes of fresh memory on every search.
// Calls `visit` with every line of the file at `path`, in order, without its
// line break. The file is streamed through one buffer that is reused, never
// mapped: another program may shorten the index while it is read, which a
// mapping would turn into a fault, and fresh pages cost more than a reused
// buffer's.
template<typename Visit>
Result<void> each_file_line(fs::path const& path, Visit&& visit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    constexpr size_t CHUNK = 256 * 1024;
    std::string buffer;
    buffer.resize(CHUNK);
    size_t held = 0; // bytes of an unfinished line at the start of the buffer
    for (;;) {
        if (held == buffer.size())
            buffer.resize(buffer.size() * 2);
        ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail_errno();
        if (got == 0)
            break;
        std::string_view text(buffer.data(), held + static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
            visit(text.substr(start, end - start));
        held = text.size() - start;
        std::memmove(buffer.data(), buffer.data() + start, held);
    }
    if (held > 0)
        visit(std::string_view(buffer.data(), held));
    return {};
}

// Whether `text` from `at` is one JSON value, skipping it; nesting is bounded
// so that no line can exhaust the stack.
bool skip_value(std::string_view text, size_t& at, int depth = 0)
{
    auto space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
    };
    auto literal = [&](std::string_view word) {
        if (text.substr(at, word.size()) != word)
            return false;
        at += word.size();
        return true;
    };
    space();
    if (at >= text.size() || depth > 64)
        return false;
    char const c = text[at];
    if (c == '"') {
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                ++at;
                return true;
            } else if (static_cast<unsigned char>(text[at]) < 0x20) {
                return false;
            }
        }
        return false;
    }
    if (c == '{' || c == '[') {
        char const close = c == '{' ? '}' : ']';
        ++at;
        space();
        if (at < text.size() && text[at] == close) {
            ++at;
            return true;
        }
        for (;;) {
            if (c == '{') {
                space();
                if (at >= text.size() || text[at] != '"' || !skip_value(text, at, depth + 1))
                    return false;
                space();
                if (at >= text.size() || text[at++] != ':')
                    return false;
            }
            if (!skip_value(text, at, depth + 1))
                return false;
            space();
            if (at >= text.size())
                return false;
            if (text[at] == close) {
                ++at;
                return true;
            }
            if (text[at++] != ',')
                return false;
        }
    }
    if (c == 't')
        return literal("true");
    if (c == 'f')
        return literal("false");
    if (c == 'n')
        return literal("null");
    size_t const first = at;
    if (text[at] == '-')
        ++at;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' || text[at] == 'e'
               || text[at] == 'E' || text[at] == '+' || text[at] == '-'))
        ++at;
    return text[first] != '+' && parse_double(text.substr(first, at - first)).has_value();
}

bool complete_row(std::string_view line)
{
    if (!line.starts_with("{\"path\":\""))
        return false;
    size_t at = 0;
    return skip_value(line, at) && at == line.size();
}

// Calls `visit` with every line of an index text that begins with "{", in
// order, as it stands (without its line break, with the commas after it).
template<typename Visit>
void each_row_line(std::string_view index_text, Visit&& visit)
{
    size_t start = 0;
    while (start < index_text.size()) {
        size_t end = index_text.find('\n', start);
        if (end == std::string_view::npos)
            end = index_text.size();
        if (index_text[start] == '{')
            visit(index_text.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view without_commas(std::string_view line)
{
    while (line.ends_with(','))
        line.remove_suffix(1);
    return line;
}

// Calls `visit` with every row of an index text, in order.
template<typename Visit>
void each_row(std::string_view index_text, Visit&& visit)
{
    each_row_line(index_text, [&](std::string_view line) { visit(without_commas(line)); });
}

Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}

bool is_row(std::string_view line) { return complete_row(line); }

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
    each_row(index_text, [&](std::string_view line) { out.push_back(line); });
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

namespace {

// One search: the query's terms, then the matching rows as they are fed.
class Search {
public:
    explicit Search(std::string_view query)
    {
        std::string lowered_query = lower(query);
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
                    patterns_.push_back(std::move(pattern));
                    term.clear();
                    return;
                }
            }
            patterns_.push_back(std::move(term));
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
    }

    // A term is matched against the whole line, the commas after the row
    // included; the result shows the row without them. Only lines that are
    // rows are shown, so the result stays a JSON document whatever the file
    // holds.
    void line(std::string_view line)
    {
        if (!line.starts_with('{'))
            return;
        if (!patterns_.empty()) {
            lower_into(line, lowered_);
            for (auto const& pattern : patterns_) {
                if (lowered_.find(pattern) == std::string::npos)
                    return;
            }
        }
        std::string_view const shown = without_commas(line);
        if (!complete_row(shown))
            return;
        if (!first_)
            out_ += ",\n";
        out_ += shown;
        first_ = false;
    }

    std::string result() && { return std::move(out_) + "]"; }

private:
    std::vector<std::string> patterns_;
    std::string lowered_;
    std::string out_ { "[" };
    bool first_ { true };
};

}

std::string search_text(std::string_view index_text, std::string_view query)
{
    Search search(query);
    size_t start = 0;
    while (start < index_text.size()) {
        size_t end = index_text.find('\n', start);
        if (end == std::string_view::npos)
            end = index_text.size();
        search.line(index_text.substr(start, end - start));
        start = end + 1;
    }
    return std::move(search).result();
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
    connector::Skipped skipped;
    auto files = TRY(connector::files(canonical, std::nullopt, &skipped));
    for (auto const& [path, reason] : skipped)
        (void)write_stderr("Skipping " + path_text(path) + ": " + reason.text() + "\n");

    std::vector<std::string> made;
    // A large library takes a while to describe; a terminal sees how far it got.
    Progress progress(files.size(), files.size() > 1 ? Progress::Show::Auto : Progress::Show::Never);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto const& file = files[i];
        progress.item(i, path_text(file.filename()));
        auto media = convert::metadata(file);
        if (!media) {
            progress.write_err("Skipping " + path_text(file) + ": " + media.error().text() + "\n");
            continue;
        }
        made.push_back(row(file, *media, std::nullopt));
    }
    progress.finish();

    fs::path state = TRY(state_dir());
    auto lock = TRY(index_lock(state));
    std::vector<std::string_view> views(made.begin(), made.end());
    TRY(atomic(state / INDEX_FILE, render(views)));
    return made.size();
}

Result<void> upsert(fs::path const& directory, fs::path const& file, std::optional<double> bpm)
{
    std::string media = TRY(convert::metadata(file));
    return replace_row(directory, file, row(file, media, bpm));
}

Result<void> replace_row(fs::path const& directory, fs::path const& file, std::string_view added)
{
    std::string prefix = "{\"path\":" + quote(path_text(file)) + ",";

    auto lock = TRY(index_lock(directory));
    fs::path index_file = directory / INDEX_FILE;
    // The new index is built as the old one streams by: every row but this
    // file's, in order, then the added row.
    std::string text = "[\n";
    bool first = true;
    auto keep = [&](std::string_view row) {
        if (!first)
            text += ",\n";
        text += row;
        first = false;
    };
    auto read = each_file_line(index_file, [&](std::string_view line) {
        if (!line.starts_with('{'))
            return;
        std::string_view row = without_commas(line);
        if (!row.starts_with(prefix))
            keep(row);
    });
    if (!read && !read.error().is_not_found())
        return fail(read.error());
    keep(added);
    text += "\n]";
    return atomic(index_file, text);
}

Result<std::string> search(std::string_view query)
{
    fs::path state = TRY(state_dir());
    Search search(query);
    auto read = each_file_line(state / INDEX_FILE, [&](std::string_view line) { search.line(line); });
    if (!read) {
        if (read.error().is_not_found())
            return fail(NO_CATALOG);
        return fail(read.error());
    }
    return std::move(search).result();
}

}
