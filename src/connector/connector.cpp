/*
 * Tells exported files apart by two separate tests: a folder walk goes by the file extension,
 * while a single path is opened and judged by its first four bytes. The walk takes folders from a
 * stack, pushes the subfolders it accepts and collects supported regular files, which are sorted
 * at the end because directory listings come in no fixed order. Paths are split into components
 * both for that sort and for recognising the excluded folder. An accepted extension says nothing
 * about content: a ".mid" file of four bytes or more without "MThd" at its start still classifies
 * as audio.
 */
#include "connector/connector.h"

#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::connector {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of longer UTF-8 sequences pass
// unchanged.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The part of a file name after its last dot; a name whose only dot is its
// first character (".take") has none. Not valid UTF-8 counts as none.
std::string lower_extension(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string_view extension = name.substr(dot + 1);
    if (!is_utf8(extension))
        return {};
    return ascii_lower(extension);
}

// Path components as a path comparison sees them: repeated separators and
// inner "." parts do not count, a trailing separator does not count.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    if (path.starts_with('/'))
        out.push_back("/");
    std::size_t at = 0;
    bool first = true;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(at, end - at);
        // A "." that opens a relative path is kept, so "./a" gives "." and "a", while "a/./b" and
        // "a//b" both give "a" and "b".
        if (!part.empty() && (part != "." || (first && out.empty())))
            out.push_back(part);
        if (!part.empty())
            first = false;
        at = end + 1;
    }
    return out;
}

bool same_path(fs::path const& a, fs::path const& b) { return components(a.native()) == components(b.native()); }

// Owns an open directory stream and closes it on every way out of the walk, including the early
// returns hidden in TRY. It must be given a stream that did open, since the destructor closes it
// without a null test.
class Directory {
public:
    explicit Directory(DIR* dir) : dir_(dir) {}
    Directory(Directory const&) = delete;
    Directory& operator=(Directory const&) = delete;
    ~Directory() { ::closedir(dir_); }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

}

bool supported(std::string_view extension)
{
    static constexpr std::string_view ACCEPTED[] { "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "m4a", "aac",
        "mid", "midi" };
    return std::find(std::begin(ACCEPTED), std::end(ACCEPTED), extension) != std::end(ACCEPTED);
}

Result<Kind> classify(fs::path const& path)
{
    struct stat info {};
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode))
        return Kind::Folder;
    if (!exists || !S_ISREG(info.st_mode))
        return fail("Expected a regular file: " + utf8_lossy(path.native()));

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    char head[4];
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for, so the loop goes on until four have arrived
    // or the file ends.
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept before close, which may change errno.
            int code = errno;
            ::close(fd);
            return fail_errno(code);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < sizeof head)
        return fail("failed to fill whole buffer");
    return std::string_view(head, 4) == "MThd" ? Kind::Midi : Kind::Audio;
}

Result<std::vector<fs::path>> files(fs::path const& folder, std::optional<fs::path> const& exclude, Skipped* skipped)
{
    std::vector<fs::path> found;
    // An explicit stack: deep trees must not exhaust the call stack.
    std::vector<fs::path> todo { folder };
    while (!todo.empty()) {
        fs::path current = std::move(todo.back());
        todo.pop_back();

        // Below the folder given, an entry that cannot be read is skipped
        // when the caller asked for that.
        auto skip = [&](fs::path const& path) -> Result<void> {
            // Read first, before another call can overwrite errno. A failure on the folder the
            // caller named is returned even when `skipped` is given.
            int const code = errno;
            if (!skipped || path == folder)
                return fail_errno(code);
            skipped->emplace_back(path, Error::from_errno(code));
            return {};
        };
        DIR* raw = ::opendir(current.c_str());
        if (!raw) {
            TRY(skip(current));
            continue;
        }
        Directory dir(raw);
        for (;;) {
            // readdir returns null both at the end and on an error; only an errno that was zero
            // beforehand tells the two apart.
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0)
                    TRY(skip(current));
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            fs::path child = current / std::string(name);

            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                // Some file systems do not report types in the listing.
                struct stat info {};
                if (::lstat(child.c_str(), &info) != 0) {
                    TRY(skip(child));
                    continue;
                }
                // Links and special files share DT_LNK here, which neither branch below takes, so
                // both are left out.
                type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
            }

            if (type == DT_REG) {
                if (supported(lower_extension(name)))
                    found.push_back(std::move(child));
            } else if (type == DT_DIR) {
                if (utf8_lossy(name).starts_with('.') || lower_extension(name) == "band")
                    continue;
                // Compares spelling only, so the folder and `exclude` must be resolved the same
                // way by the caller. The starting folder itself is not compared.
                if (exclude && same_path(child, *exclude))
                    continue;
                todo.push_back(std::move(child));
            }
        }
    }

    // Comparing components instead of whole strings keeps a folder's files together: "a/x" comes
    // before "a-b/x", although "-" sorts before "/" as a byte.
    std::sort(found.begin(), found.end(), [](fs::path const& a, fs::path const& b) {
        auto ca = components(a.native());
        auto cb = components(b.native());
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
    return found;
}

}
