// UTF-8 decoding helpers private to the AI module.
#pragma once

#include "base/text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kluva::ai_cli {

struct Decoded {
    char32_t c;
    std::size_t length;
    // False for a byte that does not start a valid UTF-8 sequence; it then
    // stands alone (length 1) and is neither white space nor a control.
    bool valid;
};

Decoded decode_at(std::string_view text, std::size_t pos);
bool is_space(Decoded const& d);
bool is_control(Decoded const& d);
bool any_char(std::string_view text, bool (*test)(Decoded const&));

}
