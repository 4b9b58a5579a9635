// The JSON reader: one flat object into a map ordered by the bytes of the
// member names. Values are strings or bare literals (true, false, null, an
// unsigned decimal integer); nested objects and arrays are refused.
#pragma once

#include "base/error.h"

#include <map>
#include <string>
#include <string_view>

namespace kluva::json {

struct Value {
    enum class Kind { String, Bare };
    Kind kind { Kind::String };
    // Decoded content of a string, or the trimmed literal exactly as written.
    std::string text;

    bool is_string() const { return kind == Kind::String; }
};

using Object = std::map<std::string, Value>;

// A position in a text being read.
struct Cursor {
    std::string_view text;
    size_t pos { 0 };
};

Result<Object> parse(std::string_view text);

// Reads one JSON string starting at the cursor (after optional whitespace) and
// leaves the cursor just past the closing quote.
Result<std::string> string(Cursor& cursor);

// Whether the code point is Unicode White_Space.
bool is_whitespace(char32_t c);

inline constexpr char const* MALFORMED = "Malformed JSON object";
inline constexpr char const* INCOMPLETE = "Incomplete JSON value";
inline constexpr char const* INVALID_VALUE = "Invalid JSON value";
inline constexpr char const* DUPLICATE = "Duplicate JSON member";
inline constexpr char const* TRAILING = "Unexpected data after JSON object";

}
