// The virtual source through the message log: note counting, silencing and
// the drop sequence, checked message by message.
#include "midi_fixtures.h"
#include "midi_out/midi_out.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kluva::midi_out {
namespace {

using testing::TempDir;
using testing::midi::Bytes;
using testing::midi::silencing;
using testing::midi::read_log;

// The log path is set before the body runs because creating a Source is what opens the log. Each
// test reads back only the messages of its own sources.
class LoggedSource : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KLUVA_MIDI_LOG", log_path().c_str(), 1); }
    void TearDown() override { ::unsetenv("KLUVA_MIDI_LOG"); }

    std::filesystem::path log_path() const { return dir_ / "midi.log"; }
    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : read_log(log_path()))
            lines.push_back(entry.bytes);
        return lines;
    }

    TempDir dir_;
};

// ASSERT_TRUE returns from this helper alone: a failed send skips the remaining messages, but the
// calling test carries on.
void send_all(Source& source, std::vector<Bytes> const& messages)
{
    for (auto const& message : messages)
        ASSERT_TRUE(source.send(message).has_value());
}

TEST_F(LoggedSource, CountsSoundingNotesAndSilencesEachOnce)
{
    auto source = Source::create();
    ASSERT_TRUE(source.has_value()) << source.error().text();
    send_all(*source, {
        { 0x90, 0x3C, 0x64 }, { 0x90, 0x3C, 0x64 }, { 0x80, 0x3C, 0x00 }, // two on, one off: one left
        { 0x81, 0x3D, 0x00 },                                             // stray off never wraps
        { 0x92, 0x3E, 0x50 }, { 0x92, 0x3E, 0x00 },                       // velocity 0 is an off
        { 0x9F, 0x7F, 0x01 }, { 0x9F, 0x7F, 0x01 },                       // last channel, last note
        { 0xB0, 0x07, 0x64 }, { 0xC0, 0x05 },                             // neither counts
    });
    EXPECT_EQ(source->sounding(0, 0x3C), 1u);
    EXPECT_EQ(source->sounding(1, 0x3D), 0u);
    EXPECT_EQ(source->sounding(2, 0x3E), 0u);
    EXPECT_EQ(source->sounding(15, 0x7F), 2u);
    // Marks where the log stands, so that only the lines added by silence are compared.
    std::size_t before = logged().size();

    ASSERT_TRUE(source->silence().has_value());
    auto lines = logged();
    std::vector<std::string> sent(lines.begin() + before, lines.end());
    // One note off goes out for each count, not for each note: channel 15 sounded the same note
    // twice and gets two. Channels 1 and 2 count zero and get controllers only.
    EXPECT_EQ(sent, silencing({ { 0, { "80 3c 00" } }, { 15, { "8f 7f 00", "8f 7f 00" } } }));
    EXPECT_EQ(source->sounding(0, 0x3C), 0u);
    EXPECT_EQ(source->sounding(15, 0x7F), 0u);
}

TEST_F(LoggedSource, DropSilencesOnceAndMovedFromSourceSendsNothing)
{
    {
        auto source = Source::create();
        ASSERT_TRUE(source.has_value());
        send_all(*source, { { 0x99, 0x24, 0x7F } });
        // `moved` is destroyed first, then `source`. If the moved-from object still silenced, the
        // log would end with a second run of controllers.
        Source moved = std::move(*source);
    }
    std::vector<std::string> expected { "99 24 7f" };
    auto drop = silencing({ { 9, { "89 24 00" } } });
    expected.insert(expected.end(), drop.begin(), drop.end());
    EXPECT_EQ(logged(), expected);
}

TEST_F(LoggedSource, LogLinesCarryMonotonicSendTimes)
{
    double before = testing::midi::monotonic_now();
    {
        // The inner scope drops the source before `after` is read, so the drop's messages fall
        // inside the measured span too.
        auto source = Source::create();
        ASSERT_TRUE(source.has_value());
        send_all(*source, { { 0x90, 0x3C, 0x64 } });
    }
    double after = testing::midi::monotonic_now();
    auto entries = read_log(log_path());
    ASSERT_EQ(entries.size(), 1u + 1u + 32u); // the note, its note off, the controllers
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // The log keeps six decimals, so a printed time can differ from the real one by up to a
        // microsecond.
        EXPECT_GE(entries[i].seconds, before - 1e-6);
        EXPECT_LE(entries[i].seconds, after + 1e-6);
        if (i > 0) {
            EXPECT_GE(entries[i].seconds, entries[i - 1].seconds);
        }
    }
}

TEST(SourceLog, UnopenableLogFailsCreationWithTheSystemError)
{
    TempDir dir;
    ::setenv("KLUVA_MIDI_LOG", (dir / "missing" / "midi.log").c_str(), 1);
    // The variable is cleared before the assertions, since a failing ASSERT returns at once and
    // would leave the bad path set for later tests.
    auto source = Source::create();
    ::unsetenv("KLUVA_MIDI_LOG");
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().text(), "No such file or directory (os error 2)");
}

}
}
