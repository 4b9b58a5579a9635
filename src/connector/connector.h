// "Connector" names export classification: where the files other music tools
// export connect to Kluva.
//
// Which exported files the system takes. Extensions decide what a folder walk
// collects; the first bytes of a file decide whether it is MIDI or audio.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kluva::connector {

enum class Kind { Audio, Midi, Folder };

// Whether `extension` (already ASCII lower-cased, without the dot) is one of
// wav wave aif aiff aifc flac mp3 ogg m4a aac mid midi.
bool supported(std::string_view extension);

// Folder (links followed), else MIDI when the file starts with "MThd", else
// audio. Fails with "Expected a regular file: <path>" for anything that is
// neither a folder nor a regular file (or is missing), and with "failed to
// fill whole buffer" for a file shorter than 4 bytes. Reads 4 bytes at most.
Result<Kind> classify(std::filesystem::path const& path);

// Every supported file below `folder`, sorted component by component. Links
// are never followed inside the walk; hidden folders, ".band" packages and
// `exclude` (compared component by component) are not entered. A file system
// error ends the walk and is returned (no partial list is given), unless the
// caller takes skipped entries:
//
// With `skipped`, a subfolder or entry below `folder` that cannot be read (a
// path too long for the system, a folder without permission) is recorded
// there with its error and the walk goes on; without it, such an entry ends
// the walk with its error.
using Skipped = std::vector<std::pair<std::filesystem::path, Error>>;
Result<std::vector<std::filesystem::path>> files(std::filesystem::path const& folder,
    std::optional<std::filesystem::path> const& exclude = std::nullopt, Skipped* skipped = nullptr);

}
