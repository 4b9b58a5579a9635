// The local catalog of prepared sounds: one text file, "index.json", in a
// fixed line layout that readers scan line by line:
//
//     [
//     {"path":"…", "bpm":120, "key":"am", "instrument":"bass", "media":{…}},
//     {"path":"…", "bpm":null, "key":null, "instrument":null, "media":{…}}
//     ]
//
// (an index without rows is "[", an empty line, "]"). Every row is one line
// that begins with "{"; readers look only at such lines and drop the commas
// after them, so a row can be found, replaced or matched without a JSON
// parser.
//
// Writers (`index`, `upsert`) hold an exclusive flock on "index.lock" beside
// the index while they read and rewrite it, so writers in several processes
// never lose each other's rows. `search` reads without the lock: the index is
// only ever replaced whole (`atomic`), so it never sees half a file.
#pragma once

#include "base/command.h"
#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::catalog {

namespace fs = std::filesystem;

inline constexpr char const* INDEX_FILE = "index.json";
inline constexpr char const* LOCK_FILE = "index.lock";
inline constexpr char const* NO_CATALOG = "No catalog yet. Run kluva index FOLDER first.";

// One row. `media` is the file's format document (`convert::metadata`),
// inserted as it is. The tempo is `bpm` rounded when it is a finite positive
// number, else the first name token that reads as a tempo between 40 and 300;
// key and instrument are words of the lower-cased file stem.
std::string row(fs::path const& path, std::string_view media, std::optional<double> bpm);

// The lower-cased tokens of a file stem: runs of Unicode letters, digits and
// "#"; everything else separates.
std::vector<std::string> tokens(std::string_view stem);

// Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string lower(std::string_view text);

// The rows of an index text: its lines that begin with "{", each without the
// commas that follow it, in file order.
std::vector<std::string_view> rows(std::string_view index_text);

// The whole index file for these rows.
std::string render(std::vector<std::string_view> const& rows);

// Whether `line` (without its commas) is a row as the index writes it: one
// complete JSON object that opens with its path. Anything else (a line cut
// short, a line another program mangled) is not a row.
bool is_row(std::string_view line);

// The rows of `index_text` that match every term of `query`, as the search
// result text "[row,\nrow]" ("[]" without a match).
std::string search_text(std::string_view index_text, std::string_view query);

// Exclusive lock on <directory>/index.lock, held until the object is dropped.
class Lock {
public:
    explicit Lock(int fd) : fd_(fd) {}
    Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Lock& operator=(Lock&&) = delete;
    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;
    ~Lock();

private:
    int fd_;
};

// Creates `directory` if needed, opens (or creates, mode 0666) its
// "index.lock" and blocks until it holds the exclusive lock.
Result<Lock> index_lock(fs::path const& directory);

// Rebuilds the index in the state folder from the supported files below
// `folder`. Files whose media cannot be described are reported on standard
// error ("Skipping {path}: {error}") and left out. Returns the rows written.
Result<std::size_t> index(fs::path const& folder);

// Adds the row of `file` to <directory>/index.json, replacing (and moving to
// the end) any earlier row for the same path. A missing index counts as empty.
Result<void> upsert(fs::path const& directory, fs::path const& file, std::optional<double> bpm);

// The merge step of `upsert`: under the lock, drops the rows of `file` from
// <directory>/index.json and appends `row`.
Result<void> replace_row(fs::path const& directory, fs::path const& file, std::string_view row);

// Searches the index in the state folder.
Result<std::string> search(std::string_view query);

// `index FOLDER` and `search QUERY ...`.
Result<void> index_command(cli::Args const& args);
Result<void> search_command(cli::Args const& args);

}
