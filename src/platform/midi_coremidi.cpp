// The virtual source on macOS: a CoreMIDI client and virtual source that
// GarageBand lists as an input. Messages are delivered to listeners with
// MIDIReceived, timestamp 0 ("now"). Names go through CoreFoundation.
#include "platform/midi.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>

#include <string>
#include <vector>

// MIDIPacketListInit/MIDIPacketListAdd are superseded by event lists on recent
// systems but remain the form every CoreMIDI version accepts.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace kluva::platform::midi::detail {

namespace {

// This has to hold the packet list's own headers too, so the longest message is somewhat shorter.
constexpr std::size_t PACKET_BUFFER_BYTES = 512;

// Owns one CFString that can be released before the object dies. The reference is null if the
// string could not be created, for example from invalid UTF-8, and create_client checks for that.
class Name {
public:
    explicit Name(std::string_view text)
        : ref_(CFStringCreateWithCString(nullptr, std::string(text).c_str(), kCFStringEncodingUTF8))
    {
    }
    ~Name() { release(); }
    Name(Name const&) = delete;
    Name& operator=(Name const&) = delete;

    CFStringRef get() const { return ref_; }
    void release()
    {
        if (ref_)
            CFRelease(ref_);
        // Cleared so that the destructor, or a second release(), does nothing.
        ref_ = nullptr;
    }

private:
    CFStringRef ref_;
};

// The caller owns the returned client and must dispose of it. The name is only borrowed.
Result<MIDIClientRef> create_client(Name const& name)
{
    if (!name.get())
        return fail("Cannot allocate CoreMIDI name");
    MIDIClientRef client = 0;
    if (OSStatus status = MIDIClientCreate(name.get(), nullptr, nullptr, &client); status != 0)
        return std::unexpected(failure("MIDIClientCreate", status));
    return client;
}

// Owns the client and its source. The name given when the client was opened is kept until
// create_source, because the source carries it too.
class CoreMidiClient final : public Client {
public:
    CoreMidiClient(std::unique_ptr<Name> name, MIDIClientRef client) : name_(std::move(name)), client_(client) {}
    ~CoreMidiClient() override
    {
        // The source belongs to the client, so it is disposed of first. A zero reference means it
        // was never created or was already disposed of.
        if (source_)
            MIDIEndpointDispose(source_);
        if (client_)
            MIDIClientDispose(client_);
    }

    Result<void> create_source(std::string_view) override
    {
        // The argument is ignored in favour of the stored name. That name is released whether or
        // not the call succeeds, so none is left for a second attempt.
        OSStatus status = MIDISourceCreate(client_, name_->get(), &source_);
        name_->release();
        if (status != 0) {
            // Makes has_source() false and keeps the destructor from disposing of a source that
            // was never made.
            source_ = 0;
            return std::unexpected(failure("MIDISourceCreate", status));
        }
        return {};
    }

    bool has_source() const override { return source_ != 0; }

    Result<void> send(std::span<std::uint8_t const> message) override
    {
        // The bytes are used as a MIDIPacketList, so they need its alignment.
        alignas(MIDIPacketList) Byte buffer[PACKET_BUFFER_BYTES];
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
        MIDIPacket* packet = MIDIPacketListInit(list);
        // Returns null when the message doesn't fit in what remains of the buffer.
        packet = MIDIPacketListAdd(list, sizeof buffer, packet, 0, message.size(), message.data());
        if (!packet)
            return fail("MIDI packet too large");
        // Despite its name this is the sending call: it passes the packets to whatever is
        // connected to the source.
        if (OSStatus status = MIDIReceived(source_, list); status != 0)
            return std::unexpected(failure("MIDIReceived", status));
        return {};
    }

    Result<void> dispose_source() override
    {
        // Zeroed before the call so that a failed disposal isn't tried again by the destructor.
        MIDIEndpointRef source = source_;
        source_ = 0;
        if (OSStatus status = MIDIEndpointDispose(source); status != 0)
            return std::unexpected(failure("MIDIEndpointDispose", status));
        return {};
    }

    bool has_client() const override { return client_ != 0; }

    Result<void> dispose_client() override
    {
        // Same order as in dispose_source: the destructor must not see a client that was already
        // handed to MIDIClientDispose.
        MIDIClientRef client = client_;
        client_ = 0;
        if (OSStatus status = MIDIClientDispose(client); status != 0)
            return std::unexpected(failure("MIDIClientDispose", status));
        return {};
    }

private:
    std::unique_ptr<Name> name_;
    MIDIClientRef client_;
    MIDIEndpointRef source_ { 0 };
};

// Takes the two counts once, at construction, while names are looked up when asked for. It owns
// the client and disposes of it at the end.
class CoreMidiEndpoints final : public Endpoints {
public:
    CoreMidiEndpoints(std::unique_ptr<Name> name, MIDIClientRef client) : name_(std::move(name)), client_(client)
    {
        sources_ = MIDIGetNumberOfSources();
        destinations_ = MIDIGetNumberOfDestinations();
    }
    ~CoreMidiEndpoints() override { MIDIClientDispose(client_); }

    std::size_t count(Direction direction) const override
    {
        return direction == Direction::Sources ? sources_ : destinations_;
    }

    Result<std::string> name(Direction direction, std::size_t index) const override
    {
        MIDIEndpointRef endpoint = direction == Direction::Sources ? MIDIGetSource(index) : MIDIGetDestination(index);
        CFStringRef name = nullptr;
        // On success the string comes with a reference that this method must release.
        if (OSStatus status = MIDIObjectGetStringProperty(endpoint, kMIDIPropertyName, &name); status != 0)
            return std::unexpected(failure("MIDIObjectGetStringProperty", status));
        if (!name)
            return fail("Missing endpoint name");
        // Room for the worst case plus the terminating null. UTF-8 needs up to 3 bytes per UTF-16
        // unit, so a 4-unit name gets 4 * 3 + 1 = 13 bytes.
        CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(name), kCFStringEncodingUTF8) + 1;
        std::vector<char> text(static_cast<std::size_t>(size), '\0');
        bool converted = CFStringGetCString(name, text.data(), size, kCFStringEncodingUTF8);
        // Released before the result is checked, so both ways out are covered.
        CFRelease(name);
        if (!converted)
            return fail("Invalid endpoint name");
        // Built from the pointer so that it stops at the null; copying the whole vector would
        // include the unused tail.
        return std::string(text.data());
    }

private:
    std::unique_ptr<Name> name_;
    MIDIClientRef client_;
    std::size_t sources_;
    std::size_t destinations_;
};

}

Result<std::unique_ptr<Client>> open_platform_client(std::string_view name)
{
    // Held by pointer because Name can't be copied or moved, yet has to pass to the client. If
    // creating the client fails, it is freed on return.
    auto cf_name = std::make_unique<Name>(name);
    MIDIClientRef client = TRY(create_client(*cf_name));
    return std::make_unique<CoreMidiClient>(std::move(cf_name), client);
}

}

namespace kluva::platform::midi {

Result<std::unique_ptr<Endpoints>> open_endpoints(std::string_view client_name)
{
    auto name = std::make_unique<detail::Name>(client_name);
    // The client exists before the endpoints object is built, because its constructor already asks
    // CoreMIDI for the counts.
    MIDIClientRef client = TRY(detail::create_client(*name));
    return std::make_unique<detail::CoreMidiEndpoints>(std::move(name), client);
}

}
