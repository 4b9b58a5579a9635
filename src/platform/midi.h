// The platform's MIDI service, kept as small as the virtual source needs: one
// client that owns one virtual source, sending one complete message at a time,
// and a listing of the machine's sources and destinations. Everything above it
// (note counting, silencing, the order of disposal, texts) lives in midi_out.
//
// Backends: CoreMIDI on macOS, the ALSA sequencer on Linux, and on every
// platform the message log selected by KLUVA_MIDI_LOG=FILE, which appends one
// line per message: the send time in seconds on the monotonic clock
// (std::chrono::steady_clock) with six decimals, then the bytes in two-digit
// lower-case hexadecimal ("12.345678 90 3c 64").
//
// Failing platform calls are reported as "Échec de {function} (code CoreMIDI
// {status})." whatever the platform, so the user reads one text everywhere.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kluva::platform::midi {

// "Échec de {function} (code CoreMIDI {status})."
Error failure(std::string_view function, long long status);

// A client and, once created, its virtual source. Disposal is explicit so that
// its failures can be reported; the destructor silently releases whatever is
// left.
class Client {
public:
    virtual ~Client() = default;

    virtual Result<void> create_source(std::string_view name) = 0;
    virtual bool has_source() const = 0;
    // Sends one complete message through the source, now.
    virtual Result<void> send(std::span<std::uint8_t const> message) = 0;
    virtual Result<void> dispose_source() = 0;
    virtual bool has_client() const = 0;
    virtual Result<void> dispose_client() = 0;
};

// The log backend when KLUVA_MIDI_LOG is set and not empty, else the platform's.
Result<std::unique_ptr<Client>> open_client(std::string_view name);

enum class Direction { Sources, Destinations };

// A snapshot of the machine's endpoints, read through a client of its own
// that lives as long as this object.
class Endpoints {
public:
    virtual ~Endpoints() = default;
    virtual std::size_t count(Direction direction) const = 0;
    // The endpoint's name as UTF-8 bytes (not necessarily valid UTF-8).
    virtual Result<std::string> name(Direction direction, std::size_t index) const = 0;
};

Result<std::unique_ptr<Endpoints>> open_endpoints(std::string_view client_name);

namespace detail {
// The per-platform halves of the two entry points above.
Result<std::unique_ptr<Client>> open_platform_client(std::string_view name);
Result<std::unique_ptr<Client>> open_log_client(std::string const& path);
}

}
