// Measuring a file without converting it: format, peaks and analysis, the
// inspection document and the catalog's media description.
#include "convert/convert.h"

#include "audio/audio.h"
#include "base/number.h"
#include "base/paths.h"
#include "connector/connector.h"
#include "convert/internal.h"
#include "midi/midi.h"

#include <algorithm>
#include <cstring>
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

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
[[gnu::target_clones("avx2", "default")]]
#endif
void PeakMeter::take(std::span<float const> samples)
{
    // As in the decoded file's scan: without the sign bit, the bit patterns
    // order like the magnitudes, and infinities and NaNs lie above them all.
    std::uint32_t largest = largest_;
    for (float sample : samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, sizeof bits);
        largest = std::max(largest, bits & 0x7FFF'FFFFu);
    }
    largest_ = largest;
}

Result<double> PeakMeter::peak() const
{
    if (largest_ >= 0x7F80'0000u)
        return fail("Non-finite audio sample");
    float peak;
    std::memcpy(&peak, &largest_, sizeof peak);
    return static_cast<double>(peak);
}

AnalysisFeed::AnalysisFeed(analysis::Method method) : method_(method) {}

AnalysisFeed::~AnalysisFeed() = default;

pcm::Output AnalysisFeed::output()
{
    pcm::Output out;
    out.rate = ANALYSIS_RATE;
    // The resampling and the analysis run together beside the decoder.
    out.apart = true;
    out.consume = [this](std::span<float const> samples, std::uint16_t channels) -> Result<void> {
        meter_.take(samples);
        // A decode whose frames are not mono or stereo is refused at the end.
        if (channels != 1 && channels != 2)
            return {};
        if (!stream_)
            stream_.emplace(channels, method_);
        stream_->push(samples);
        return {};
    };
    return out;
}

Result<analysis::Analysis> AnalysisFeed::finish(pcm::Output const& delivered)
{
    if (delivered.error)
        return fail(*delivered.error);
    // A sound of a few frames can resample to none; it is analysed like
    // silence, which finds no tempo and no key.
    if (delivered.frames != 0 && delivered.channels != 1 && delivered.channels != 2)
        return fail("Unsupported WAV encoding or frame layout");
    TRY(meter_.peak());
    if (!stream_)
        return analysis::audio(std::span<float const>(), delivered.channels, method_);
    return stream_->finish();
}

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

namespace {

// One decode in the process feeds the analysis and the peak at the source's
// own rate; nothing is written, so no stage is needed.
Result<Inspection> inspect_in_process(fs::path const& input, Peak peak, analysis::Method method)
{
    auto source = TRY(pcm::Source::open(input));
    probe::Info const info = source.info();
    if (info.channels != 1 && info.channels != 2)
        return fail("Only mono and stereo audio are supported");
    detail::AnalysisFeed feed(method);
    detail::PeakMeter meter;
    std::vector<pcm::Output> outputs { feed.output() };
    if (peak == Peak::Measure) {
        pcm::Output at_source;
        at_source.rate = info.sample_rate;
        at_source.consume = [&meter](std::span<float const> samples, std::uint16_t) -> Result<void> {
            meter.take(samples);
            return {};
        };
        outputs.push_back(std::move(at_source));
    }
    TRY(source.decode(outputs));
    auto analysis = TRY(feed.finish(outputs[0]));
    std::optional<double> measured;
    if (peak == Peak::Measure) {
        pcm::Output const& at_source = outputs[1];
        if (at_source.error)
            return fail(*at_source.error);
        if (at_source.frames == 0 || (at_source.channels != 1 && at_source.channels != 2))
            return fail("Unsupported WAV encoding or frame layout");
        measured = TRY(meter.peak());
    }
    return Inspection { std::move(analysis), info.json(measured.has_value(), measured.value_or(0)), audio_summary(info, measured) };
}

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
    if (pcm::Source::available())
        return inspect_in_process(input, peak, method);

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
