// Tempi and keys written by users, and the names of tempo relations.
#include "analysis/analysis.h"
#include "base/number.h"

#include <array>
#include <charconv>

namespace kluva::analysis {

namespace {

constexpr double SLOWEST_USER_TEMPO = 20;
constexpr double FASTEST_USER_TEMPO = 300;

constexpr std::array<char const*, 12> PITCH_NAMES { "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" };

bool digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded to lower case, so word has to be passed in lower case already.
bool same_word(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != word[i])
            return false;
    return true;
}

}

std::string_view relation_name(Relation relation)
{
    switch (relation) {
    case Relation::Double:
        return "double";
    case Relation::Half:
        return "half";
    case Relation::ThreeHalves:
        return "three_halves";
    case Relation::TwoThirds:
        return "two_thirds";
    }
    // Reached only by a value that none of the cases names.
    return "double";
}

Result<double> parse_tempo(std::string_view text)
{
    auto const refused = [] { return fail("Tempo must be a number of beats per minute from 20 to 300"); };
    // Only plain decimals: no sign, exponent, hexadecimal or "inf", which
    // the number reader would otherwise take.
    std::size_t const point = text.find('.');
    // Without a point, find gives npos and substr(0, npos) takes the whole text, so "120" is all
    // whole part and the fraction stays empty.
    std::string_view const whole = text.substr(0, point);
    std::string_view const fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Digits are required on both sides of a point: "120." and ".5" are refused.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()))
        return refused();
    for (char c : whole)
        if (!digit(c))
            return refused();
    for (char c : fraction)
        if (!digit(c))
            return refused();
    auto const parsed = parse_double(text);
    if (!parsed)
        return refused();
    double const value = *parsed;
    // Both bounds are accepted. The negated form would refuse a NaN too, since every comparison
    // with it is false.
    if (!(value >= SLOWEST_USER_TEMPO && value <= FASTEST_USER_TEMPO))
        return refused();
    return value;
}

Result<std::string> parse_key(std::string_view text)
{
    auto const refused = [] { return fail("Key must be a note and major or minor, such as Bb major"); };
    while (text.starts_with(' '))
        text.remove_prefix(1);
    while (text.ends_with(' '))
        text.remove_suffix(1);
    if (text.empty())
        return refused();
    // Semitones above C, indexed by the letter's distance from 'a'.
    static constexpr std::array<int, 7> LETTERS { 9, 11, 0, 2, 4, 5, 7 }; // a b c d e f g
    char const letter = lower(text[0]);
    if (letter < 'a' || letter > 'g')
        return refused();
    int pitch = LETTERS[static_cast<std::size_t>(letter - 'a')];
    text.remove_prefix(1);
    if (text.starts_with('#') || text.starts_with("\u266f")) {
        pitch += 1;
        text.remove_prefix(text.starts_with('#') ? 1 : std::string_view("\u266f").size());
    } else if (text.starts_with('b') || text.starts_with("\u266d")) {
        // A flat adds 11 instead of taking 1 away, which is the same modulo 12 but never goes
        // negative: Cb is 0 + 11 = 11, "B". A sharp can reach 12, which the final modulo wraps: B#
        // is 11 + 1 = 12, "C".
        pitch += 11;
        // The musical sign takes several bytes in UTF-8, so its whole length is removed, where the
        // plain letter takes one.
        text.remove_prefix(text.starts_with('b') ? 1 : std::string_view("\u266d").size());
    }
    std::size_t spaces = 0;
    while (spaces < text.size() && text[spaces] == ' ')
        ++spaces;
    // At least one space must separate note and mode: "Bbmajor" and a bare "Bb" both stop here.
    if (spaces == 0)
        return refused();
    text.remove_prefix(spaces);
    char const* mode = nullptr;
    if (same_word(text, "major"))
        mode = "major";
    else if (same_word(text, "minor"))
        mode = "minor";
    else
        return refused();
    // The answer uses the table's one spelling per pitch, whatever was typed: "a#  MINOR" gives
    // pitch 10 and comes back as "Bb minor".
    return std::string(PITCH_NAMES[static_cast<std::size_t>(pitch % 12)]) + " " + mode;
}

}
