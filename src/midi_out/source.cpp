/*
 * Pairs the platform MIDI client with a table of sounding-note counts, so that notes started
 * through it can be ended later. A send reaches the client first and changes the table only if
 * that succeeds; silencing turns the remaining counts into note offs and clears them. Dropping a
 * source silences it, then disposes the source, then the client, and both destruction and move
 * assignment take that path. Listing ports uses a separate endpoints object and touches none of
 * this state.
 */
#include "midi_out/midi_out.h"

#include "base/paths.h"
#include "base/text.h"
#include "platform/midi.h"

#include <unistd.h>

namespace kluva::midi_out {

namespace {

constexpr std::string_view SOURCE_NAME = "Kluva Virtual MIDI";
constexpr std::string_view LISTER_NAME = "Kluva Port Lister";

constexpr std::uint8_t NOTE_OFF = 0x80;
constexpr std::uint8_t NOTE_ON = 0x90;
constexpr std::uint8_t CONTROL_CHANGE = 0xB0;
constexpr std::uint8_t SUSTAIN_PEDAL = 64;
constexpr std::uint8_t ALL_NOTES_OFF = 123;

void report(Result<void> const& result)
{
    if (!result)
        (void)write_all(STDERR_FILENO, result.error().text() + "\n");
}

}

Result<Source> Source::create()
{
    Source source(TRY(platform::midi::open_client(SOURCE_NAME)));
    // On failure the half-built source is dropped, which disposes the client.
    TRY(source.client_->create_source(SOURCE_NAME));
    return source;
}

// make_unique value-initialises the array, so every count starts at zero.
Source::Source(std::unique_ptr<platform::midi::Client> client)
    : client_(std::move(client))
    , active_(std::make_unique<std::array<std::uint32_t, CHANNELS * NOTES>>())
{
}

// The move leaves the other object's client_ null, which makes its later drop() a no-op.
Source::Source(Source&&) noexcept = default;

Source& Source::operator=(Source&& other) noexcept
{
    if (this != &other) {
        // The old source must be silenced while its own client and counts are still in place.
        drop();
        client_ = std::move(other.client_);
        active_ = std::move(other.active_);
    }
    return *this;
}

Source::~Source() { drop(); }

void Source::drop()
{
    if (!client_)
        return;
    if (client_->has_source()) {
        // Silencing comes first because the note offs travel through the source that is disposed
        // next.
        report(silence());
        report(client_->dispose_source());
    }
    if (client_->has_client())
        report(client_->dispose_client());
    client_.reset();
}

Result<void> Source::send(std::span<std::uint8_t const> message)
{
    TRY(client_->send(message));
    if (message.size() != 3)
        return {};
    std::uint8_t kind = message[0] & 0xF0;
    std::uint8_t channel = message[0] & 0x0F;
    std::uint8_t note = message[1];
    // A larger note byte would land in another channel's counts or past the end of the table.
    if (note >= NOTES)
        return {};
    // Channel 2, note 60 uses slot 2 * 128 + 60 = 316.
    std::uint32_t& count = (*active_)[channel * NOTES + note];
    if (kind == NOTE_ON && message[2] > 0)
        ++count;
    else if ((kind == NOTE_OFF || kind == NOTE_ON) && count > 0)
        --count;
    return {};
}

Result<void> Source::silence()
{
    Result<void> last;
    auto remember = [&last](Result<void> result) {
        // A later success leaves an earlier error in place.
        if (!result)
            last = std::move(result);
        return result.has_value();
    };
    for (std::uint8_t channel = 0; channel < CHANNELS; ++channel) {
        for (std::uint8_t note = 0; note < NOTES; ++note) {
            std::uint32_t sounding = (*active_)[channel * NOTES + note];
            std::array<std::uint8_t, 3> off { std::uint8_t(NOTE_OFF | channel), note, 0 };
            // These go straight to the client, not through send(), so the table stays unchanged
            // during the loop; a note started twice gets two note offs.
            for (std::uint32_t i = 0; i < sounding; ++i) {
                if (!remember(client_->send(off)))
                    break;
            }
            (*active_)[channel * NOTES + note] = 0;
        }
        std::array<std::uint8_t, 3> sustain_off { std::uint8_t(CONTROL_CHANGE | channel), SUSTAIN_PEDAL, 0 };
        std::array<std::uint8_t, 3> all_off { std::uint8_t(CONTROL_CHANGE | channel), ALL_NOTES_OFF, 0 };
        remember(client_->send(sustain_off));
        remember(client_->send(all_off));
    }
    return last;
}

std::uint32_t Source::sounding(std::uint8_t channel, std::uint8_t note) const
{
    // Out-of-range arguments read as not sounding instead of indexing outside the table.
    if (channel >= CHANNELS || note >= NOTES)
        return 0;
    return (*active_)[channel * NOTES + note];
}

Result<void> ports()
{
    auto endpoints = TRY(platform::midi::open_endpoints(LISTER_NAME));
    using platform::midi::Direction;
    for (auto [direction, title] : { std::pair { Direction::Sources, "Sources" }, std::pair { Direction::Destinations, "Destinations" } }) {
        std::size_t count = endpoints->count(direction);
        TRY(write_all(STDOUT_FILENO, std::string(title) + " (" + std::to_string(count) + ")\n"));
        for (std::size_t i = 0; i < count; ++i) {
            // A name that cannot be read ends the listing with that error, after the lines already
            // printed.
            std::string name = TRY(endpoints->name(direction, i));
            TRY(write_all(STDOUT_FILENO, "  " + utf8_lossy(name) + "\n"));
        }
    }
    return {};
}

Result<void> midi_ports_command(cli::Args const& args)
{
    if (!args.empty())
        return fail("Usage: kluva midi-ports");
    return ports();
}

}
