// Standard MIDI Files: the in-memory model, a strict parser, the track writer,
// the rewrite into the shape GarageBand expects and the MIDI analysis.
//
// A `Midi` owns its tracks, a track its events and an event its bytes. Event
// bytes are always complete: a channel event carries its status byte even when
// the file used running status, and every length quantity inside meta and
// system-exclusive events is stored in its minimal form. Ticks are absolute
// (the running sum of delta times in the event's track).
//
// File-level byte buffers (parser input, normaliser output, encoded tracks)
// are std::string so they pass straight to the file helpers of base/paths.h.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kluva::analysis {
struct Analysis;
}

namespace kluva::convert {

// Files larger than this are refused by `midi_file` before they are read.
inline constexpr std::uint64_t MIDI_FILE_LIMIT = 16'777'216;
// At most this many events (end-of-track excluded) in one track.
inline constexpr std::size_t MIDI_EVENT_LIMIT = 1'000'000;
// The division of every normalised file.
inline constexpr std::uint16_t NORMALIZED_PPQ = 480;

// The bytes of one event, owned. Up to 12 bytes (every channel message and
// the tempo, meter and key meta events) live inline, so a track of a million
// notes costs no allocation per event; longer events live on the heap. Reads
// like a byte vector and converts to one.
class EventBytes {
public:
    EventBytes() = default;
    EventBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
    EventBytes(std::span<std::uint8_t const> bytes) { assign(bytes.data(), bytes.size()); }
    EventBytes(std::vector<std::uint8_t> const& bytes) { assign(bytes.data(), bytes.size()); }
    // `size` zero bytes, to be filled through the mutable accessors.
    static EventBytes zeroed(std::size_t size);

    EventBytes(EventBytes const& other) { assign(other.data(), other.size()); }
    EventBytes(EventBytes&& other) noexcept;
    EventBytes& operator=(EventBytes const& other);
    EventBytes& operator=(EventBytes&& other) noexcept;
    ~EventBytes() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t const* data() const { return on_heap() ? heap() : storage_; }
    std::uint8_t* data() { return on_heap() ? heap() : storage_; }
    std::uint8_t const* begin() const { return data(); }
    std::uint8_t const* end() const { return data() + size_; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }

    operator std::span<std::uint8_t const>() const { return { data(), size_ }; }
    operator std::vector<std::uint8_t>() const { return { begin(), end() }; }

    friend bool operator==(EventBytes const& a, EventBytes const& b);
    friend bool operator==(EventBytes const& a, std::vector<std::uint8_t> const& b);

private:
    static constexpr std::size_t INLINE = 12;
    bool on_heap() const { return size_ > INLINE; }
    std::uint8_t* heap() const;
    void assign(std::uint8_t const* bytes, std::size_t size);
    void release() noexcept;

    // Inline bytes, or the heap pointer stored bytewise (keeps the type at
    // 16 bytes with 4-byte alignment).
    std::uint8_t storage_[INLINE] {};
    std::uint32_t size_ { 0 };
};

struct Event {
    EventBytes bytes;
    std::uint64_t tick { 0 };
};

struct Track {
    std::vector<Event> events;
    // Absolute tick of the track's end-of-track event, which is not stored in `events`.
    std::uint64_t end { 0 };

    // Whether a sequence/track name (FF 03) in `events` contains "drum" or
    // "percussion", compared after lossy UTF-8 decoding and Unicode lower-casing.
    static bool is_drums(std::span<Event const> events);
    bool is_drums() const { return is_drums(events); }
};

struct Midi {
    std::vector<Track> tracks;
    std::uint16_t format { 1 };
    // Ticks per quarter note, 1..32767.
    std::uint16_t ppq { NORMALIZED_PPQ };

    // Strict parse of a format-0 or format-1 SMF with PPQ timing. Fails with
    // one fixed text ("Truncated MIDI", "Invalid MIDI chunk", ...).
    static Result<Midi> parse(std::string_view bytes);

    // {"format":"MIDI","type":F,"ppq":P,"tracks":N,"tempo_bpm":T}, where T is
    // the last tempo found among the tick-0 leading events of the tracks (120
    // without one), in its shortest round-trip decimal form.
    std::string json() const;

    // The bytes of a format-1, 480-PPQ file: conductor track first (every
    // tempo and time signature, with 120 BPM and 4/4 defaults at tick 0),
    // drum-named tracks moved to channel 10, a multi-channel format-0 track
    // split into one track per channel followed by its meta/SysEx track.
    // `ppq` must not be 0 (the parser never yields that).
    Result<std::string> normalize() const;

    // Advice texts (French, fixed) about several tick-0 tempos and several
    // programs ending up on channel 10. Possibly empty; never fails.
    std::vector<std::string> warnings() const;

    // Tempo changes, bpm (first change or 120, confidence 1), beat offset 0,
    // and the key from the earliest key signature or else estimated from
    // note durations (channel 10 ignored).
    ::kluva::analysis::Analysis analysis() const;
};

// Appends `value` as a minimal variable-length quantity. Fails with
// "MIDI delta too large" when value >= 2^28; nothing is appended then.
Result<void> put_vlq(std::vector<std::uint8_t>& buffer, std::uint64_t value);
Result<void> put_vlq(std::string& buffer, std::uint64_t value);

// Appends one complete "MTrk" chunk holding `events` (stable-sorted by tick)
// and an end-of-track at `end` (or at the last event's tick when `end` is
// earlier). On failure nothing is appended.
Result<void> encode_track(std::string& output, std::vector<Event> events, std::uint64_t end);

// Loads and parses a MIDI file, refusing one larger than 16 MiB with
// "MIDI exceeds 16 MiB demo limit" before reading it.
Result<Midi> midi_file(std::filesystem::path const& path);

}
