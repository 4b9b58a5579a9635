/*
 * Picks the backend for a MIDI client, with a non-empty KLUVA_MIDI_LOG taking precedence over the
 * platform, and words the failure text the backends share.
 */
#include "platform/midi.h"

#include <cstdlib>
#include <string>

namespace kluva::platform::midi {

Error failure(std::string_view function, long long status)
{
    return Error::message("\u00c9chec de " + std::string(function) + " (code CoreMIDI " + std::to_string(status) + ").");
}

Result<std::unique_ptr<Client>> open_client(std::string_view name)
{
    char const* log = std::getenv("KLUVA_MIDI_LOG");
    if (log && *log)
        return detail::open_log_client(log);
    return detail::open_platform_client(name);
}

}
