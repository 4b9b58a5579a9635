#include "convert/convert.h"

#include "audio/audio.h"
#include "base/number.h"
#include "base/paths.h"
#include "base/text.h"
#include "connector/connector.h"
#include "convert/internal.h"
#include "midi/midi.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kluva::convert {

namespace {

// The 24-bit ceiling of -1 dBFS that every published sample stays within.
constexpr std::int32_t CEILING = 7476354;
constexpr double FULL_SCALE = 8388608.0;

std::atomic<bool> CONCURRENT_DECODES { true };

// A name with a NUL byte (possible in an uploaded file name) cannot be handed
// to the system: it would silently stand for a shorter name.
bool has_nul(fs::path const& path) { return path.native().find('\0') != std::string::npos; }

// Whether anything at all holds this name. A dangling link counts: the hard
// link of the publishing step would fail on it just the same.
bool occupied(fs::path const& path)
{
    struct stat st {};
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// Published files are on disk before their names appear: a power cut right
// after the hard link must not leave a visible name on missing data.
Result<void> sync_and_close(int fd, Result<void> written)
{
    if (written && ::fsync(fd) != 0)
        written = fail_errno();
    if (::close(fd) != 0 && written)
        written = fail_errno();
    return written;
}

Result<void> sync_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_errno();
    return sync_and_close(fd, {});
}

// Creates a new file holding exactly `bytes`, on disk when this returns.
Result<void> write_new(fs::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_errno();
    return sync_and_close(fd, write_all(fd, bytes));
}

// What a finished, verified result is described by in its sidecar.
struct Described {
    std::string backend;
    std::string input;
    std::string output;
    analysis::Analysis analysis;
    double gain { 1 };
    std::vector<std::string> warnings;
    // Whether stage/"result" already reached the disk.
    bool synced { false };
    // The audio analysis was the precise one.
    bool precise { false };
};

std::string sidecar_document(std::string_view source, fs::path const& path, Described const& result)
{
    std::string doc = "{\"schema_version\":1,\"source\":" + quote(source);
    doc += ",\"path\":" + quote(utf8_lossy(path.native()));
    doc += ",\"backend\":" + quote(result.backend);
    doc += ",\"input\":" + result.input;
    doc += ",\"output\":" + result.output;
    doc += ",\"analysis\":" + result.analysis.json();
    doc += ",\"gain\":" + shortest(result.gain);
    if (!result.warnings.empty()) {
        doc += ",\"warnings\":[";
        for (size_t i = 0; i < result.warnings.size(); ++i) {
            if (i)
                doc += ',';
            doc += quote(result.warnings[i]);
        }
        doc += ']';
    }
    if (result.precise)
        doc += ",\"analysis_method\":\"precise\"";
    doc += '}';
    return doc;
}

Result<Described> convert_midi(fs::path const& input, Stage const& stage)
{
    auto midi = TRY(midi_file(input));
    Described result;
    result.warnings = midi.warnings();
    auto bytes = TRY(midi.normalize());
    TRY(write_new(stage / "result", bytes));
    // The normalised file may be larger than the input it came from, so it is
    // checked from the bytes just written, not through the input size limit.
    auto written = TRY(Midi::parse(bytes));
    result.backend = "SMF";
    result.input = midi.json();
    result.output = written.json();
    result.analysis = midi.analysis();
    result.gain = 1;
    return result;
}

// Largest absolute value among the 24-bit samples of a data chunk; a trailing
// partial sample is ignored. Read in place so the verification never holds a
// second copy of the output.
std::int32_t largest_sample(pcm::Wave const& wave)
{
    auto const* data = reinterpret_cast<unsigned char const*>(wave.bytes().data()) + wave.data_start();
    std::size_t count = (wave.data_end() - wave.data_start()) / 3;
    // Magnitudes of 24-bit values fit in 24 bits, so the unsigned maximum is
    // the largest magnitude.
    return static_cast<std::int32_t>(pcm::detail::largest_in_parallel(count, [data](std::size_t first, std::size_t last) {
        std::uint32_t largest = 0;
        for (std::size_t i = first; i < last; ++i) {
            unsigned char const* p = data + i * 3;
            std::int32_t value = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16));
            if (value & 0x800000)
                value -= 0x1000000;
            std::int32_t magnitude = value < 0 ? -value : value;
            largest = std::max(largest, static_cast<std::uint32_t>(magnitude));
        }
        return largest;
    }));
}

Result<Described> convert_audio(fs::path const& input, Stage const& stage, Options const& options)
{
    // The decodes are independent child processes, so they run side by side
    // and beside the probe; the probe's verdict and the work on the decoded
    // samples keep the order below, so the result, its sidecar or the first
    // error are exactly those of a run that does one thing at a time. The
    // jobs are destroyed (and so waited for) before the stage they write into.
    auto target_job = detail::start([&] { return pcm::decode(input, stage / "decoded.wav", options.rate); });
    auto analysis_job = detail::start([&] { return analyze_file(input, stage, options.analysis); });

    auto info = TRY(probe::probe(input));
    if (info.channels != 1 && info.channels != 2)
        return fail("Only mono and stereo audio are supported");
    bool const resampling = options.rate != info.sample_rate;
    std::future<Result<std::string>> original_job;
    if (resampling)
        original_job = detail::start([&] { return pcm::decode(input, stage / "original.wav", info.sample_rate); });

    Described result;
    result.backend = TRY(target_job.get());
    double peak = 0;
    {
        auto decoded = TRY(pcm::read_decoded(stage / "decoded.wav", pcm::Encoding::Float32));
        if (decoded.channels() != info.channels || decoded.sample_rate() != options.rate)
            return fail("Decoded format mismatch");
        peak = TRY(decoded.float_peak());
        result.gain = TRY(decoded.write24(stage / "result", options.normalize, peak));
    }
    // The result must be on disk before it is published; the disk does that
    // while the checks below read it back from the cache. Its error counts
    // only after theirs, where publishing would have met it.
    auto sync_job = detail::start([&] { return sync_file(stage / "result"); });

    double input_peak_value = peak;
    if (resampling) {
        TRY(original_job.get());
        input_peak_value = TRY(detail::measure_peak(stage / "original.wav"));
    }

    std::int32_t largest = 0;
    probe::Info output;
    {
        auto written = TRY(pcm::Wave::read(stage / "result", pcm::Encoding::Int24));
        largest = largest_sample(written);
        if (largest > CEILING || written.sample_rate() != options.rate || written.channels() != info.channels)
            return fail("Output verification failed");
        std::uint64_t frames = (written.data_end() - written.data_start()) / (std::uint64_t(written.channels()) * 3);
        output.format = "WAV \u00b7 PCM 24-bit";
        output.sample_rate = options.rate;
        output.channels = written.channels();
        output.duration = static_cast<double>(frames) / options.rate;
    }
    result.output = output.json(true, largest / FULL_SCALE);
    result.input = info.json(true, input_peak_value);
    result.analysis = TRY(analysis_job.get());
    result.precise = options.analysis == analysis::Method::Precise;
    TRY(sync_job.get());
    result.synced = true;
    return result;
}

// The target rate's decode written as the 24-bit result while it arrives, at
// gain 1: most sources peak below -1 dBFS and keep it. A write failure is
// kept for its turn among the checks, which first need the whole decode.
struct ResultFeed {
    std::optional<pcm::Writer24> writer;
    std::optional<Error> write_error;
    detail::PeakMeter meter;
    double gain { 1 };

    pcm::Output output(std::uint32_t rate)
    {
        pcm::Output out;
        out.rate = rate;
        out.consume = [this](std::span<float const> samples, std::uint16_t) -> Result<void> {
            meter.take(samples);
            if (writer && !write_error) {
                auto written = writer->write(samples, gain);
                if (!written)
                    write_error = std::move(written).error();
            }
            return {};
        };
        return out;
    }
};

// The decoded file's checks, in the order reading it back makes them.
Result<void> check_decoded(pcm::Output const& out, std::uint16_t probed_channels)
{
    if (out.error)
        return fail(*out.error);
    if (out.frames == 0 || (out.channels != 1 && out.channels != 2))
        return fail("Unsupported WAV encoding or frame layout");
    if (out.channels != probed_channels)
        return fail("Decoded format mismatch");
    return {};
}

// One open and one decode serve the probe, the result, the source's own
// peak and the analysis. Only a source whose peak asks for another gain is
// decoded a second time, to write the result again.
Result<Described> convert_in_process(fs::path const& input, Stage const& stage, Options const& options)
{
    auto source = TRY(pcm::Source::open(input));
    probe::Info const info = source.info();
    if (info.channels != 1 && info.channels != 2)
        return fail("Only mono and stereo audio are supported");
    bool const resampling = options.rate != info.sample_rate;
    fs::path const result_path = stage / "result";

    ResultFeed result_feed;
    result_feed.writer = TRY(pcm::Writer24::create(result_path, info.channels, options.rate));
    detail::AnalysisFeed analysis_feed(options.analysis);
    detail::PeakMeter source_meter;
    std::vector<pcm::Output> outputs { result_feed.output(options.rate), analysis_feed.output() };
    if (resampling) {
        pcm::Output at_source;
        at_source.rate = info.sample_rate;
        at_source.consume = [&source_meter](std::span<float const> samples, std::uint16_t) -> Result<void> {
            source_meter.take(samples);
            return {};
        };
        outputs.push_back(std::move(at_source));
    }
    TRY(source.decode(outputs));

    Described result;
    result.precise = options.analysis == analysis::Method::Precise;
    result.backend = "ffmpeg";
    TRY(check_decoded(outputs[0], info.channels));
    double const peak = TRY(result_feed.meter.peak());
    if (result_feed.write_error)
        return fail(*result_feed.write_error);
    result.gain = pcm::gain_for(options.normalize, peak);
    if (result.gain != 1.0) {
        ResultFeed again;
        again.gain = result.gain;
        again.writer = TRY(pcm::Writer24::create(result_path, info.channels, options.rate));
        auto reopened = TRY(pcm::Source::open(input));
        pcm::Output out = again.output(options.rate);
        TRY(reopened.decode(std::span<pcm::Output>(&out, 1)));
        TRY(check_decoded(out, info.channels));
        if (again.write_error)
            return fail(*again.write_error);
        TRY(again.writer->finish());
    } else {
        TRY(result_feed.writer->finish());
    }
    result_feed.writer.reset();
    auto sync_job = detail::start([&] { return sync_file(result_path); });

    double input_peak_value = peak;
    if (resampling) {
        pcm::Output const& at_source = outputs[2];
        if (at_source.error)
            return fail(*at_source.error);
        if (at_source.frames == 0 || (at_source.channels != 1 && at_source.channels != 2))
            return fail("Unsupported WAV encoding or frame layout");
        input_peak_value = TRY(source_meter.peak());
    }

    auto written = TRY(pcm::scan24(result_path));
    if (written.largest > CEILING || written.sample_rate != options.rate || written.channels != info.channels)
        return fail("Output verification failed");
    probe::Info output;
    output.format = "WAV \u00b7 PCM 24-bit";
    output.sample_rate = options.rate;
    output.channels = written.channels;
    output.duration = static_cast<double>(written.data_bytes / (std::uint64_t(written.channels) * 3)) / options.rate;
    result.output = output.json(true, written.largest / FULL_SCALE);
    result.input = info.json(true, input_peak_value);
    result.analysis = TRY(analysis_feed.finish(outputs[1]));
    TRY(sync_job.get());
    result.synced = true;
    return result;
}

// The first free name of the series, or nothing. Used by the dry run, which
// must not create anything, so it can only look.
std::optional<fs::path> first_free(fs::path const& out, std::string_view stem, std::string_view ext)
{
    for (unsigned k = 1; k <= NAME_SERIES_LIMIT; ++k) {
        fs::path candidate = available(out, stem, ext, k);
        if (!occupied(candidate) && !occupied(sidecar(candidate)))
            return candidate;
    }
    return std::nullopt;
}

Result<Converted> publish(Stage const& stage, fs::path const& out, std::string_view name, std::string_view ext, Described const& result)
{
    std::string const base = stem(name);
    fs::path const staged_result = stage / "result";
    fs::path const staged_sidecar = stage / "sidecar";
    if (!result.synced)
        TRY(sync_file(staged_result));
    for (unsigned k = 1; k <= NAME_SERIES_LIMIT; ++k) {
        fs::path candidate = available(out, base, ext, k);
        fs::path candidate_sidecar = sidecar(candidate);
        if (has_nul(candidate))
            return fail("file name contained an unexpected NUL byte");
        // A name whose sidecar exists stays taken, even when its result was
        // deleted: the sidecar would otherwise describe a different file.
        if (occupied(candidate_sidecar))
            continue;
        std::string document = sidecar_document(name, candidate, result);
        // A fresh inode per attempt: an earlier attempt's file is never
        // rewritten in place.
        if (::unlink(staged_sidecar.c_str()) != 0 && errno != ENOENT)
            return fail_errno();
        TRY(write_new(staged_sidecar, document));
        // A signal that ends the process waits for both links, or for the
        // removal of the first: never a result without its sidecar.
        auto whole = hold_staging();
        if (::link(staged_result.c_str(), candidate.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return fail_errno();
        }
        // The sidecar is published only after its result, so a sidecar never
        // describes a file that is not there yet.
        if (::link(staged_sidecar.c_str(), candidate_sidecar.c_str()) != 0) {
            int code = errno;
            if (::unlink(candidate.c_str()) != 0)
                return fail_errno();
            return fail_errno(code);
        }
        return Converted { result.analysis, candidate, std::move(document) };
    }
    return fail("Too many name collisions");
}

}

namespace detail {

void set_concurrent_decodes(bool on) { CONCURRENT_DECODES.store(on, std::memory_order_relaxed); }
bool concurrent_decodes() { return CONCURRENT_DECODES.load(std::memory_order_relaxed); }

}

fs::path sidecar(fs::path const& path)
{
    fs::path result = path;
    result += ".kluva.json";
    return result;
}

std::optional<std::string> file_name(std::string_view path)
{
    // The last component that names something: empty components and "." are
    // not components, and a path ending in ".." names no file.
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view component = path.substr(i, slash - i);
        if (!component.empty() && component != ".")
            last = component;
        i = slash + 1;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return std::string(*last);
}

std::string stem(std::string_view name)
{
    auto file = file_name(name);
    if (!file)
        return "Export";
    std::string_view text = *file;
    // A dot in first place starts a hidden name, not an extension.
    auto dot = text.rfind('.');
    if (dot != std::string_view::npos && dot != 0)
        text = text.substr(0, dot);
    // Only the stem must be readable text: an extension in another encoding
    // is dropped anyway.
    if (text.empty() || !is_utf8(text))
        return "Export";
    return std::string(text);
}

fs::path available(fs::path const& out, std::string_view stem, std::string_view ext, unsigned k)
{
    std::string file(stem);
    if (k != 1)
        file += "-" + std::to_string(k);
    file += '.';
    file += ext;
    return out / file;
}

Result<Converted> run(fs::path const& input, std::string_view name, fs::path const& out, Options const& options)
{
    auto kind = TRY(connector::classify(input));
    if (kind == connector::Kind::Folder)
        return fail("Expected file");
    bool const midi = kind == connector::Kind::Midi;
    std::string_view const ext = midi ? "mid" : "wav";

    if (options.dry_run) {
        auto inspection = TRY(inspect(input, Peak::Off, scratch_dir(), options.analysis));
        auto candidate = first_free(out, stem(name), ext);
        if (!candidate)
            return fail("Too many name collisions");
        std::string doc = "{\"dry_run\":true,\"input\":" + inspection.format + ",\"analysis\":" + inspection.analysis.json() + ",\"path\":" + quote(utf8_lossy(candidate->native())) + "}";
        return Converted { std::move(inspection.analysis), std::move(*candidate), std::move(doc) };
    }

    auto stage = TRY(Stage::create(out));
    auto result = TRY(midi ? convert_midi(input, stage)
            : pcm::Source::available() ? convert_in_process(input, stage, options)
                                       : convert_audio(input, stage, options));
    return publish(stage, out, name, ext, result);
}

}
