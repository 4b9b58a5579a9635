// Measuring a file without converting it: format, peaks and analysis, the
// inspection document and the catalog's media description.
#include "convert/convert.h"

#include "audio/audio.h"
#include "base/number.h"
#include "base/paths.h"
#include "connector/connector.h"
#include "convert/internal.h"
#include "midi/midi.h"

#include <future>
#include <optional>
#include <string>
#include <system_error>

namespace kluva::convert {

namespace {

constexpr std::uint32_t ANALYSIS_RATE = 22050;

// The rate most sources have. Inspection starts the peak decode at this rate
// beside the probe and keeps it when the probe agrees; otherwise it decodes
// again at the probed rate. The early decode is the very command the probed
// rate would have run, so the peak is the same either way.
constexpr std::uint32_t LIKELY_RATE = 44100;

std::string audio_summary(probe::Info const& info, std::optional<double> peak)
{
    std::string text = info.format + " \u00b7 " + std::to_string(info.sample_rate) + " Hz \u00b7 " + std::to_string(info.channels) + " channel(s)";
    if (info.duration)
        text += " \u00b7 " + fixed(*info.duration, 2) + " s";
    if (peak)
        text += " \u00b7 sample peak " + fixed(*peak, 4);
    return text;
}

std::string midi_summary(Midi const& midi)
{
    return "MIDI type " + std::to_string(midi.format) + " \u00b7 " + std::to_string(midi.ppq) + " PPQ \u00b7 " + std::to_string(midi.tracks.size()) + " track(s)";
}

Result<analysis::Analysis> analyze_decoded(fs::path const& decoded, analysis::Method method)
{
    // A sound of a few frames can resample to none; it is analysed like
    // silence, which finds no tempo and no key.
    auto wave = TRY(pcm::read_decoded(decoded, pcm::Encoding::Float32, pcm::Empty::Allowed));
    if (wave.sample_rate() != ANALYSIS_RATE)
        return fail("Analysis sample rate mismatch");
    // The peak scan doubles as the check that every sample is finite.
    TRY(wave.float_peak());
    return analysis::audio(wave, method);
}

}

namespace detail {

Result<double> measure_peak(fs::path const& decoded)
{
    auto wave = TRY(pcm::read_decoded(decoded, pcm::Encoding::Float32));
    return wave.float_peak();
}

}

std::string Inspection::json() const
{
    // The format document is one flat object; "analysis" joins it as the last member.
    std::string text = format;
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    return text + ",\"analysis\":" + analysis.json() + "}";
}

namespace {

Result<double> decoded_peak(fs::path const& input, fs::path const& decoded, std::uint32_t rate)
{
    TRY(pcm::decode(input, decoded, rate));
    return detail::measure_peak(decoded);
}

}

Result<double> input_peak(fs::path const& input, fs::path const& stage, std::uint32_t rate)
{
    return decoded_peak(input, stage / "original.wav", rate);
}

Result<analysis::Analysis> analyze_file(fs::path const& input, fs::path const& stage, analysis::Method method)
{
    fs::path const decoded = stage / "analysis.wav";
    TRY(pcm::decode(input, decoded, ANALYSIS_RATE));
    return analyze_decoded(decoded, method);
}

fs::path scratch_dir()
{
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error || folder.empty())
        return "/tmp";
    return folder;
}

Result<Inspection> inspect(fs::path const& input, Peak peak, fs::path const& scratch, analysis::Method method)
{
    auto kind = TRY(connector::classify(input));
    if (kind == connector::Kind::Folder)
        return fail("Select a single file to inspect");
    if (kind == connector::Kind::Midi) {
        auto midi = TRY(midi_file(input));
        return Inspection { midi.analysis(), midi.json(), midi_summary(midi) };
    }

    auto made = Stage::create(scratch);
    if (!made) {
        // The probe comes first: a file it refuses is reported as such, even
        // when there is no room to decode it either.
        TRY(probe::probe(input));
        return fail(made.error());
    }
    auto stage = std::move(*made);
    // The analysis decode needs nothing from the probe, so it starts first
    // and runs beside the probe and the peak decode. Errors are reported in
    // the order probe, analysis, peak. The job is destroyed (and so waited
    // for) before the stage it writes into.
    auto analysis_job = detail::start([&] { return analyze_file(input, stage, method); });
    std::future<Result<double>> early_peak;
    if (peak == Peak::Measure)
        early_peak = detail::start([&] { return input_peak(input, stage, LIKELY_RATE); });
    auto info = TRY(probe::probe(input));
    if (info.channels != 1 && info.channels != 2)
        return fail("Only mono and stereo audio are supported");
    std::optional<Result<double>> peak_value;
    if (peak == Peak::Measure) {
        // A guess that missed may still be running into "original.wav".
        if (info.sample_rate == LIKELY_RATE)
            peak_value = early_peak.get();
        else
            peak_value = decoded_peak(input, stage / "original-probed.wav", info.sample_rate);
    }
    auto analysis = TRY(analysis_job.get());
    std::optional<double> measured;
    if (peak_value)
        measured = TRY(std::move(*peak_value));
    return Inspection { std::move(analysis), info.json(measured.has_value(), measured.value_or(0)), audio_summary(info, measured) };
}

Result<std::string> metadata(fs::path const& path)
{
    auto kind = TRY(connector::classify(path));
    if (kind == connector::Kind::Folder)
        return fail("Select a single file to inspect");
    if (kind == connector::Kind::Midi)
        return TRY(midi_file(path)).json();
    return TRY(probe::probe(path)).json(false, 0);
}

}
