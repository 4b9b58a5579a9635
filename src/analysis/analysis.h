// What the system measured about a sound or a MIDI file, and how it says so.
//
// `Analysis` is filled by `analysis::audio` (a decoded 22050 Hz float wave) and
// by the MIDI analysis (which also lists its tempo changes). Its two texts are
// fixed byte for byte because sidecar files, the server and the command line
// all carry them unchanged:
//   json()  — one line, members in a fixed order, no white space;
//   human() — "BPM … · Key … · Beat offset …", plus a "Tempo changes" line
//             when the record has any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::pcm {
class Wave;
}

#include "base/error.h"

namespace kluva::analysis {

// How a sound is measured. `Standard` is the fixed recipe whose figures never
// change; `Precise` reads the same frames (onset envelope and spectral peaks)
// but decides tempo and key with more evidence: a comb over many beat
// multiples for the tempo, and for the key harmonic-aware profiles, bass and
// cadence evidence and the sound's own tuning. It costs a few per cent more.
enum class Method { Standard, Precise };

// What the commands, the server and the watched folder use unless told
// otherwise: the standard method misreads too many real songs (128.6 BPM for
// a 128 BPM loop, half of 140) for a musician to set a project from it.
inline constexpr Method DEFAULT_METHOD = Method::Precise;

// "standard" or "precise"; anything else fails with
// "Analysis must be standard or precise".
Result<Method> method(std::string_view name);

// One tempo event of a MIDI file: its position in ticks of the source file.
struct TempoChange {
    std::uint64_t tick { 0 };
    double bpm { 0 };

    bool operator==(TempoChange const&) const = default;
};

// A tempo a musician might mean instead of the measured one, and how it
// relates to it.
enum class Relation { Double, Half, ThreeHalves, TwoThirds };

// "double", "half", "three_halves", "two_thirds".
std::string_view relation_name(Relation relation);

struct TempoAlternative {
    double bpm { 0 };
    Relation relation { Relation::Double };
    double confidence { 0 };

    bool operator==(TempoAlternative const&) const = default;
};

// A runner-up key: "<pitch> major|minor" and its confidence.
struct KeyAlternative {
    std::string key;
    double confidence { 0 };

    bool operator==(KeyAlternative const&) const = default;
};

struct Analysis {
    // Absent values stay absent; a confidence whose value is absent is 0.
    std::optional<double> bpm;
    double bpm_confidence { 0 };
    std::optional<std::string> key; // e.g. "F# minor", "Bb major"
    double key_confidence { 0 };
    std::optional<double> beat_offset_seconds;
    std::vector<TempoChange> tempo_changes; // tick order; always empty for audio
    // Only the precise method fills these (most plausible first, at most
    // three tempi); a record without them writes neither member, so the
    // standard method's documents stay as they always were.
    std::optional<std::vector<TempoAlternative>> tempo_alternatives;
    std::optional<std::vector<KeyAlternative>> key_alternatives;
    // The user gave the tempo or the key instead of the measurement.
    bool tempo_from_user { false };
    bool key_from_user { false };

    // {"bpm":…,"bpm_confidence":…,"key":…,"key_confidence":…,
    //  "beat_offset_seconds":…,"first_downbeat_seconds":null,"tempo_changes":[…]}
    // then, when present, "tempo_alternatives":[{"bpm":…,"relation":…,
    // "confidence":…}…], "key_alternatives":[{"key":…,"confidence":…}…],
    // "tempo_source":"user" and "key_source":"user".
    std::string json() const;
    // One line, or two when there are tempo changes; no trailing line break.
    // The first tempo alternative follows the tempo as "· or 174.0 BPM (double)".
    std::string human() const;

    // The user's own tempo (already checked): it replaces the measured one
    // with full confidence, drops the alternatives that were relative to the
    // measurement and keeps the first beat where it was, within one beat.
    void set_tempo(double bpm);
    // The user's own key (already checked), likewise.
    void set_key(std::string key);

    bool operator==(Analysis const&) const = default;
};

// A tempo written by a user, such as "174" or "87.5": a plain decimal number
// of beats per minute from 20 to 300, else "Tempo must be a number of beats
// per minute from 20 to 300".
Result<double> parse_tempo(std::string_view text);

// A key written by a user: a note letter, an optional sharp or flat ("#",
// "b", "♯", "♭"), a space and "major" or "minor" (any case), such as
// "Bb major" or "f# minor". Returns the key in the analysis's own spelling
// ("Bb major", "F# minor", "C# major"); anything else fails with "Key must
// be a note and major or minor, such as Bb major".
Result<std::string> parse_key(std::string_view text);

// A decided key: "<pitch> major|minor" and a confidence in [0, 1].
struct Key {
    std::string text;
    double confidence { 0 };

    bool operator==(Key const&) const = default;
};

// Krumhansl–Schmuckler key finding with the Krumhansl–Kessler profiles over a
// twelve-bin pitch-class vector (index 0 = C … 11 = B, any non-negative
// scale). Nothing when the vector is flat, dominated by one pitch class, or
// when no candidate is good enough and clearly ahead of the runner-up.
std::optional<Key> key(std::array<double, 12> const& pitch_classes);

// Tempo, confidence, first-beat offset and key of a decoded sound. The wave
// must hold 32-bit float samples at 22050 Hz, mono or stereo, all finite; the
// caller checks that (these are not failures of the analysis). Only the data
// chunk is read, rounded down to whole floats; a stereo wave's odd trailing
// float is ignored.
Analysis audio(pcm::Wave const& wave, Method method = Method::Standard);

// The same analysis over interleaved samples already in memory (1 or 2
// channels, 22050 Hz, all finite).
Analysis audio(std::span<float const> interleaved, unsigned channels, Method method = Method::Standard);

// The same analysis over samples that arrive in pieces, as a decoder delivers
// them: frames are analysed as soon as their samples are there, and only the
// samples the next frames still need are kept, so memory does not grow with
// the length of the sound beyond the onset envelope (and, for the precise
// method, the frames' spectral peaks). The figures are exactly those of
// `audio` over the whole signal.
class Stream {
public:
    // 1 or 2 interleaved channels at 22050 Hz.
    explicit Stream(unsigned channels, Method method = Method::Standard);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Whole frames of finite samples.
    void push(std::span<float const> interleaved);
    Analysis finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}
