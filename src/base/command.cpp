/*
 * Sends text to standard output and accepts two rates by exact spelling, so "44100 " or "+48000"
 * fails.
 */
#include "base/command.h"

#include "base/paths.h"

#include <unistd.h>

namespace kluva::cli {

Result<void> print(std::string_view text) { return write_all(STDOUT_FILENO, text); }

Result<std::uint32_t> rate(std::string_view text)
{
    if (text == "44100")
        return 44100u;
    if (text == "48000")
        return 48000u;
    return fail("Rate must be 44100 or 48000");
}

}
