/*
 * Lists the results in an output folder that have a valid sidecar, and finds a single one by name.
 * The listing first gathers names and times with a cheap status call, sorts them, and only then
 * opens sidecars, stopping once enough are accepted. A lookup puts the requested name through the
 * same tests, so a listed result can be asked for by its name as long as its files stay as they
 * were. Sidecar text goes into the listing verbatim, which is why it must first pass a full syntax
 * check.
 */
#include "base/text.h"
#include "convert/convert.h"
#include "ui/server.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kluva::ui {

namespace {

constexpr std::string_view SIDECAR_SUFFIX = ".kluva.json";
// A sidecar is one short line; anything much longer was not written by us.
constexpr off_t SIDECAR_LIMIT = 256 * 1024;
constexpr int DEPTH_LIMIT = 32;

// Strict JSON, because a sidecar is inserted as it is into the listing: one
// damaged or hand-edited file must not make the whole listing unreadable.
class Checker {
public:
    explicit Checker(std::string_view text) : text_(text) {}

    // The document must be an object with only whitespace after it: for `{} x` the position ends
    // at 3 of 4 and the check fails.
    bool object()
    {
        space();
        if (at_ >= text_.size() || text_[at_] != '{' || !value(0))
            return false;
        space();
        return at_ == text_.size();
    }

private:
    void space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Skips whitespace before looking, so callers need not; on a mismatch the character itself
    // stays unread.
    bool take(char c)
    {
        space();
        if (at_ >= text_.size() || text_[at_] != c)
            return false;
        ++at_;
        return true;
    }

    // `substr` shortens at the end of the text, so a cut-off `tru` compares unequal instead of
    // reading beyond it.
    bool word(std::string_view w)
    {
        if (text_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }

    bool digits()
    {
        std::size_t first = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        return at_ > first;
    }

    bool number()
    {
        if (at_ < text_.size() && text_[at_] == '-')
            ++at_;
        // A leading zero stands alone: `01` ends after the 0, and the caller then fails on the 1
        // where it wants a comma or a closing bracket.
        if (at_ < text_.size() && text_[at_] == '0')
            ++at_;
        else if (!digits())
            return false;
        // The comma operator steps over the point before asking for digits, so `1.` is refused.
        if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits()))
            return false;
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        return true;
    }

    bool string()
    {
        if (!take('"'))
            return false;
        std::size_t const first = at_;
        while (at_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                // `at_` is already past the closing quote, hence the extra 1: for `"ab"` at the
                // start, `first` is 1 and `at_` is 4, giving length 2.
                return is_utf8(text_.substr(first, at_ - 1 - first));
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++at_ >= text_.size())
                    return false;
                char e = text_[at_];
                // Leaves `at_` on the last hex digit; the shared increment below moves past it, as
                // it does for one-letter escapes.
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i)
                        if (++at_ >= text_.size() || hex_digit(text_[at_]) < 0)
                            return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++at_;
        }
        return false;
    }

    // The outer object has depth 0, so a value at depth 32 passes and one at 33 fails. This bounds
    // the recursion, which a file full of `[` could otherwise drive very deep.
    bool value(int depth)
    {
        space();
        if (at_ >= text_.size() || depth > DEPTH_LIMIT)
            return false;
        char c = text_[at_];
        if (c == '"')
            return string();
        if (c == '{' || c == '[') {
            char const close = c == '{' ? '}' : ']';
            ++at_;
            // An empty container is accepted only here. After a comma the loop demands another
            // member, so `[1,]` fails.
            if (take(close))
                return true;
            do {
                if (c == '{' && !(string() && take(':')))
                    return false;
                if (!value(depth + 1))
                    return false;
            } while (take(','));
            return take(close);
        }
        if (c == 't')
            return word("true");
        if (c == 'f')
            return word("false");
        if (c == 'n')
            return word("null");
        // Any other character ends up here and is refused unless it starts a number.
        return number();
    }

    std::string_view text_;
    std::size_t at_ { 0 };
};

// The file's status without following a link; only a regular file counts.
bool regular_file(fs::path const& path, struct stat& info)
{
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// `st_mtim` in POSIX.1-2008 and on Linux, `st_mtimespec` on macOS.
template<typename Info>
std::int64_t modified_ns(Info const& info)
{
    if constexpr (requires { info.st_mtim; })
        return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    else
        return static_cast<std::int64_t>(info.st_mtimespec.tv_sec) * 1'000'000'000 + info.st_mtimespec.tv_nsec;
}

// The sidecar of a result, if it is one of ours: a regular file of a sane size
// holding one well-formed document that opens the way ours do.
std::optional<std::string> read_sidecar(fs::path const& result)
{
    int fd = ::open(convert::sidecar(result).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Stays empty when the checks below fail, so the prefix test refuses it and the descriptor is
    // closed on a single path.
    std::string text;
    // Type and size come from the open descriptor, so they describe the file being read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= SIDECAR_LIMIT) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        // `read` may deliver less than asked. If the file ends early, the text is cut to what
        // arrived and judged as it stands.
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    // The prefix is compared byte for byte, so a space after the brace is refused although the
    // checker would allow it.
    if (!text.starts_with("{\"schema_version\":") || !Checker(text).object())
        return std::nullopt;
    return text;
}

struct Entry {
    std::int64_t modified_ns;
    std::string name;
};

// Newest first; within one instant, the name that sorts last first.
bool newer(Entry const& a, Entry const& b)
{
    // Names within a folder are unique, so no two entries tie and the order is the same on each
    // call.
    if (a.modified_ns != b.modified_ns)
        return a.modified_ns > b.modified_ns;
    return a.name > b.name;
}

// Names the routes can be given back: what the upload rules accept, and not a
// sidecar itself. A "%" in a name arrives escaped.
bool addressable(std::string_view name)
{
    std::string escaped;
    // `filename` decodes percent escapes, so a file called `100%.mid` is tested as `100%25.mid`;
    // unescaped, its `%.m` would be rejected as bad hex.
    for (char c : name)
        escaped += c == '%' ? std::string_view("%25") : std::string_view(&c, 1);
    return filename(escaped).has_value() && !name.ends_with(SIDECAR_SUFFIX);
}

}

std::string library_json(fs::path const& output, std::size_t limit)
{
    std::vector<Entry> entries;
    // A folder that cannot be opened gives an empty list, still in a complete document.
    if (DIR* dir = ::opendir(output.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view sidecar_name = entry->d_name;
            if (!sidecar_name.ends_with(SIDECAR_SUFFIX))
                continue;
            // `a.mid.kluva.json` has 16 characters and the suffix 11, leaving `a.mid`, the name of
            // the result.
            std::string name(sidecar_name.substr(0, sidecar_name.size() - SIDECAR_SUFFIX.size()));
            struct stat info {};
            if (!addressable(name) || !regular_file(output / name, info))
                continue;
            entries.push_back({ modified_ns(info), std::move(name) });
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), newer);

    // The folder path may hold invalid UTF-8 and needs the lossy conversion; entry names have
    // already passed the UTF-8 check in `filename`.
    std::string out = "{\"folder\":" + quote(utf8_lossy(output.native())) + ",\"items\":[";
    std::size_t listed = 0;
    for (auto const& entry : entries) {
        // Only accepted entries count towards the limit, so a damaged sidecar does not take a
        // place in the list.
        if (listed == limit)
            break;
        auto sidecar = read_sidecar(output / entry.name);
        if (!sidecar)
            continue;
        // Zero for the first accepted item, so no comma precedes it even if earlier entries were
        // skipped.
        if (listed++)
            out += ',';
        std::int64_t const ms = entry.modified_ns / 1'000'000;
        out += "{\"name\":" + quote(entry.name) + ",\"time\":" + std::to_string(ms) + ",\"result\":" + *sidecar + "}";
    }
    out += "]}";
    return out;
}

std::optional<Prepared> published(fs::path const& path)
{
    struct stat info {};
    if (!regular_file(path, info))
        return std::nullopt;
    // `already_prepared` compares this size and time with a later call to tell whether the file
    // has changed.
    return Prepared { path, static_cast<std::uint64_t>(info.st_size), modified_ns(info) };
}

Result<fs::path> library_file(fs::path const& output, std::string_view encoded)
{
    // The decoded name holds no slash and is not `..`, so the joined path is a direct entry of
    // `output`.
    std::string name = TRY(filename(encoded));
    fs::path path = output / name;
    struct stat info {};
    if (name.ends_with(SIDECAR_SUFFIX) || !regular_file(path, info) || !read_sidecar(path))
        return fail("Result has expired. Convert again.");
    return path;
}

}
