/*
 * Renders an analysis as a JSON object or as short text for people, and lets a user's tempo or key
 * replace the measured one. Each setter overwrites its value, raises the confidence to 1, empties
 * the matching alternatives and sets a flag, which json() turns into a source field. human() does
 * not look at the flags, so a user's value reads there like a measured one at 100% confidence.
 */
#include "analysis/analysis.h"

#include "base/number.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>

namespace kluva::analysis {

std::string Analysis::json() const
{
    std::string out = "{\"bpm\":";
    out += bpm ? fixed(*bpm, 4) : "null";
    out += ",\"bpm_confidence\":" + fixed(bpm_confidence, 3);
    out += ",\"key\":";
    out += key ? quote(*key) : "null";
    out += ",\"key_confidence\":" + fixed(key_confidence, 3);
    out += ",\"beat_offset_seconds\":";
    out += beat_offset_seconds ? fixed(*beat_offset_seconds, 4) : "null";
    out += ",\"first_downbeat_seconds\":null,\"tempo_changes\":[";
    for (std::size_t i = 0; i < tempo_changes.size(); ++i) {
        if (i > 0)
            out += ',';
        out += "{\"tick\":" + std::to_string(tempo_changes[i].tick) + ",\"bpm\":" + fixed(tempo_changes[i].bpm, 4) + "}";
    }
    out += ']';
    // An absent list leaves the field out, while a present but empty one, as set_tempo leaves it,
    // prints as []. Readers of the JSON can tell the two apart.
    if (tempo_alternatives) {
        out += ",\"tempo_alternatives\":[";
        for (std::size_t i = 0; i < tempo_alternatives->size(); ++i) {
            auto const& a = (*tempo_alternatives)[i];
            if (i > 0)
                out += ',';
            out += "{\"bpm\":" + fixed(a.bpm, 4) + ",\"relation\":\"" + std::string(relation_name(a.relation))
                + "\",\"confidence\":" + fixed(a.confidence, 3) + "}";
        }
        out += ']';
    }
    if (key_alternatives) {
        out += ",\"key_alternatives\":[";
        for (std::size_t i = 0; i < key_alternatives->size(); ++i) {
            auto const& a = (*key_alternatives)[i];
            if (i > 0)
                out += ',';
            out += "{\"key\":" + quote(a.key) + ",\"confidence\":" + fixed(a.confidence, 3) + "}";
        }
        out += ']';
    }
    if (tempo_from_user)
        out += ",\"tempo_source\":\"user\"";
    if (key_from_user)
        out += ",\"key_source\":\"user\"";
    out += '}';
    return out;
}

std::string Analysis::human() const
{
    std::string out = "BPM ";
    out += bpm ? fixed(*bpm, 1) : "unknown";
    out += " (" + fixed(bpm_confidence * 100, 0) + "% confidence) \u00b7 ";
    // The emptiness check guards front(), because set_tempo empties the list without removing it.
    // Only the first alternative is shown.
    if (tempo_alternatives && !tempo_alternatives->empty()) {
        auto const& first = tempo_alternatives->front();
        std::string relation(relation_name(first.relation));
        std::replace(relation.begin(), relation.end(), '_', ' ');
        out += "or " + fixed(first.bpm, 1) + " BPM (" + relation + ") \u00b7 ";
    }
    out += "Key ";
    out += key ? *key : "unknown";
    out += " (" + fixed(key_confidence * 100, 0) + "% confidence) \u00b7 Beat offset ";
    out += beat_offset_seconds ? fixed(*beat_offset_seconds, 3) + " s" : "unknown";
    if (!tempo_changes.empty()) {
        out += "\nTempo changes: ";
        for (std::size_t i = 0; i < tempo_changes.size(); ++i) {
            if (i > 0)
                out += ", ";
            out += "tick " + std::to_string(tempo_changes[i].tick) + ": " + fixed(tempo_changes[i].bpm, 1) + " BPM";
        }
    }
    return out;
}

// Expects a positive tempo, since the beat period is derived as 60 / value.
void Analysis::set_tempo(double value)
{
    if (beat_offset_seconds) {
        // The first beat stays where it was heard, folded into one beat of
        // the new tempo (a half tempo's beat may start a measured beat later,
        // which only the user can tell).
        double const period = 60 / value;
        // At 120 BPM the period is 0.5 s, so an offset of 0.7 s becomes 0.2 s. fmod keeps the sign
        // of its first operand, so a non-negative offset ends in [0, period).
        beat_offset_seconds = std::fmod(*beat_offset_seconds, period);
    }
    bpm = value;
    bpm_confidence = 1;
    if (tempo_alternatives)
        tempo_alternatives->clear();
    tempo_from_user = true;
}

// Takes the text as given, without checking that it names a key; json() quotes it on output.
void Analysis::set_key(std::string value)
{
    key = std::move(value);
    key_confidence = 1;
    if (key_alternatives)
        key_alternatives->clear();
    key_from_user = true;
}

}
