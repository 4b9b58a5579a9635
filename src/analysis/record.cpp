#include "analysis/analysis.h"

#include "base/number.h"
#include "base/text.h"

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
    out += "]}";
    return out;
}

std::string Analysis::human() const
{
    std::string out = "BPM ";
    out += bpm ? fixed(*bpm, 1) : "unknown";
    out += " (" + fixed(bpm_confidence * 100, 0) + "% confidence) \u00b7 Key ";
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

}
