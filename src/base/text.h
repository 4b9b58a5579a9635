// Small text helpers shared by every JSON writer and every reader of outside text.
#pragma once

#include <string>
#include <string_view>

namespace kluva {

// The JSON string literal of `text`: '"' and '\' escaped, characters below
// U+0020 as \u00xx in lower-case hexadecimal, everything else (U+007F, '/',
// non-ASCII) copied unchanged.
std::string quote(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, the way a
// lossy decoder shows file names and tool output that are not valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is entirely valid UTF-8.
bool is_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit(char c);

}
