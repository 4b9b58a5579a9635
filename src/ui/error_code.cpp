#include "ui/http.h"

#include <array>

namespace kluva::ui {

namespace {

struct Known {
    std::string_view text;
    // A text that only begins this way carries a detail after it.
    bool prefix;
    std::string_view code;
};

// The failures a musician meets most often, by the exact texts that the
// conversion, the listener and the routes give them. Everything else keeps no
// name and reaches the page as its text alone.
constexpr std::array KNOWN {
    Known { "Audio probe failed. Choose a readable audio file or MIDI export.", false, "unreadable" },
    Known { "Missing audio stream", false, "unreadable" },
    Known { "Decode failed: ", true, "unreadable" },
    Known { "Expected RIFF/WAVE", false, "unreadable" },
    Known { "Missing WAV format", false, "unreadable" },
    Known { "Missing PCM data", false, "unreadable" },
    Known { "Truncated WAV chunk", false, "unreadable" },
    Known { "Unsupported WAV encoding or frame layout", false, "unreadable" },
    Known { "Only mono and stereo audio are supported", false, "channels" },
    Known { "Upload exceeds 64 MiB", false, "too-large" },
    Known { "Decoded WAV exceeds the 256 MiB demo limit", false, "too-long" },
    Known { "Result has expired. Convert again.", false, "expired" },
    Known { "Server busy", false, "busy" },
    Known { "Missing filename", false, "bad-name" },
    Known { "Bad filename", false, "bad-name" },
    Known { "Invalid filename", false, "bad-name" },
};

}

std::string_view known_error(std::string_view text)
{
    for (auto const& known : KNOWN) {
        if (known.prefix ? text.starts_with(known.text) : text == known.text)
            return known.code;
    }
    return {};
}

}
