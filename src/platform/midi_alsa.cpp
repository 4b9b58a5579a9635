// The virtual source on Linux: an ALSA sequencer client with one readable,
// subscribable port. Other programs (a DAW, aconnect, aseqdump) subscribe to
// it; every message goes straight to the subscribers, unqueued, so the caller's
// timing is the only timing.
#include "platform/midi.h"

#include <alsa/asoundlib.h>

#include <mutex>
#include <string>
#include <vector>

namespace kluva::platform::midi::detail {

namespace {

// The largest message the encoder has to hold; channel messages need 3 bytes.
constexpr std::size_t ENCODER_BYTES = 512;

// alsa-lib prints its own diagnostics to standard error by default; every
// failure here is already reported through its result, once, in our words.
extern "C" void quiet(char const*, int, char const*, int, char const*, ...) { }

// Used both for the virtual source and for listing endpoints. On success the caller owns the
// handle and must close it.
Result<snd_seq_t*> open_sequencer(std::string_view name)
{
    // The error handler is global to alsa-lib, so it is set once, before the first open can print
    // anything.
    static std::once_flag silenced;
    std::call_once(silenced, [] { snd_lib_error_set_handler(quiet); });
    snd_seq_t* seq = nullptr;
    if (int status = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0); status < 0)
        return std::unexpected(failure("snd_seq_open", status));
    // A string_view need not end in a null, so a temporary string supplies one. From here on the
    // handle is open and a failure has to close it.
    if (int status = snd_seq_set_client_name(seq, std::string(name).c_str()); status < 0) {
        snd_seq_close(seq);
        return std::unexpected(failure("snd_seq_set_client_name", status));
    }
    return seq;
}

// Owns the sequencer handle, the encoder and the port number. create_source must succeed before
// send, which uses both the encoder and the port.
class AlsaClient final : public Client {
public:
    explicit AlsaClient(snd_seq_t* seq) : seq_(seq) {}
    ~AlsaClient() override
    {
        // Neither dispose method frees the encoder, so that happens here. A port that still exists
        // goes away when its sequencer client is closed.
        if (encoder_)
            snd_midi_event_free(encoder_);
        if (seq_)
            snd_seq_close(seq_);
    }

    Result<void> create_source(std::string_view name) override
    {
        // The encoder is made before the port, so has_source() being true implies that there is an
        // encoder to send with.
        if (int status = snd_midi_event_new(ENCODER_BYTES, &encoder_); status < 0) {
            encoder_ = nullptr;
            return std::unexpected(failure("snd_midi_event_new", status));
        }
        // Capabilities are seen from the other program's side: it reads from this port and may
        // subscribe to do so.
        int port = snd_seq_create_simple_port(seq_, std::string(name).c_str(),
            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION);
        // A negative result is an error code, not a port. port_ keeps its -1 and has_source()
        // stays false.
        if (port < 0)
            return std::unexpected(failure("snd_seq_create_simple_port", port));
        port_ = port;
        return {};
    }

    bool has_source() const override { return port_ >= 0; }

    Result<void> send(std::span<std::uint8_t const> message) override
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // Each message is complete and stands alone: no state from the last one.
        snd_midi_event_reset_encode(encoder_);
        long used = snd_midi_event_encode(encoder_, message.data(), static_cast<long>(message.size()), &event);
        if (used < 0)
            return std::unexpected(failure("snd_midi_event_encode", used));
        // The encoder can accept bytes without completing an event. For instance 90 3c 64 gives a
        // note-on, but 90 3c alone leaves the type at NONE and is reported as an invalid argument.
        if (event.type == SND_SEQ_EVENT_NONE)
            return std::unexpected(failure("snd_midi_event_encode", -EINVAL));
        // The event is addressed to whoever subscribes to the port and bypasses the queues. The
        // direct output call below also skips the library's output buffer, so no drain is needed.
        snd_seq_ev_set_source(&event, port_);
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (int status = snd_seq_event_output_direct(seq_, &event); status < 0)
            return std::unexpected(failure("snd_seq_event_output_direct", status));
        return {};
    }

    Result<void> dispose_source() override
    {
        // Forgotten before the call, so has_source() is false even if deleting fails.
        int port = port_;
        port_ = -1;
        if (int status = snd_seq_delete_simple_port(seq_, port); status < 0)
            return std::unexpected(failure("snd_seq_delete_simple_port", status));
        return {};
    }

    bool has_client() const override { return seq_ != nullptr; }

    Result<void> dispose_client() override
    {
        // Cleared first so that the destructor can't close the same handle again, whatever the
        // close returns.
        snd_seq_t* seq = seq_;
        seq_ = nullptr;
        if (int status = snd_seq_close(seq); status < 0)
            return std::unexpected(failure("snd_seq_close", status));
        return {};
    }

private:
    snd_seq_t* seq_;
    snd_midi_event_t* encoder_ { nullptr };
    int port_ { -1 };
};

// Holds plain lists of names that open_endpoints fills in, so count and name need no sequencer
// handle.
class AlsaEndpoints final : public Endpoints {
public:
    std::vector<std::string> sources;
    std::vector<std::string> destinations;

    std::size_t count(Direction direction) const override { return list(direction).size(); }

    Result<std::string> name(Direction direction, std::size_t index) const override
    {
        // The index must be below count(direction); at() throws std::out_of_range otherwise
        // instead of returning an error Result.
        return list(direction).at(index);
    }

private:
    std::vector<std::string> const& list(Direction direction) const
    {
        return direction == Direction::Sources ? sources : destinations;
    }
};

}

Result<std::unique_ptr<Client>> open_platform_client(std::string_view name)
{
    return std::make_unique<AlsaClient>(TRY(open_sequencer(name)));
}

}

namespace kluva::platform::midi {

Result<std::unique_ptr<Endpoints>> open_endpoints(std::string_view client_name)
{
    snd_seq_t* seq = TRY(detail::open_sequencer(client_name));
    auto endpoints = std::make_unique<detail::AlsaEndpoints>();
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    // These live on the stack until the function returns and need no free. Allocating them inside
    // the loops would grow the stack on every turn.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Both bits of a mask are required: a port that can be read but not subscribed to is left out.
    unsigned const readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    unsigned const writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    // Each query looks for the next higher id, so starting at -1 includes client 0. A negative
    // result ends the walk.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        int id = snd_seq_client_info_get_client(client);
        // The system client's timer and announcement ports carry no music.
        if (id == SND_SEQ_CLIENT_SYSTEM)
            continue;
        snd_seq_port_info_set_client(port, id);
        // The port search starts over for each client, again at -1 so that port 0 is found.
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            if (caps & SND_SEQ_PORT_CAP_NO_EXPORT)
                continue;
            std::string name = snd_seq_port_info_get_name(port);
            // The two tests are independent, so a port that offers both directions appears in both
            // lists.
            if ((caps & readable) == readable)
                endpoints->sources.push_back(name);
            if ((caps & writable) == writable)
                endpoints->destinations.push_back(name);
        }
    }
    snd_seq_close(seq);
    return endpoints;
}

}
