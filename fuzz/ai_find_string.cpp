// The reply scanner never crashes on any service reply, and every string it
// decodes comes back unchanged from quote() and a second decode.
#include "ai/ai.h"
#include "base/text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)kluva::ai_cli::find_string(text, "content");
    (void)kluva::ai_cli::find_string(text, "message");
    for (std::size_t pos = text.find('"'); pos != std::string_view::npos; pos = text.find('"', pos + 1)) {
        auto decoded = kluva::ai_cli::read_string(text, pos);
        if (!decoded)
            continue;
        if (decoded->second <= pos || decoded->second > text.size() || text[decoded->second - 1] != '"')
            std::abort();
        std::string again = kluva::quote(decoded->first);
        auto round = kluva::ai_cli::read_string(again, 0);
        if (!round || round->first != decoded->first || round->second != again.size())
            std::abort();
    }
    return 0;
}
