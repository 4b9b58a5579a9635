// Reading the server's answers: only the top-level members matter ("running"
// of the watch status, "error" of a refusal), but the whole text must be one
// well-formed JSON object, nested arrays and objects included.
#include "companion/companion.h"

#include "json/json.h"

#include <cstring>

namespace kluva::companion {

namespace {

// Deep enough for any answer of the server, shallow enough for the stack.
constexpr int MAX_DEPTH = 64;

void skip_space(json::Cursor& c)
{
    // strchr also matches the terminator of its own list, so a NUL byte in the text needs the
    // extra test; otherwise it would pass as white space.
    while (c.pos < c.text.size() && std::strchr(" \t\r\n", c.text[c.pos]) && c.text[c.pos] != '\0')
        ++c.pos;
}

bool literal(json::Cursor& c, std::string_view word)
{
    if (c.text.substr(c.pos, word.size()) != word)
        return false;
    c.pos += word.size();
    return true;
}

bool digits(json::Cursor& c)
{
    size_t start = c.pos;
    while (c.pos < c.text.size() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9')
        ++c.pos;
    return c.pos > start;
}

// Follows the JSON number grammar without computing a value. A leading zero stands alone: of "01"
// only the 0 is taken, and the 1 left behind makes the caller fail, since it expects a comma or a
// closing bracket there.
bool number(json::Cursor& c)
{
    if (c.pos < c.text.size() && c.text[c.pos] == '-')
        ++c.pos;
    if (c.pos < c.text.size() && c.text[c.pos] == '0')
        ++c.pos;
    else if (!digits(c))
        return false;
    if (c.pos < c.text.size() && c.text[c.pos] == '.') {
        ++c.pos;
        if (!digits(c))
            return false;
    }
    if (c.pos < c.text.size() && (c.text[c.pos] == 'e' || c.text[c.pos] == 'E')) {
        ++c.pos;
        if (c.pos < c.text.size() && (c.text[c.pos] == '+' || c.text[c.pos] == '-'))
            ++c.pos;
        if (!digits(c))
            return false;
    }
    return true;
}

// What value() reports back to the outermost object. Numbers, null, arrays and objects stay
// `Other`, so they are checked but not recorded.
struct Scalar {
    enum { Other, String, Boolean } kind { Other };
    std::string text;
    bool flag { false };
};

bool value(json::Cursor& c, int depth, Scalar* scalar);

// Reads an array or object from its opening bracket, which the caller has already seen, through
// `close`. `members` is set for the outermost object only; nested containers get null and are just
// checked.
bool container(json::Cursor& c, int depth, char close, bool object, Members* members)
{
    // The outermost object has depth 0 and each nesting adds one, so 65 containers inside one
    // another pass and the 66th is refused before the recursion goes further.
    if (depth > MAX_DEPTH)
        return false;
    ++c.pos;
    skip_space(c);
    if (c.pos < c.text.size() && c.text[c.pos] == close) {
        ++c.pos;
        return true;
    }
    // The empty container is dealt with above, so a value must follow here and after each comma:
    // "[1,]" fails because "]" starts no value.
    for (;;) {
        std::string name;
        if (object) {
            skip_space(c);
            if (c.pos >= c.text.size() || c.text[c.pos] != '"')
                return false;
            auto read = json::string(c);
            if (!read)
                return false;
            name = std::move(*read);
            skip_space(c);
            if (c.pos >= c.text.size() || c.text[c.pos] != ':')
                return false;
            ++c.pos;
        }
        Scalar scalar;
        if (!value(c, depth + 1, members ? &scalar : nullptr))
            return false;
        // A repeated name is appended again, so both entries remain, in the order of the text.
        if (members && scalar.kind == Scalar::String)
            members->strings.emplace_back(name, std::move(scalar.text));
        else if (members && scalar.kind == Scalar::Boolean)
            members->booleans.emplace_back(name, scalar.flag);
        skip_space(c);
        if (c.pos >= c.text.size())
            return false;
        char next = c.text[c.pos++];
        if (next == close)
            return true;
        if (next != ',')
            return false;
    }
}

bool value(json::Cursor& c, int depth, Scalar* scalar)
{
    skip_space(c);
    if (c.pos >= c.text.size())
        return false;
    switch (c.text[c.pos]) {
    case '{': return container(c, depth, '}', true, nullptr);
    case '[': return container(c, depth, ']', false, nullptr);
    case '"': {
        auto read = json::string(c);
        if (!read)
            return false;
        if (scalar) {
            scalar->kind = Scalar::String;
            scalar->text = std::move(*read);
        }
        return true;
    }
    case 't':
    case 'f': {
        bool truth = c.text[c.pos] == 't';
        if (!literal(c, truth ? "true" : "false"))
            return false;
        if (scalar) {
            scalar->kind = Scalar::Boolean;
            scalar->flag = truth;
        }
        return true;
    }
    case 'n': return literal(c, "null");
    default: return number(c);
    }
}

}

std::optional<Members> top_level_members(std::string_view text)
{
    json::Cursor c { text, 0 };
    skip_space(c);
    if (c.pos >= text.size() || text[c.pos] != '{')
        return std::nullopt;
    Members members;
    if (!container(c, 0, '}', true, &members))
        return std::nullopt;
    skip_space(c);
    // Anything but white space after the closing brace refuses the whole text, so "{} {}" yields
    // nothing.
    if (c.pos != text.size())
        return std::nullopt;
    return members;
}

}
