/*
 * Polls an inbox folder and converts each file once its size and modification time have stopped
 * changing. `Watch::run` repeats `cycle`, which scans, sorts, drops vanished files from
 * `pending_`, and passes settled files to `process`. Outcomes are kept under a fingerprint of
 * path, size and time, so a finished or failed file is skipped until it changes. That record is
 * written before the conversion as well as after it, and a locked file in the state folder keeps a
 * second watcher off the same records. Progress reaches other threads through `Status`, under its
 * mutex.
 */
#include "watch/watch.h"

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "catalog/catalog.h"
#include "connector/connector.h"
#include "convert/convert.h"
#include "json/json.h"
#include "platform/signals.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::watch {

namespace {

// Compared with the lower-cased extension, so entries must be lower case and have no dot.
constexpr std::string_view IGNORED_EXTENSIONS[] = { "tmp", "part", "partial", "download", "crdownload", "band" };

// For messages and JSON alone: invalid bytes may be altered here, so fingerprints and comparisons
// use the native path instead.
std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

// Whether `path` is `base` or lies below it, comparing whole components.
bool is_within(fs::path const& path, fs::path const& base)
{
    // "/a/b/c" is within "/a/b", but "/a/bc" is not, although its text begins the same way. Both
    // paths should be resolved first, since ".." and links are not interpreted here.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

// The path must exist, because `fs::canonical` fails otherwise; `create` and `process` therefore
// make their folders first.
Result<fs::path> resolve(fs::path const& path)
{
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return fail_errno(error.value());
    return resolved;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// Reads one code point of possibly invalid UTF-8 at `pos`; returns its
// length, or 0 when the bytes there are not a valid sequence.
size_t code_point_at(std::string_view text, size_t pos, char32_t& out)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    // The high bits of the lead byte give the length. A continuation byte (0x80 to 0xBF) matches
    // none of the patterns and gives 0, which lets `trim` probe backwards for the start of a
    // character.
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || pos + length > text.size() || !is_utf8(text.substr(pos, length)))
        return 0;
    // The lead byte gives its low bits and each later byte adds six. For C3 A9 that is 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (byte(pos + i) & 0x3F);
    out = c;
    return length;
}

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text)
{
    for (;;) {
        char32_t c;
        size_t length = text.empty() ? 0 : code_point_at(text, 0, c);
        if (length == 0 || !json::is_whitespace(c))
            break;
        text.remove_prefix(length);
    }
    for (;;) {
        bool trimmed = false;
        // The last character has an unknown length, so suffixes of 1 to 4 bytes are tried until
        // one is exactly one code point. For a two-byte character the first try sees a
        // continuation byte and fails, and the second succeeds. If none fits, the bytes are
        // invalid and trimming stops.
        for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
            char32_t c;
            if (code_point_at(text, text.size() - length, c) == length) {
                if (json::is_whitespace(c)) {
                    text.remove_suffix(length);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed)
            break;
    }
    return text;
}

// Path order, component by component. Scanned paths have no empty or "."
// components, so this is byte order with the separator below every other
// byte ("a/b" before "a.b/c", as the components "a" < "a.b" say).
bool path_before(fs::path const& a, fs::path const& b)
{
    std::string_view x = a.native();
    std::string_view y = b.native();
    size_t common = std::min(x.size(), y.size());
    size_t i = 0;
    // Scanned paths share long folder prefixes, so equal stretches are skipped eight bytes at a
    // time; the next loop finds the exact byte that differs.
    while (i + 8 <= common && std::memcmp(x.data() + i, y.data() + i, 8) == 0)
        i += 8;
    while (i < common && x[i] == y[i])
        ++i;
    if (i == common)
        return x.size() < y.size();
    // The unsigned conversion puts bytes from 0x80 up after ASCII, whatever the sign of `char`.
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    return rank(x[i]) < rank(y[i]);
}

// Open descriptors of the folders of one cycle's candidates, so each file's
// metadata is read relative to its folder instead of walking its whole path.
class Folders {
public:
    Folders() = default;
    Folders(Folders const&) = delete;
    Folders& operator=(Folders const&) = delete;
    ~Folders()
    {
        for (auto const& [path, fd] : open_)
            ::close(fd);
    }

    // The descriptor of `folder`, or the error of opening it.
    Result<int> get(std::string_view folder)
    {
        // A linear search does, as there is one entry per folder rather than per file. A failed
        // open is not remembered, so the next file of that folder tries again.
        for (auto const& [path, fd] : open_) {
            if (path == folder)
                return fd;
        }
        int fd = ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail_errno();
        open_.emplace_back(std::string(folder), fd);
        return fd;
    }

private:
    std::vector<std::pair<std::string, int>> open_;
};

// The modification time of a stat record: `st_mtim` in POSIX.1-2008 and on
// Linux, `st_mtimespec` on macOS.
template<typename Info>
std::pair<std::int64_t, std::int64_t> modified(Info const& info)
{
    // This has to be a template: in one, the branch for the member that the platform lacks is
    // discarded without being compiled.
    if constexpr (requires { info.st_mtim; })
        return { info.st_mtim.tv_sec, info.st_mtim.tv_nsec };
    else
        return { info.st_mtimespec.tv_sec, info.st_mtimespec.tv_nsec };
}

std::string fingerprint_of(fs::path const& path, struct stat const& info)
{
    auto [seconds, nanoseconds] = modified(info);
    return fingerprint(path, static_cast<std::uint64_t>(info.st_size), seconds, nanoseconds);
}

// 127.6 becomes 128 and 70000 becomes 65535. An unknown tempo stays empty, which `status_json`
// shows as null, whereas NaN becomes 0: clamping would leave it NaN, and converting that to an
// integer is undefined.
std::optional<std::uint16_t> rounded_tempo(std::optional<double> bpm)
{
    if (!bpm)
        return std::nullopt;
    double value = std::round(*bpm);
    if (std::isnan(value))
        return std::uint16_t(0);
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

// The metadata of a candidate read through its folder's descriptor, links not
// followed; nothing when the file has vanished since the scan or is not a
// regular file.
Result<std::optional<struct stat>> regular_file(Folders& folders, fs::path const& path)
{
    std::string const& text = path.native();
    size_t slash = text.rfind('/');
    auto folder = folders.get(std::string_view(text).substr(0, slash));
    if (!folder) {
        if (folder.error().os_error() == ENOENT)
            return std::nullopt;
        return fail(text.substr(0, slash) + ": " + folder.error().text());
    }
    struct stat info;
    // The name after the last slash is looked up inside the open folder. With links not followed,
    // a file replaced by a link since the scan fails the regular-file test below and is skipped.
    if (::fstatat(*folder, text.c_str() + slash + 1, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return fail(path_text(path) + ": " + Error::from_errno().text());
    }
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

// A folder problem that does not end the watch: the status's last error and
// one line on standard error. Nothing but the update is done under the status
// lock, which the server's status route takes too.
void report_problem(Status& status, std::string text)
{
    {
        std::lock_guard guard(status.mutex);
        status.last_error = text;
    }
    console::line(STDERR_FILENO, std::move(text));
}

// One processed item in the shared status and on the terminal: "Processed"
// on standard output, or the failure on standard error.
void report(Status& status, std::string const& shown, std::optional<std::string> const& message, std::optional<std::uint16_t> tempo)
{
    std::string line = message ? shown + ": " + *message : "Processed " + shown;
    {
        std::lock_guard guard(status.mutex);
        status.last_item = shown;
        if (message) {
            status.last_error = line;
        } else {
            // A failure changes neither `processed` nor `recent`. New entries go to the front, so
            // once the limit is passed the one dropped at the back is the oldest.
            status.processed += 1;
            status.recent.push_front({ shown, tempo });
            if (status.recent.size() > RECENT_LIMIT)
                status.recent.pop_back();
        }
    }
    console::line(message ? STDERR_FILENO : STDOUT_FILENO, std::move(line));
}

}

Result<Config> Config::defaults(fs::path output)
{
    Config config;
    config.inbox = TRY(output_dir()) / "Inbox";
    config.output = std::move(output);
    return config;
}

// Appends the convertible files of the inbox and of its direct subfolders to `into`, in the order
// the system lists them; the caller sorts. Recursion ends at `Level::Stems`, so deeper folders are
// ignored. With `unreadable` given, a stems folder that cannot be opened or listed adds a message
// there and the scan goes on.
Result<void> scan(fs::path const& folder, Level level, fs::path const& skip, std::vector<fs::path>& into,
    std::vector<std::string>* unreadable)
{
    // A failure names the path it concerns; an entry or subfolder that
    // vanished between its listing and its reading is simply not there.
    auto failure = [](fs::path const& path) { return fail(path_text(path) + ": " + Error::from_errno().text()); };
    // One stems folder the watcher may not read (another user's, a mount
    // gone stale) must not keep it from the rest of the inbox.
    auto stems_failure = [&](fs::path const& path) -> Result<void> {
        if (level != Level::Stems || !unreadable)
            return failure(path);
        unreadable->push_back(path_text(path) + ": " + Error::from_errno().text());
        return {};
    };
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (level == Level::Stems && errno == ENOENT)
            return {};
        return stems_failure(folder);
    }
    // Closes the listing on each of the returns below, including those hidden in `TRY`.
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer { dir };

    // `skip` can only be an entry of this folder when its parent is this
    // folder; then one name comparison per entry does.
    bool skip_here = !skip.empty() && skip.has_filename() && skip.parent_path() == folder;
    std::string skip_name = skip_here ? skip.filename().native() : std::string();

    for (;;) {
        // `readdir` returns null both at the end and on an error, and leaves `errno` alone at the
        // end. Without this reset an old error would look like a failed listing.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            // Files already found in a stems folder stay in `into` when its listing breaks off,
            // and are still processed.
            if (errno != 0)
                return stems_failure(folder);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (skip_here && name == skip_name)
            continue;
        if (name.starts_with('.'))
            continue;
        // "Song.WAV" gives "wav", and a name without a dot gives an empty extension.
        size_t dot = name.rfind('.');
        std::string extension = dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
        // This comes before the type check, so it covers folders too: one named "Song.band" is not
        // entered.
        if (std::ranges::find(IGNORED_EXTENSIONS, std::string_view(extension)) != std::end(IGNORED_EXTENSIONS))
            continue;

        // Some file systems do not report a type and give `DT_UNKNOWN`; only then is a stat call
        // spent on the entry.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info;
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return failure(folder / name);
            }
            // `DT_LNK` stands here for anything that is neither a folder nor a regular file, all
            // of which is skipped below.
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            if (level == Level::Inbox)
                TRY(scan(folder / name, Level::Stems, skip, into, unreadable));
            continue;
        }
        if (type != DT_REG)
            continue;
        if (!connector::supported(extension))
            continue;
        // MIDI files are taken from the inbox itself but not from a stems folder.
        if (level == Level::Stems && (extension == "mid" || extension == "midi"))
            continue;
        into.push_back(folder / name);
    }
    return {};
}

// Builds the whole document under the status lock, so the counts and lists belong to the same
// moment. `quote` escapes the texts.
std::string status_json(Status const& status, bool running, fs::path const& inbox, std::string_view job_error)
{
    std::lock_guard guard(status.mutex);
    std::string out = "{\"running\":";
    out += running ? "true" : "false";
    out += ",\"inbox\":";
    out += quote(path_text(inbox));
    out += ",\"processed\":";
    out += std::to_string(status.processed);
    out += ",\"last_item\":";
    out += quote(status.last_item);
    out += ",\"last_error\":";
    // An error of the job itself takes precedence over the last item or folder problem.
    out += quote(job_error.empty() ? std::string_view(status.last_error) : job_error);
    out += ",\"recent\":[";
    for (size_t i = 0; i < status.recent.size(); ++i) {
        if (i)
            out += ",";
        out += quote(status.recent[i].path);
    }
    // This list runs parallel to "recent": the same index means the same item. Two items, the
    // second without a tempo, give [128,null].
    out += "],\"recent_bpms\":[";
    for (size_t i = 0; i < status.recent.size(); ++i) {
        if (i)
            out += ",";
        auto const& bpm = status.recent[i].bpm;
        out += bpm ? std::to_string(*bpm) : "null";
    }
    out += "]}";
    return out;
}

// Path "/a" of 5 bytes, modified at 1 s and 2 ns, gives "2f61:5:1000000002". Hexadecimal keeps
// quotes and line breaks in a file name out of the key, which `parse_records` and `render_records`
// rely on as neither handles escapes in keys. Changing the format would make recorded files count
// as new.
std::string fingerprint(fs::path const& path, std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string const& bytes = path.native();
    std::string out;
    out.reserve(bytes.size() * 2 + 48);
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
    out += ':';
    out += std::to_string(size);
    out += ':';
    // Seconds times 10^9 leaves the 64-bit range after the year 2262, so the
    // sum is formed in 128 bits.
    __int128 total = static_cast<__int128>(mtime_seconds) * 1000000000 + mtime_nanoseconds;
    // Every time before 2262 fits 64 bits, where conversion is far cheaper
    // than 128-bit division; a watch cycle makes one fingerprint per file.
    if (total >= INT64_MIN && total <= INT64_MAX) {
        // The longest 64-bit value has 19 digits and a sign, so 24 bytes suffice.
        char text[24];
        auto [end, error] = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(total));
        out.append(text, end);
        return out;
    }
    bool negative = total < 0;
    // Negating after the conversion to unsigned is defined even for the lowest value, which has no
    // positive counterpart.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(total) : static_cast<unsigned __int128>(total);
    char digits[48];
    size_t count = 0;
    do {
        // Digits come out lowest first and are appended in reverse below. A 128-bit value has at
        // most 39, so the buffer holds them.
        digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        out += '-';
    while (count > 0)
        out += digits[--count];
    return out;
}

// `lstat` describes a link itself, not its target, as the stat calls of a cycle do.
Result<std::string> fingerprint(fs::path const& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return fail_errno();
    return fingerprint_of(path, info);
}

// Reads the layout that `render_records` writes, one record per line, and is not a general JSON
// parser. The line "2f61:5:1000000002":null, gives that key and the value null, which stays
// unparsed JSON text. A key that appears twice keeps its last value, and blank lines are ignored.
Result<Records> parse_records(std::string_view text)
{
    text = trim(text);
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        return fail("Malformed watch.json");
    std::string_view inner = text.substr(1, text.size() - 2);
    Records records;
    size_t start = 0;
    // `start` may equal the size, for the empty last line; `end + 1` then takes it past the size
    // and ends the loop.
    while (start <= inner.size()) {
        size_t end = inner.find('\n', start);
        if (end == std::string_view::npos)
            end = inner.size();
        std::string_view line = inner.substr(start, end - start);
        start = end + 1;
        if (end < inner.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        while (line.ends_with(','))
            line.remove_suffix(1);
        if (!line.starts_with('"'))
            return fail("Malformed watch record");
        line.remove_prefix(1);
        size_t separator = line.find("\":");
        if (separator == std::string_view::npos)
            return fail("Malformed watch record");
        records.insert_or_assign(std::string(line.substr(0, separator)), std::string(line.substr(separator + 2)));
    }
    return records;
}

// Keys and values are written as they stand, so values must already be JSON without line breaks.
// No records give an opening brace, a line break and a closing brace, which `parse_records` reads
// back as empty.
std::string render_records(Records const& records)
{
    std::string out = "{\n";
    bool first = true;
    for (auto const& [key, value] : records) {
        if (!first)
            out += ",\n";
        out += '"';
        out += key;
        out += "\":";
        out += value;
        first = false;
    }
    if (!first)
        out += '\n';
    out += '}';
    return out;
}

// Written out by hand because of the lock descriptor; a new field must be added to this list or it
// is lost when `create` hands its watcher to `run`.
Watch::Watch(Watch&& other) noexcept
    : inbox_(std::move(other.inbox_))
    , output_(std::move(other.output_))
    , rate_(other.rate_)
    , normalize_peak_(other.normalize_peak_)
    , analysis_(other.analysis_)
    , reveal_(other.reveal_)
    , open_garageband_(other.open_garageband_)
    , state_(std::move(other.state_))
    , pending_(std::move(other.pending_))
    , records_(std::move(other.records_))
    , recorded_(std::move(other.recorded_))
    , lock_fd_(other.lock_fd_)
    , inbox_missing_(other.inbox_missing_)
    , unreadable_(std::move(other.unreadable_))
{
    // Otherwise the moved-from watcher's destructor would close the descriptor and release the
    // lock that this one now relies on.
    other.lock_fd_ = -1;
}

Watch::~Watch()
{
    // Closing the descriptor also releases the `flock` lock.
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

Result<Watch> Watch::create(Config config, fs::path state)
{
    TRY(make_directories(config.inbox));
    TRY(make_directories(config.output));
    Watch watch;
    // Resolved paths make the comparison below see through links and relative spellings, and
    // `settled` needs an inbox path free of links. An output folder below the inbox is allowed;
    // `cycle` has the scan skip it.
    watch.inbox_ = TRY(resolve(config.inbox));
    watch.output_ = TRY(resolve(config.output));
    if (watch.inbox_ == watch.output_)
        return fail("Inbox and output must be different folders");
    TRY(make_directories(state));

    watch.lock_fd_ = ::open((state / LOCK_FILE).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (watch.lock_fd_ < 0)
        return fail_errno();
    // Taken before the records are read, so that two watchers cannot load the same file and
    // overwrite each other's entries. `LOCK_NB` makes a second watcher fail at once instead of
    // waiting.
    if (::flock(watch.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        return fail(std::string("Cannot acquire watcher lock: ")
            + (errno == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                                    : "lock acquisition failed due to I/O error"));
    }

    // A missing file means a first run with no records. Another read error or malformed content
    // stops the start, since going on without the records would convert old files again.
    auto text = read_file(state / RECORDS_FILE);
    if (text)
        watch.records_ = TRY(parse_records(*text));
    else if (!text.error().is_not_found())
        return fail(text.error());
    for (auto const& [key, value] : watch.records_)
        watch.recorded_.insert(key);

    watch.rate_ = config.rate;
    watch.normalize_peak_ = config.normalize_peak;
    watch.analysis_ = config.analysis;
    watch.reveal_ = config.reveal;
    watch.open_garageband_ = config.open_garageband;
    watch.state_ = std::move(state);
    return watch;
}

// Null stands for success and a text for the failure. The second call for an item replaces the
// interruption mark left by the first. `recorded_` has to gain each new key, because `settled`
// looks there and not in `records_`.
Result<void> Watch::record(std::string const& fingerprint, std::optional<std::string_view> text)
{
    auto [entry, inserted] = records_.insert_or_assign(fingerprint, text ? quote(*text) : std::string("null"));
    if (inserted)
        recorded_.insert(entry->first);
    return atomic(state_ / RECORDS_FILE, render_records(records_));
}

Result<std::optional<std::uint16_t>> Watch::process(fs::path const& path)
{
    fs::path parent = path.parent_path();
    if (parent.empty())
        return fail("Missing source folder");
    fs::path destination;
    if (parent == inbox_) {
        destination = output_;
    } else {
        fs::path name = parent.filename();
        if (name.empty())
            return fail("Missing stems folder name");
        // A file in the stems folder "Kit" goes to "Kit" below the output. The folder is resolved
        // after it is made, because an existing link of that name could lead elsewhere.
        fs::path wanted = output_ / name;
        TRY(make_directories(wanted));
        destination = TRY(resolve(wanted));
        bool inside_output = is_within(destination, output_);
        bool inside_inbox = is_within(destination, inbox_);
        // With output "/out" and inbox "/out/in", a stems folder named "in" would send results
        // into the inbox, so it is refused. With output "/in/out" below inbox "/in", each
        // destination lies in the inbox by design and passes.
        if (!inside_output || (inside_inbox && !is_within(output_, inbox_)))
            return fail("Stems destination overlaps inbox or escapes output");
    }

    convert::Options options;
    options.rate = rate_;
    options.normalize = normalize_peak_;
    options.analysis = analysis_;
    options.dry_run = false;
    auto converted = TRY(convert::run(path, path_text(path.filename()), destination, options));
    // An error from here on counts as the item's failure although the conversion succeeded, and
    // `cycle` records it as one.
    TRY(catalog::upsert(state_, converted.path, converted.analysis.bpm));
    if (reveal_)
        TRY(bridge::open(converted.path, true));
    if (open_garageband_)
        TRY(bridge::open(converted.path, false));
    return rounded_tempo(converted.analysis.bpm);
}

// `list` must be sorted by `path_before`, the order the binary search uses. A file that left the
// scan and comes back starts its wait anew, and a vanished one cannot keep a run with
// `Until::Idle` going.
void Watch::forget_vanished(std::vector<fs::path> const& list)
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (std::binary_search(list.begin(), list.end(), fs::path(it->first), path_before))
            ++it;
        else
            it = pending_.erase(it);
    }
}

// True once the same fingerprint has been seen for at least `SETTLE_TIME`. A file still being
// copied grows between cycles, so its fingerprint changes and the wait restarts.
Result<bool> Watch::settled(fs::path const& path, std::string const& fingerprint)
{
    std::string const& text = path.native();
    // A recorded item is skipped before its path is resolved: the outcome
    // is the same, and resolving every recorded file of a large inbox
    // would dominate the cost of a cycle.
    if (recorded_.contains(fingerprint)) {
        if (!pending_.empty())
            pending_.erase(text);
        return false;
    }
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        if (error.value() == ENOENT)
            return false;
        return fail(path_text(path) + ": " + Error::from_errno(error.value()).text());
    }
    // A difference means that a link lies on the way. Such a file is not added to `pending_`, so
    // it does not hold up an idle run.
    if (resolved != path)
        return false;

    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    auto now = std::chrono::steady_clock::now();
    auto waiting = pending_.find(text);
    if (waiting == pending_.end() || waiting->second.fingerprint != fingerprint) {
        pending_.insert_or_assign(text, Pending { fingerprint, now });
        return false;
    }
    return now - waiting->second.first_seen >= SETTLE_TIME;
}

Result<bool> Watch::cycle(Status& status, std::atomic<bool> const& stop)
{
    std::vector<fs::path> list;
    std::vector<std::string> unreadable;
    auto scanned = scan(inbox_, Level::Inbox, output_, list, &unreadable);
    if (!scanned) {
        // An inbox that is gone, replaced by a file or unreadable is watched
        // for until it can be listed again; meanwhile the status says why
        // nothing arrives.
        if (!inbox_missing_) {
            // Set so that an outage is reported once and not in each cycle; a successful scan
            // clears it.
            inbox_missing_ = true;
            report_problem(status, scanned.error().text());
        }
        pending_.clear();
        return false;
    }
    inbox_missing_ = false;
    // Problems already known from the last cycle are not repeated. Since the list is then
    // replaced, a folder that recovers and fails again is reported again.
    for (auto const& problem : unreadable) {
        if (std::ranges::find(unreadable_, problem) == unreadable_.end())
            report_problem(status, problem);
    }
    unreadable_ = std::move(unreadable);
    std::sort(list.begin(), list.end(), path_before);
    forget_vanished(list);

    Folders folders;
    for (auto const& path : list) {
        // Checked between items, so a conversion that has begun is finished and recorded before
        // the watch stops.
        if (stop.load() || signals::requested())
            break;
        auto info = TRY(regular_file(folders, path));
        if (!info)
            continue;
        // Taken before the conversion and used for both records. If the file changes meanwhile,
        // the next cycle sees another fingerprint and treats it as new.
        std::string print = fingerprint_of(path, *info);
        if (!TRY(settled(path, print)))
            continue;

        // If the program dies during the conversion, this mark remains and the item is skipped at
        // the next start instead of being tried again. A failure to write it ends the watch before
        // the item is touched.
        TRY(record(print, INTERRUPTED_TEXT));
        auto tempo = process(path);
        std::optional<std::string> message;
        if (!tempo)
            message = tempo.error().text();
        TRY(record(print, message));
        pending_.erase(path.native());
        report(status, path_text(path), message, tempo ? *tempo : std::nullopt);
    }
    return !pending_.empty();
}

// Owns the watcher, so the lock is held until this returns. Null `status` or `stop` is replaced by
// a private one. A failed item or an unlistable inbox does not end the loop, but an error from
// `cycle`, such as records that cannot be written, does.
Result<void> Watch::run(Watch watch, Until until, std::shared_ptr<Status> status, StopFlag stop)
{
    if (!status)
        status = std::make_shared<Status>();
    if (!stop)
        stop = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
        bool pending = TRY(watch.cycle(*status, *stop));
        // Tested after the cycle, so an idle run makes at least one pass, and a new file keeps it
        // going until it has settled and been processed.
        if ((until == Until::Idle && !pending) || stop->load() || signals::requested())
            return {};
        std::this_thread::sleep_for(CYCLE_PAUSE);
    }
}

}
