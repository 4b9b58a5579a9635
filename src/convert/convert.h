// Conversion and inspection of one exported sound or MIDI file.
//
// `run` turns an audio file into a 24-bit WAV at 44100 or 48000 Hz whose peak
// never exceeds -1 dBFS, or a MIDI file into a normalised SMF, verifies the
// result by reading it back, and publishes it into an output folder together
// with a one-line JSON sidecar ("<result>.kluva.json"). Everything is built in
// a hidden stage inside the output folder and published by hard links under
// the first free name of the series Name.ext, Name-2.ext, ... Name-10000.ext,
// so nothing is ever overwritten and no partial file is ever visible.
//
// `inspect` tells what a file is (format, rate, channels, duration, sample
// peak, tempo, key, beat offset) without converting it.
//
// All functions are reentrant: several conversions may run at once, also into
// the same output folder.
#pragma once

#include "analysis/analysis.h"
#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kluva::convert {

namespace fs = std::filesystem;

// The highest number tried in a name series.
inline constexpr unsigned NAME_SERIES_LIMIT = 10000;

struct Options {
    std::uint32_t rate { 44100 }; // 44100 or 48000 (callers validate); ignored for MIDI
    bool normalize { false };     // also raise quiet audio to -1 dBFS; ignored for MIDI
    bool dry_run { false };       // compute everything, write nothing
    // How an audio input's tempo and key are measured; a sidecar made with
    // the precise method says so in its last member, "analysis_method".
    analysis::Method analysis { analysis::DEFAULT_METHOD };
};

struct Converted {
    analysis::Analysis analysis;
    // The published file; for a dry run, the path that would be used.
    fs::path path;
    // The sidecar document of the published file; for a dry run the document
    // {"dry_run":true,"input":…,"analysis":…,"path":…}.
    std::string json;
};

// Converts `input` (a resolved path or a staged upload) into `out` (created
// with its ancestors when needed). `name` is the file name shown to the user:
// it gives the output stem and the sidecar's "source".
Result<Converted> run(fs::path const& input, std::string_view name, fs::path const& out, Options const& options);

enum class Peak { Off, Measure };

struct Inspection {
    analysis::Analysis analysis;
    // The format document of the file, without analysis.
    std::string format;
    // One line for people, e.g. "… · 44100 Hz · 2 channel(s) · 12.35 s · sample peak 0.9800".
    std::string human;

    // The format document with "analysis" appended as its last member.
    std::string json() const;
};

// Inspects one file. Audio decodes happen in a stage made inside `scratch`
// and removed before returning.
Result<Inspection> inspect(fs::path const& input, Peak peak, fs::path const& scratch,
    analysis::Method method = analysis::DEFAULT_METHOD);

// The format document of a file for the catalog: no sample peak, no analysis.
Result<std::string> metadata(fs::path const& path);

// Removes the abandoned stages (see Stage) in `folder` and in its stems
// subfolders. An abandoned stage of a conversion killed between publishing
// its result and its sidecar is finished first: the sidecar it had written
// for that result is published beside it. Stages held by running processes,
// this one's included, are never touched.
void sweep_stale_stages(fs::path const& folder);

// The sidecar path of a result: its full path with ".kluva.json" appended.
fs::path sidecar(fs::path const& path);

// The output stem for a presented file name: its last component without the
// last extension; "Export" when that is empty or not valid UTF-8.
std::string stem(std::string_view name);

// Candidate k (1..NAME_SERIES_LIMIT) of the name series: "stem.ext" for k = 1,
// "stem-k.ext" otherwise, inside `out`.
fs::path available(fs::path const& out, std::string_view stem, std::string_view ext, unsigned k);

// Largest absolute sample of `input` decoded at `rate` into stage/"original.wav".
Result<double> input_peak(fs::path const& input, fs::path const& stage, std::uint32_t rate);

// Tempo, key and beat offset of `input` decoded at 22050 Hz into stage/"analysis.wav".
Result<analysis::Analysis> analyze_file(fs::path const& input, fs::path const& stage,
    analysis::Method method = analysis::DEFAULT_METHOD);

// The private scratch folder that the command line uses for inspections and
// dry runs (the per-user temporary folder).
fs::path scratch_dir();

}
