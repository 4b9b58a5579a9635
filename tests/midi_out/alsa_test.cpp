// The ALSA sequencer backend against a second, real sequencer client. Needs
// the kernel's sequencer (/dev/snd/seq); without it the tests say so and skip.
#include "midi_out/midi_out.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace kluva::midi_out {
namespace {

using namespace std::chrono_literals;

constexpr char const* SEQUENCER = "/dev/snd/seq";

// Asks for both reading and writing, so a device that exists but is closed to this user counts as
// absent, and the tests skip instead of failing.
bool have_sequencer() { return ::access(SEQUENCER, R_OK | W_OK) == 0; }

// A client with one writable port, like aseqdump.
class Receiver {
public:
    // A constructor cannot return an error, so a failed open leaves port_ at -1 and ready()
    // reports it. Non-blocking mode is what lets next() give up at its deadline.
    Receiver()
    {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
            return;
        snd_seq_set_client_name(seq_, "Kluva test receiver");
        // SUBS_WRITE is needed besides WRITE: without it the subscription made in
        // connect_to_source() would be refused.
        port_ = snd_seq_create_simple_port(seq_, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    }
    ~Receiver()
    {
        if (seq_)
            snd_seq_close(seq_);
    }

    // Has to hold before connect_to_source() or next() is called, since both use the handle
    // unchecked.
    bool ready() const { return seq_ && port_ >= 0; }

    // Subscribes to this process's "Kluva Virtual MIDI" port.
    bool connect_to_source()
    {
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // The query returns the client after the one set here, so -1 starts before the first. The
        // port search below restarts the same way for each client.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            // The pid keeps out a source of the same name from another process. This receiver's
            // own client passes too, but its port is called "in".
            if (snd_seq_client_info_get_pid(client) != ::getpid())
                continue;
            int id = snd_seq_client_info_get_client(client);
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0) {
                if (std::string_view(snd_seq_port_info_get_name(port)) == "Kluva Virtual MIDI")
                    return snd_seq_connect_from(seq_, port_, id, snd_seq_port_info_get_port(port)) >= 0;
            }
        }
        return false;
    }

    // The next event as "type channel a b", or nothing within a minute (a
    // message that is never coming; a busy machine is slow, not silent).
    std::optional<std::string> next()
    {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            snd_seq_event_t* event = nullptr;
            // The event points into the library's input buffer, so its fields are turned into text
            // before the next read.
            int got = snd_seq_event_input(seq_, &event);
            if (got == -EAGAIN) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Any error other than "nothing yet" ends the wait at once instead of at the deadline.
            if (got < 0 || !event)
                return std::nullopt;
            switch (event->type) {
            case SND_SEQ_EVENT_NOTEON:
                return describe("on", event->data.note.channel, event->data.note.note, event->data.note.velocity);
            case SND_SEQ_EVENT_NOTEOFF:
                return describe("off", event->data.note.channel, event->data.note.note, event->data.note.velocity);
            case SND_SEQ_EVENT_CONTROLLER:
                return describe("cc", event->data.control.channel, event->data.control.param, event->data.control.value);
            default:
                continue; // subscription announcements and the like
            }
        }
        return std::nullopt;
    }

private:
    // Channels count from 0 and all numbers are decimal: the bytes B2 07 63 read "cc 2 7 99".
    static std::string describe(char const* kind, int channel, int a, int b)
    {
        return std::string(kind) + " " + std::to_string(channel) + " " + std::to_string(a) + " " + std::to_string(b);
    }

    snd_seq_t* seq_ { nullptr };
    int port_ { -1 };
};

TEST(AlsaSource, SubscriberReceivesTheMessagesAndTheSilencing)
{
    if (!have_sequencer())
        GTEST_SKIP() << "no ALSA sequencer on this machine: " << SEQUENCER << " is missing or not accessible";
    ::unsetenv("KLUVA_MIDI_LOG");
    auto source = Source::create();
    ASSERT_TRUE(source.has_value()) << source.error().text();
    Receiver receiver;
    ASSERT_TRUE(receiver.ready());
    // Must come before the first send, because the sequencer delivers only to ports already
    // subscribed.
    ASSERT_TRUE(receiver.connect_to_source());

    // While the source exists, the listing shows it among the sources.
    testing::TempDir home;
    auto listing = testing::run_cli({ "midi-ports" }, { { "HOME", home.path().string() } });
    EXPECT_EQ(listing.status, 0) << listing.err;
    auto destinations = listing.out.find("Destinations (");
    auto listed = listing.out.find("\n  Kluva Virtual MIDI\n");
    EXPECT_EQ(listing.out.rfind("Sources (", 0), 0u) << listing.out;
    // A name that is not found gives npos, the largest value, so this check fails then as well.
    EXPECT_LT(listed, destinations) << listing.out;

    // The low half of the status is the channel, so 0xB2 is channel 2. The third message releases
    // note 60, which leaves note 64 on channel 5 as the only one sounding when the source goes.
    std::uint8_t const messages[][3] = { { 0x90, 60, 100 }, { 0xB2, 7, 99 }, { 0x90, 60, 0 }, { 0x95, 64, 1 } };
    for (auto const& message : messages)
        ASSERT_TRUE(source->send(message).has_value());
    EXPECT_EQ(receiver.next(), "on 0 60 100");
    EXPECT_EQ(receiver.next(), "cc 2 7 99");
    // The sequencer reports a note on with velocity 0 as a note off.
    auto release = receiver.next();
    EXPECT_TRUE(release == "off 0 60 0" || release == "on 0 60 0") << release.value_or("nothing");
    EXPECT_EQ(receiver.next(), "on 5 64 1");

    { Source gone = std::move(*source); }
    // The source was moved into a scope that has just closed, so its destructor has already run.
    // It must send 33 messages: controllers 64 and 123 at 0 for each of the 16 channels in order,
    // and the one note off ahead of channel 5's pair.
    std::vector<std::string> expected;
    for (int channel = 0; channel < 16; ++channel) {
        if (channel == 5)
            expected.push_back("off 5 64 0");
        expected.push_back("cc " + std::to_string(channel) + " 64 0");
        expected.push_back("cc " + std::to_string(channel) + " 123 0");
    }
    for (auto const& want : expected)
        EXPECT_EQ(receiver.next(), want);
}

// The counterpart of the test above: it runs only where the sequencer is absent, so a given
// machine skips one of the two.
TEST(AlsaSource, MidiPortsReportsAMissingSequencer)
{
    if (have_sequencer())
        GTEST_SKIP() << "this machine has an ALSA sequencer (" << SEQUENCER << ")";
    testing::TempDir home;
    auto listing = testing::run_cli({ "midi-ports" }, { { "HOME", home.path().string() } });
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.out, "");
    // Compares the beginning only; the digits after the minus sign are left open.
    EXPECT_EQ(listing.err.rfind("kluva: \u00c9chec de snd_seq_open (code CoreMIDI -", 0), 0u) << listing.err;

    auto source = Source::create();
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().text().rfind("\u00c9chec de snd_seq_open (code CoreMIDI -", 0), 0u);
}

}
}
