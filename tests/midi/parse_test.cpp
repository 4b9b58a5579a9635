/*
 * Checks the MIDI reader and writer with byte strings built in memory, and midi_file with files on
 * disk. Bytes go through Midi::parse, whose events carry absolute ticks, and encode_track turns
 * such events back into a chunk of delta times, so one test can follow a track both ways. Tables
 * of cases pair an input with the exact error text or output, so a reworded message in the parser
 * or writer fails here. The limits on event count, file size and delta are tried at the last
 * accepted value and at the first refused one.
 */
#include "midi/midi.h"

#include "midi_builder.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace kluva::convert {
namespace {

using namespace testing::smf;
using Bytes = std::vector<std::uint8_t>;

// Format 1, 96 ticks per quarter, one track. The body goes in as given: no end-of-track is added,
// which the "Missing end-of-track" cases depend on, so valid bodies must bring their own.
std::string one_track(std::string const& body) { return file(1, 96, { body }); }

// Each input carries one defect, and the parser must answer with that defect's own text. Where two
// checks could apply, the expected text also fixes which one comes first.
TEST(MidiParse, RefusesEveryMalformedShapeWithItsText)
{
    // Announces one track and stops there. On its own it is the "announced track absent" case;
    // other cases append a damaged chunk to it.
    std::string const header_ok = header(1, 1, 96);
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    // Neighbouring cases often differ by one step of the parser. A delta of 0x81 has its
    // continuation bit set and nothing after it, so it is truncated; a delta of 0x00 is complete,
    // so what is missing is the event. "chunk longer than file" announces 5 bytes and holds the 4
    // of an end-of-track. "header length 5" has all the 5 bytes it announces, yet still counts as
    // truncated because the three header fields need 6.
    std::vector<Case> const cases {
        { "empty", "", "Truncated MIDI" },
        { "three bytes", "MTh", "Truncated MIDI" },
        { "not MThd", "MTrk" + be32(6) + be16(1) + be16(1) + be16(96), "Invalid MIDI chunk" },
        { "no header length", "MThd" + bytes({ 0, 0 }), "Truncated MIDI" },
        { "header length 5", "MThd" + be32(5) + be16(1) + be16(1) + bytes({ 0 }), "Truncated MIDI" },
        { "header longer than file", "MThd" + be32(6) + be16(1) + be16(1) + bytes({ 0 }), "Truncated MIDI" },
        { "format 2", header(2, 1, 96) + chunk(end_of_track()), "Expected MIDI Type 0 or 1" },
        { "no tracks", header(1, 0, 96), "Expected MIDI Type 0 or 1" },
        { "format 0 with two tracks", header(0, 2, 96) + chunk(end_of_track()) + chunk(end_of_track()), "Expected MIDI Type 0 or 1" },
        { "division 0", header(1, 1, 0) + chunk(end_of_track()), "Expected MIDI PPQ timing (SMPTE unsupported)" },
        { "SMPTE division", header(1, 1, 0xE728) + chunk(end_of_track()), "Expected MIDI PPQ timing (SMPTE unsupported)" },
        { "announced track absent", header_ok, "Truncated MIDI" },
        { "three bytes of chunk id", header_ok + "MTr", "Truncated MIDI" },
        { "other chunk type", header_ok + "XFIH" + be32(4) + end_of_track(), "Invalid MIDI chunk" },
        { "chunk length cut", header_ok + "MTrk" + bytes({ 0, 0 }), "Truncated MIDI" },
        { "chunk longer than file", header_ok + "MTrk" + be32(5) + end_of_track(), "Truncated MIDI" },
        { "second track missing", header(1, 2, 96) + chunk(end_of_track()), "Truncated MIDI" },
        { "empty chunk", one_track(""), "Missing end-of-track" },
        { "no end-of-track", one_track(note_on(0, 0, 60)), "Missing end-of-track" },
        { "delta cut", one_track(bytes({ 0x81 })), "Truncated MIDI" },
        { "delta of five bytes", one_track(bytes({ 0xFF, 0xFF, 0xFF, 0xFF, 0x00 }) + bytes({ 0xFF, 0x2F, 0x00 })), "Invalid MIDI variable length" },
        { "delta without event", one_track(bytes({ 0x00 })), "Missing event" },
        { "running status at start", one_track(bytes({ 0x00, 0x3C, 0x40 }) + end_of_track()), "Invalid running status" },
        { "running status after meta", one_track(note_on(0, 0, 60) + tempo(0, 500000) + bytes({ 0x00, 0x3C, 0x40 }) + end_of_track()), "Invalid running status" },
        { "running status after SysEx", one_track(note_on(0, 0, 60) + sysex(0, bytes({ 0x7E, 0xF7 })) + bytes({ 0x00, 0x3C, 0x40 }) + end_of_track()), "Invalid running status" },
        { "meta type missing", one_track(bytes({ 0x00, 0xFF })), "Truncated MIDI" },
        { "meta length cut", one_track(bytes({ 0x00, 0xFF, 0x01, 0x80 })), "Truncated MIDI" },
        { "meta length of five bytes", one_track(bytes({ 0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 })), "Invalid MIDI variable length" },
        { "meta data cut", one_track(bytes({ 0x00, 0xFF, 0x01, 0x05 }) + "ab"), "Truncated MIDI" },
        { "SysEx data cut", one_track(bytes({ 0x00, 0xF0, 0x05, 0x7E })), "Truncated MIDI" },
        { "SysEx length cut", one_track(bytes({ 0x00, 0xF7 })), "Truncated MIDI" },
        { "end-of-track with data", one_track(bytes({ 0x00, 0xFF, 0x2F, 0x01, 0x00 })), "Invalid end-of-track" },
        { "stray byte after end-of-track", one_track(end_of_track() + bytes({ 0x00 })), "Invalid end-of-track" },
        { "tempo of two bytes", one_track(bytes({ 0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1 }) + end_of_track()), "Invalid tempo or meter" },
        { "tempo zero", one_track(tempo(0, 0) + end_of_track()), "Invalid tempo or meter" },
        { "meter of three bytes", one_track(bytes({ 0x00, 0xFF, 0x58, 0x03, 4, 2, 24 }) + end_of_track()), "Invalid tempo or meter" },
        { "key signature of three bytes", one_track(bytes({ 0x00, 0xFF, 0x59, 0x03, 0, 0, 0 }) + end_of_track()), "Invalid MIDI key signature" },
        { "eight sharps", one_track(key_signature(0, 8, 0) + end_of_track()), "Invalid MIDI key signature" },
        { "eight flats", one_track(key_signature(0, -8, 0) + end_of_track()), "Invalid MIDI key signature" },
        { "mode 2", one_track(key_signature(0, 0, 2) + end_of_track()), "Invalid MIDI key signature" },
        { "song position", one_track(bytes({ 0x00, 0xF2, 0x00, 0x00 }) + end_of_track()), "Unsupported MIDI status" },
        { "timing clock", one_track(bytes({ 0x00, 0xF8 }) + end_of_track()), "Unsupported MIDI status" },
        { "active sensing", one_track(bytes({ 0x00, 0xFE }) + end_of_track()), "Unsupported MIDI status" },
        { "note cut", one_track(bytes({ 0x00, 0x90, 0x3C })), "Truncated MIDI" },
        { "note velocity with bit 7", one_track(bytes({ 0x00, 0x90, 0x3C, 0x80 }) + end_of_track()), "Invalid MIDI channel data" },
        { "program with bit 7", one_track(bytes({ 0x00, 0xC0, 0x81 }) + end_of_track()), "Invalid MIDI channel data" },
        { "pitch bend cut", one_track(bytes({ 0x00, 0xE0, 0x00 })), "Truncated MIDI" },
    };
    for (auto const& c : cases) {
        // Names the case in a failure message, since all cases fail on the same lines below.
        SCOPED_TRACE(c.name);
        auto midi = Midi::parse(c.bytes);
        // An assertion leaves the whole test, so the cases after an input that parses by mistake
        // are not run. It has to come before error(), which needs a result without a value.
        ASSERT_FALSE(midi.has_value());
        EXPECT_EQ(midi.error().text(), c.error);
    }
}

// Input may use running status and padded lengths, but stored events must not. Each event is
// checked in its normal form, then the track is encoded again.
TEST(MidiParse, ReadsEventsWithFullStatusAndMinimalLengths)
{
    // The bytes 05 3E 50 have no status, so they take 0x90 from the note before them. 80 80 00 is
    // a zero spread over three bytes, and 80 03 is the length 3 spread over two.
    std::string body = note_on(10, 0, 60) + bytes({ 0x05, 0x3E, 0x50 }) // running status
        + program(0, 1, 5) + bytes({ 0x80, 0x80, 0x00 }) + bytes({ 0xB0, 0x07, 0x64 }) // long-form zero delta
        + bytes({ 0x00, 0xFF, 0x01, 0x80, 0x03 }) + "abc" // long-form meta length
        + sysex(1, bytes({ 0x7E, 0xF7 })) + end_of_track(20);
    // Bytes after the last announced track are ignored, so the junk must not cause an error.
    auto midi = Midi::parse(file(1, 96, { body }) + "trailing junk");
    ASSERT_TRUE(midi.has_value()) << midi.error().text();
    EXPECT_EQ(midi->format, 1);
    EXPECT_EQ(midi->ppq, 96);
    ASSERT_EQ(midi->tracks.size(), 1u);
    auto const& events = midi->tracks[0].events;
    // Ticks are running sums of the deltas: 10, 10 + 5 = 15, three more at 15, then 15 + 1 = 16.
    // The second note has its status filled in, and the meta length 80 03 has become a single 03.
    // The SysEx length of 2 counts the closing F7.
    std::vector<std::pair<Bytes, std::uint64_t>> expected {
        { { 0x90, 0x3C, 0x64 }, 10 },
        { { 0x90, 0x3E, 0x50 }, 15 },
        { { 0xC1, 0x05 }, 15 },
        { { 0xB0, 0x07, 0x64 }, 15 },
        { { 0xFF, 0x01, 0x03, 'a', 'b', 'c' }, 15 },
        { { 0xF0, 0x02, 0x7E, 0xF7 }, 16 },
    };
    // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].bytes, expected[i].first);
        EXPECT_EQ(events[i].tick, expected[i].second);
    }
    // End-of-track is not stored as an event; its tick is kept apart, here 16 + 20 = 36.
    EXPECT_EQ(midi->tracks[0].end, 36u);

    // Re-encoding writes the minimal forms.
    std::string out;
    ASSERT_TRUE(encode_track(out, midi->tracks[0].events, midi->tracks[0].end));
    // Running status is not used for writing, so the second note repeats 0x90. The last delta is
    // 36 - 16 = 20, or 0x14, in front of FF 2F 00.
    std::string expected_body = bytes({ 0x0A, 0x90, 0x3C, 0x64, 0x05, 0x90, 0x3E, 0x50, 0x00, 0xC1, 0x05, 0x00, 0xB0, 0x07, 0x64,
                                    0x00, 0xFF, 0x01, 0x03, 'a', 'b', 'c', 0x01, 0xF0, 0x02, 0x7E, 0xF7, 0x14, 0xFF, 0x2F, 0x00 });
    EXPECT_EQ(out, chunk(expected_body));
}

TEST(MidiParse, AcceptsTheLooseButValidShapes)
{
    // Format 1 with one track; header of length 8 whose two extra bytes are skipped.
    std::string long_header = "MThd" + be32(8) + be16(1) + be16(1) + be16(480) + bytes({ 0xAB, 0xCD });
    // The parser has to advance by the announced header length. With a fixed 6 it would take AB CD
    // for the start of a chunk id.
    auto midi = Midi::parse(long_header + chunk(end_of_track(96)));
    ASSERT_TRUE(midi.has_value()) << midi.error().text();
    ASSERT_EQ(midi->tracks.size(), 1u);
    // A track holding only end-of-track is valid: no events, but an end at tick 96.
    EXPECT_TRUE(midi->tracks[0].events.empty());
    EXPECT_EQ(midi->tracks[0].end, 96u);
    EXPECT_EQ(midi->ppq, 480);

    // Format 0 with its single track, largest PPQ, other meta types with any content.
    auto zero = Midi::parse(file(0, 0x7FFF, { bytes({ 0x00, 0xFF, 0x7F, 0x00 }) + end_of_track() }));
    ASSERT_TRUE(zero.has_value()) << zero.error().text();
    EXPECT_EQ(zero->format, 0);
    // 0x7FFF is the largest division with the top bit clear. With that bit set the field means
    // SMPTE timing, which is refused.
    EXPECT_EQ(zero->ppq, 0x7FFF);
}

TEST(MidiParse, EnforcesTheEventLimitPerTrack)
{
    // Builds a track of count notes plus an empty second track. The first note takes 4 bytes and
    // each later one 3, thanks to running status, so the body grows to count * 3 + 1 bytes and
    // fits the reservation.
    auto build = [](std::size_t count) {
        std::string body = note_on(0, 0, 60);
        body.reserve(count * 3 + 8);
        // Starts at 1 because the first note, which sets the running status, is already in the
        // body.
        for (std::size_t i = 1; i < count; ++i)
            body += bytes({ 0x00, 0x3C, 0x40 });
        return file(1, 96, { body + end_of_track(), end_of_track() });
    };
    auto full = Midi::parse(build(MIDI_EVENT_LIMIT));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    // The track holds exactly the limit and also an end-of-track, so the end does not count as an
    // event.
    EXPECT_EQ(full->tracks[0].events.size(), MIDI_EVENT_LIMIT);
    auto over = Midi::parse(build(MIDI_EVENT_LIMIT + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "MIDI track exceeds demo event limit");
}

// Takes EventBytes through copy, move, assignment and self-assignment at several sizes. At 300
// bytes the content cannot fit inside an Event of 24 bytes, while size 0 covers the empty value.
TEST(MidiEventBytes, CopiesAndMovesInlineAndHeapBytes)
{
    for (std::size_t size : { 0, 3, 12, 13, 300 }) {
        SCOPED_TRACE(size);
        Bytes source(size);
        // The pattern starts at 1 and differs from byte to byte, so zeroed or shifted content
        // shows up. The cast wraps: index 37 gives 260, stored as 4.
        for (std::size_t i = 0; i < size; ++i)
            source[i] = static_cast<std::uint8_t>(i * 7 + 1);
        EventBytes bytes(source);
        EXPECT_EQ(bytes.size(), size);
        EXPECT_EQ(bytes, source);
        EventBytes copy = bytes;
        EXPECT_EQ(copy, bytes);
        // There is no first byte to write at size 0. Elsewhere source[0] is 1, so 0xEE is a real
        // change, and the next check proves that the copy shares no storage with its origin.
        if (size)
            copy[0] = 0xEE;
        EXPECT_EQ(bytes, source);
        EventBytes moved = std::move(copy);
        // A moved-from value must be empty, which is more than the standard library promises for
        // its own types in general.
        EXPECT_TRUE(copy.empty());
        // Begins with three bytes of its own, so the assignments below have to replace content,
        // both with longer and with shorter values.
        EventBytes assigned { 0x90, 0x3C, 0x64 };
        assigned = moved;
        EXPECT_EQ(assigned, moved);
        assigned = EventBytes(source);
        EXPECT_EQ(Bytes(assigned), source);
        // The alias makes the next line a self-assignment. An operator that gave up its storage
        // before copying would lose the bytes here.
        auto& same = assigned;
        assigned = same;
        EXPECT_EQ(assigned, source);
    }
    // Pins the memory cost of an event, which counts because one track may hold MIDI_EVENT_LIMIT
    // of them. A new member that enlarges Event fails here.
    EXPECT_EQ(sizeof(Event), 24u);
}

// A variable length quantity holds seven bits per byte, high group first, with the top bit set on
// all bytes but the last. So 128 = 1 * 128 + 0 becomes 81 00.
TEST(MidiWriter, PutVlqWritesMinimalGroups)
{
    struct Case {
        std::uint64_t value;
        Bytes expected;
    };
    // The values sit at the edges of the group counts: 127 is the last with one byte, 0x3FFF the
    // last with two, and 0x0FFFFFFF fills all 28 bits of four.
    std::vector<Case> const cases {
        { 0, { 0x00 } },
        { 127, { 0x7F } },
        { 128, { 0x81, 0x00 } },
        { 0x3FFF, { 0xFF, 0x7F } },
        { 0x4000, { 0x81, 0x80, 0x00 } },
        { 0x200000, { 0x81, 0x80, 0x80, 0x00 } },
        { 0x0FFFFFFF, { 0xFF, 0xFF, 0xFF, 0x7F } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        // The byte already present shows that put_vlq appends and does not overwrite.
        Bytes buffer { 0xAA };
        ASSERT_TRUE(put_vlq(buffer, c.value));
        Bytes expected { 0xAA };
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(buffer, expected);
    }
    // The first value needing a 29th bit, and the largest there is. The buffer must come back
    // unchanged, so the range check has to come before any write.
    for (std::uint64_t too_large : { std::uint64_t { 0x10000000 }, ~std::uint64_t { 0 } }) {
        std::string buffer = "x";
        auto written = put_vlq(buffer, too_large);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text(), "MIDI delta too large");
        EXPECT_EQ(buffer, "x");
    }
}

TEST(MidiWriter, EncodeTrackSortsStablyAndClosesTheTrack)
{
    // Out of order on purpose. Sorted by tick they give 100, 100, 200, 200, and events on the same
    // tick keep their order here, so the note on for 0x3C stays ahead of its note off. The deltas
    // are then 0x64, 0, 0x64, 0.
    std::vector<Event> events {
        { { 0x90, 0x40, 0x64 }, 200 },
        { { 0x90, 0x3C, 0x64 }, 100 },
        { { 0xFF, 0x01, 0x01, 'x' }, 200 },
        { { 0x80, 0x3C, 0x00 }, 100 },
    };
    std::string out = "prefix";
    ASSERT_TRUE(encode_track(out, events, 150)); // end before the last event: zero delta
    EXPECT_EQ(out, "prefix"
            + chunk(bytes({ 0x64, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00, 0x64, 0x90, 0x40, 0x64, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00, 0xFF, 0x2F, 0x00 })));

    std::string empty;
    // With no events the end's delta is its whole tick: 300 = 2 * 128 + 44, written 82 2C.
    ASSERT_TRUE(encode_track(empty, {}, 300));
    EXPECT_EQ(empty, chunk(bytes({ 0x82, 0x2C, 0xFF, 0x2F, 0x00 })));

    struct Case {
        char const* name;
        std::vector<Event> events;
        std::uint64_t end;
    };
    // Each case has one gap of 0x10000000, one more than four groups can hold. In "event delta"
    // the end shares the event's tick, so only the event can fail. In "end gap" the event is
    // encodable and the failure comes at the close.
    std::vector<Case> const failing {
        { "event delta", { { { 0x90, 0x3C, 0x64 }, 0x10000000 } }, 0x10000000 },
        { "end gap", { { { 0x90, 0x3C, 0x64 }, 5 } }, 5 + 0x10000000 },
        { "end of empty track", {}, 0x10000000 },
    };
    for (auto const& c : failing) {
        SCOPED_TRACE(c.name);
        std::string kept = "kept";
        auto written = encode_track(kept, c.events, c.end);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text(), "MIDI delta too large");
        // A failure must leave no part of the chunk behind, even when earlier events could be
        // encoded.
        EXPECT_EQ(kept, "kept");
    }
}

// The reported tempo is 60,000,000 divided by the microseconds per quarter note, taken from the
// last tempo event at tick 0 in track order. Without one it is 120.
TEST(MidiJson, ReportsTheLastTickZeroTempo)
{
    struct Case {
        char const* name;
        std::string bytes;
        char const* json;
    };
    // In "tick 480 never counts" the first track sets 500001 and the second 400000, so the second
    // wins with 60,000,000 / 400,000 = 150. The 1,000,000 at tick 480 plays no part.
    std::vector<Case> const cases {
        { "no tempo", file(1, 96, { note_on(0, 0, 60) + end_of_track() }),
            R"({"format":"MIDI","type":1,"ppq":96,"tracks":1,"tempo_bpm":120})" },
        { "track 3 wins over track 2",
            file(1, 480, { end_of_track(), tempo(0, 500000) + end_of_track(), tempo(0, 600000) + end_of_track() }),
            R"({"format":"MIDI","type":1,"ppq":480,"tracks":3,"tempo_bpm":100})" },
        { "tick 480 never counts",
            file(1, 480, { tempo(0, 500001) + tempo(480, 1000000) + end_of_track(), note_on(0, 0, 60) + tempo(0, 400000) + end_of_track() }),
            R"({"format":"MIDI","type":1,"ppq":480,"tracks":2,"tempo_bpm":150})" },
        { "shortest text", file(0, 96, { tempo(0, 500001) + end_of_track() }),
            R"({"format":"MIDI","type":0,"ppq":96,"tracks":1,"tempo_bpm":119.99976000048})" },
        { "only a later tempo", file(0, 96, { tempo(480, 400000) + end_of_track() }),
            R"({"format":"MIDI","type":0,"ppq":96,"tracks":1,"tempo_bpm":120})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto midi = Midi::parse(c.bytes);
        ASSERT_TRUE(midi.has_value()) << midi.error().text();
        EXPECT_EQ(midi->json(), c.json);
    }
}

TEST(MidiFile, LoadsUpToSixteenMebibytes)
{
    testing::TempDir dir;
    // One text meta event pads the file to exactly the limit.
    std::string head = header(1, 1, 96) + "MTrk";
    // Everything except the text: the head, 4 bytes of chunk length, 1 of delta, 2 for FF 01, 4 of
    // text length and the end-of-track. The 4 for the text length is an assumption that is checked
    // below.
    std::size_t const fixed = head.size() + 4 + 1 + 2 + 4 + end_of_track().size();
    std::uint32_t const text = static_cast<std::uint32_t>(MIDI_FILE_LIMIT - fixed);
    std::string body = bytes({ 0x00, 0xFF, 0x01 });
    std::vector<std::uint8_t> length;
    ASSERT_TRUE(put_vlq(length, text));
    // If the length took another number of bytes, the file would miss the limit and the test would
    // prove nothing about it.
    ASSERT_EQ(length.size(), 4u);
    body.append(length.begin(), length.end());
    body.append(text, 'a');
    body += end_of_track();
    std::string bytes_at_limit = head + be32(static_cast<std::uint32_t>(body.size())) + body;
    ASSERT_EQ(bytes_at_limit.size(), MIDI_FILE_LIMIT);

    testing::write_file(dir / "limit.mid", bytes_at_limit);
    auto midi = midi_file(dir / "limit.mid");
    ASSERT_TRUE(midi.has_value()) << midi.error().text();
    // The stored event has FF 01, the four length bytes and the text, but not the delta.
    EXPECT_EQ(midi->tracks[0].events[0].bytes.size(), 2 + 4 + std::size_t { text });

    // Parsing would ignore the extra byte as trailing data, so only the check on file size can
    // refuse it.
    testing::write_file(dir / "over.mid", bytes_at_limit + "x");
    auto over = midi_file(dir / "over.mid");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "MIDI exceeds 16 MiB demo limit");

    // A device reports no size; reading stops past the limit all the same.
    auto endless = midi_file("/dev/zero");
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().text(), "MIDI exceeds 16 MiB demo limit");

    auto missing = midi_file(dir / "missing.mid");
    ASSERT_FALSE(missing.has_value());
    // Callers can tell an absent file by the kind of error, without comparing texts.
    EXPECT_TRUE(missing.error().is_not_found());

    testing::write_file(dir / "bad.mid", "MThd");
    auto bad = midi_file(dir / "bad.mid");
    ASSERT_FALSE(bad.has_value());
    // Parse errors come through midi_file with their text unchanged.
    EXPECT_EQ(bad.error().text(), "Truncated MIDI");
}

}
}
