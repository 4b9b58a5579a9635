// The SMF reader, the track writer and the short JSON summary.
#include "midi/midi.h"

#include "base/number.h"
#include "midi/chunk.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::convert {

namespace {

constexpr char const* TRUNCATED = "Truncated MIDI";
constexpr char const* INVALID_CHUNK = "Invalid MIDI chunk";
constexpr char const* EXPECTED_TYPE = "Expected MIDI Type 0 or 1";
constexpr char const* EXPECTED_PPQ = "Expected MIDI PPQ timing (SMPTE unsupported)";
constexpr char const* MISSING_END = "Missing end-of-track";
constexpr char const* MISSING_EVENT = "Missing event";
constexpr char const* INVALID_VLQ = "Invalid MIDI variable length";
constexpr char const* INVALID_RUNNING = "Invalid running status";
constexpr char const* INVALID_END = "Invalid end-of-track";
constexpr char const* INVALID_TEMPO = "Invalid tempo or meter";
constexpr char const* INVALID_KEY = "Invalid MIDI key signature";
constexpr char const* UNSUPPORTED = "Unsupported MIDI status";
constexpr char const* INVALID_DATA = "Invalid MIDI channel data";
constexpr char const* EVENT_LIMIT = "MIDI track exceeds demo event limit";
using detail::DELTA_TOO_LARGE;
constexpr char const* FILE_TOO_LARGE = "MIDI exceeds 16 MiB demo limit";

constexpr std::uint64_t VLQ_LIMIT = 1u << 28;

// The caller must have checked that four bytes exist at `at`. Each char goes through std::uint8_t
// first, since a negative char would otherwise sign-extend and spoil the higher bytes.
std::uint32_t be32(std::string_view bytes, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint16_t be16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 | static_cast<std::uint8_t>(bytes[at + 1]));
}

// A cursor over one chunk body.
struct Reader {
    std::string_view bytes;
    std::size_t pos { 0 };

    bool at_end() const { return pos >= bytes.size(); }
    std::size_t left() const { return bytes.size() - pos; }
    std::uint8_t peek() const { return static_cast<std::uint8_t>(bytes[pos]); }
    std::uint8_t next() { return static_cast<std::uint8_t>(bytes[pos++]); }

    // A quantity of at most four bytes; a fourth byte that still announces a
    // continuation is refused rather than read on.
    Result<std::uint32_t> vlq()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail(TRUNCATED);
            std::uint8_t byte = next();
            // Seven bits per byte, high group first: 0x81 0x48 gives 1, then 1 << 7 | 0x48 = 200.
            value = value << 7 | (byte & 0x7F);
            if (!(byte & 0x80))
                return value;
        }
        return fail(INVALID_VLQ);
    }
};

template<typename Buffer>
Result<void> append_vlq(Buffer& buffer, std::uint64_t value)
{
    using Byte = typename Buffer::value_type;
    // Refused before the first push_back, so a failure leaves the buffer as it was.
    if (value >= VLQ_LIMIT)
        return fail(DELTA_TOO_LARGE);
    // A leading group is written only when the value reaches it, which keeps the form minimal: 200
    // skips the two upper tests, then yields 0x80 | 1 = 0x81 and 0x48.
    if (value >= 1u << 21)
        buffer.push_back(static_cast<Byte>(0x80 | (value >> 21 & 0x7F)));
    if (value >= 1u << 14)
        buffer.push_back(static_cast<Byte>(0x80 | (value >> 14 & 0x7F)));
    if (value >= 1u << 7)
        buffer.push_back(static_cast<Byte>(0x80 | (value >> 7 & 0x7F)));
    buffer.push_back(static_cast<Byte>(value & 0x7F));
    return {};
}

// Room for an event's status, meta type and length quantity.
struct SmallBuffer {
    using value_type = std::uint8_t;
    // At most six bytes are used: status, meta type and four length bytes. push_back itself has no
    // bounds check.
    std::uint8_t bytes[8] {};
    std::size_t count { 0 };

    void push_back(std::uint8_t byte) { bytes[count++] = byte; }
    std::size_t size() const { return count; }
    std::uint8_t const* begin() const { return bytes; }
    std::uint8_t const* end() const { return bytes + count; }
};

std::size_t data_length(std::uint8_t status)
{
    std::uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Meta events whose content the rest of the system interprets are checked
// here, so later stages can rely on their shape.
Result<void> check_meta(std::uint8_t type, std::string_view data)
{
    switch (type) {
    case 0x51:
        // A zero tempo is refused because json divides by this value.
        if (data.size() != 3 || (data[0] == 0 && data[1] == 0 && data[2] == 0))
            return fail(INVALID_TEMPO);
        break;
    case 0x58:
        if (data.size() != 4)
            return fail(INVALID_TEMPO);
        break;
    case 0x59: {
        if (data.size() != 2)
            return fail(INVALID_KEY);
        // The count is signed, so 0xFD means -3, three flats.
        auto sharps_or_flats = static_cast<std::int8_t>(data[0]);
        auto mode = static_cast<std::uint8_t>(data[1]);
        if (sharps_or_flats < -7 || sharps_or_flats > 7 || mode > 1)
            return fail(INVALID_KEY);
        break;
    }
    default:
        break;
    }
    return {};
}

// Reads delta, status and data until the end-of-track, the only successful way out; running out of
// bytes first is an error. `tick` accumulates the deltas, so stored events carry absolute
// positions.
Result<Track> parse_track(std::string_view body)
{
    Reader in { body };
    Track track;
    // The shortest stored event takes two bytes of the chunk (a delta and one
    // running-status data byte); large reservations stay untouched until used.
    track.events.reserve(std::min(body.size() / 2, MIDI_EVENT_LIMIT));
    std::uint64_t tick = 0;
    std::optional<std::uint8_t> running;

    auto store = [&](Event&& event) -> Result<void> {
        if (track.events.size() >= MIDI_EVENT_LIMIT)
            return fail(EVENT_LIMIT);
        track.events.push_back(std::move(event));
        return {};
    };

    for (;;) {
        if (in.at_end())
            return fail(MISSING_END);
        tick += TRY(in.vlq());
        if (in.at_end())
            return fail(MISSING_EVENT);

        std::uint8_t status;
        // Peeks first because under running status this byte is already data: after 90 3C 40, the
        // bytes 00 3E 40 are a zero delta and a second 0x90 event, and 3E must remain for the data
        // loop.
        if (in.peek() & 0x80) {
            status = in.next();
        } else if (running) {
            status = *running;
        } else {
            return fail(INVALID_RUNNING);
        }

        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            // Meta and system-exclusive events cancel running status, so the next channel event
            // has to spell out its own.
            running.reset();
            std::uint8_t type = 0;
            if (status == 0xFF) {
                if (in.at_end())
                    return fail(TRUNCATED);
                type = in.next();
            }
            std::uint32_t length = TRY(in.vlq());
            if (length > in.left())
                return fail(TRUNCATED);
            std::string_view data = body.substr(in.pos, length);
            in.pos += length;

            if (status == 0xFF) {
                if (type == 0x2F) {
                    // The end-of-track must be empty and the last thing in the chunk; bytes after
                    // it make the track invalid.
                    if (length != 0 || !in.at_end())
                        return fail(INVALID_END);
                    track.end = tick;
                    return track;
                }
                TRY(check_meta(type, data));
            }

            // Status, type and the minimal length quantity, then the data.
            SmallBuffer head;
            // Rebuilds the header rather than copying it, so a padded length such as 80 03 is
            // stored as 03. The result of append_vlq can be dropped because vlq yields at most 28
            // bits, which is below VLQ_LIMIT.
            head.push_back(status);
            if (status == 0xFF)
                head.push_back(type);
            (void)append_vlq(head, length);
            Event event { EventBytes::zeroed(head.size() + length), tick };
            std::copy(head.begin(), head.end(), event.bytes.data());
            std::copy(data.begin(), data.end(), event.bytes.data() + head.size());
            TRY(store(std::move(event)));
            continue;
        }

        // What is refused here is F1 to F6 and F8 to FE. A running status is never one of these,
        // as only channel statuses are remembered.
        if (status >= 0xF0)
            return fail(UNSUPPORTED);

        std::size_t count = data_length(status);
        if (in.left() < count)
            return fail(TRUNCATED);
        Event event { EventBytes::zeroed(count + 1), tick };
        event.bytes[0] = status;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t byte = in.next();
            if (byte & 0x80)
                return fail(INVALID_DATA);
            event.bytes[i + 1] = byte;
        }
        running = status;
        TRY(store(std::move(event)));
    }
}

}

Result<void> put_vlq(std::vector<std::uint8_t>& buffer, std::uint64_t value)
{
    return append_vlq(buffer, value);
}

Result<void> put_vlq(std::string& buffer, std::uint64_t value)
{
    return append_vlq(buffer, value);
}

Result<Midi> Midi::parse(std::string_view bytes)
{
    if (bytes.size() < 4)
        return fail(TRUNCATED);
    if (bytes.substr(0, 4) != "MThd")
        return fail(INVALID_CHUNK);
    if (bytes.size() < 8)
        return fail(TRUNCATED);
    std::uint32_t header_length = be32(bytes, 4);
    // At least eight bytes are present, so the subtraction cannot wrap. A length of six or more
    // also guarantees the three fields at offsets 8, 10 and 12.
    if (header_length < 6 || header_length > bytes.size() - 8)
        return fail(TRUNCATED);

    Midi midi;
    midi.format = be16(bytes, 8);
    if (midi.format > 1)
        return fail(EXPECTED_TYPE);
    std::uint16_t track_count = be16(bytes, 10);
    if (track_count == 0 || (midi.format == 0 && track_count != 1))
        return fail(EXPECTED_TYPE);
    std::uint16_t division = be16(bytes, 12);
    // Bit 15 marks SMPTE timing; refusing it and zero leaves 1 to 32767, so normalize can divide
    // by ppq.
    if (division == 0 || division & 0x8000)
        return fail(EXPECTED_PPQ);
    midi.ppq = division;

    std::size_t pos = 8 + std::size_t { header_length };
    midi.tracks.reserve(track_count);
    for (std::uint16_t i = 0; i < track_count; ++i) {
        // Cannot wrap: a chunk's length is checked against what is left before pos advances, so
        // pos stays within bytes. Anything after the last declared track is not looked at.
        std::size_t left = bytes.size() - pos;
        if (left < 4)
            return fail(TRUNCATED);
        if (bytes.substr(pos, 4) != "MTrk")
            return fail(INVALID_CHUNK);
        if (left < 8)
            return fail(TRUNCATED);
        std::uint32_t length = be32(bytes, pos + 4);
        if (length > left - 8)
            return fail(TRUNCATED);
        midi.tracks.push_back(TRY(parse_track(bytes.substr(pos + 8, length))));
        pos += 8 + std::size_t { length };
    }
    return midi;
}

namespace detail {

ChunkWriter::ChunkWriter(std::string& output)
    : output_(output)
    , start_(output.size())
{
    // The explicit count is needed because the zeros would end a C string early. start_ is an
    // offset, so it stays valid when the string reallocates.
    output_.append("MTrk\0\0\0\0", 8);
}

Result<void> ChunkWriter::add(std::uint64_t tick, std::span<std::uint8_t const> bytes, std::uint8_t status)
{
    // The difference is unsigned: going from tick 1 back to 0 wraps to 2^64 - 1 and fails as too
    // large.
    TRY(append_vlq(output_, tick - previous_));
    previous_ = tick;
    output_.push_back(static_cast<char>(status ? status : bytes[0]));
    // The first byte went out above, perhaps replaced, so copying starts at the second. `bytes`
    // must not be empty, or size() - 1 wraps.
    output_.append(reinterpret_cast<char const*>(bytes.data()) + 1, bytes.size() - 1);
    return {};
}

Result<void> ChunkWriter::finish(std::uint64_t end)
{
    TRY(append_vlq(output_, end > previous_ ? end - previous_ : 0));
    output_.append("\xFF\x2F\x00", 3);
    std::uint64_t const length = output_.size() - start_ - 8;
    if (length > 0xFFFF'FFFFu)
        return fail(INTEGER_RANGE);
    // Overwrites the placeholder big-endian, the order be32 reads: a length of 0x0104 becomes 00
    // 00 01 04.
    for (int i = 0; i < 4; ++i)
        output_[start_ + 4 + i] = static_cast<char>(length >> (24 - 8 * i) & 0xFF);
    return {};
}

void ChunkWriter::abandon() { output_.resize(start_); }

}

Result<void> encode_track(std::string& output, std::vector<Event> events, std::uint64_t end)
{
    auto by_tick = [](Event const& a, Event const& b) { return a.tick < b.tick; };
    // Stable, so events sharing a tick keep their given order, such as a program change ahead of
    // its note. The sort works on the by-value parameter, not on the caller's list.
    if (!std::is_sorted(events.begin(), events.end(), by_tick))
        std::stable_sort(events.begin(), events.end(), by_tick);

    detail::ChunkWriter chunk(output);
    // Gathers the early exits of TRY into one result, so a single abandon removes the partial
    // chunk whichever step failed.
    auto written = [&]() -> Result<void> {
        for (Event const& event : events)
            TRY(chunk.add(event.tick, event.bytes));
        return chunk.finish(end);
    }();
    if (!written)
        chunk.abandon();
    return written;
}

std::string Midi::json() const
{
    double bpm = 120;
    for (Track const& track : tracks) {
        for (Event const& event : track.events) {
            // Relies on ticks not decreasing within a track, which parse_track ensures.
            if (event.tick != 0)
                break;
            auto const& b = event.bytes;
            // A later match overwrites an earlier one, also across tracks. The bytes 07 A1 20 are
            // 500000 microseconds per quarter note, and 60000000 / 500000 = 120.
            if (b.size() == 6 && b[0] == 0xFF && b[1] == 0x51 && b[2] == 0x03)
                bpm = 60'000'000.0 / (b[3] << 16 | b[4] << 8 | b[5]);
        }
    }
    return "{\"format\":\"MIDI\",\"type\":" + std::to_string(format) + ",\"ppq\":" + std::to_string(ppq)
        + ",\"tracks\":" + std::to_string(tracks.size()) + ",\"tempo_bpm\":" + shortest(bpm) + "}";
}

Result<Midi> midi_file(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail_errno();
    if (static_cast<std::uint64_t>(info.st_size) > MIDI_FILE_LIMIT)
        return fail(FILE_TOO_LARGE);

    // The size seen above does not bound what a read returns: the file may
    // grow meanwhile, and devices report no size at all. Reading stops one
    // byte past the limit either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    // The spare byte lets the final read, the one that returns 0, happen without growing: a
    // 100-byte file gets a 101-byte buffer. A device reporting size 0 starts with one byte and
    // doubles.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, MIDI_FILE_LIMIT)) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A full buffer of limit + 1 bytes already proves the file too large, so reading
            // stops.
            if (bytes.size() > MIDI_FILE_LIMIT)
                break;
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, MIDI_FILE_LIMIT + 1));
        }
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first because close may overwrite errno.
            int code = errno;
            ::close(fd);
            return fail_errno(code);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (filled > MIDI_FILE_LIMIT)
        return fail(FILE_TOO_LARGE);
    // Cuts off the unread zero padding, which parse would otherwise take for file contents.
    bytes.resize(filled);
    return Midi::parse(bytes);
}

}
