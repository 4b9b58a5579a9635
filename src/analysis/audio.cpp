// Tempo, beat offset and key of a decoded 22050 Hz sound: the frames of the
// whole signal, cut into ranges that run side by side, then the decisions of
// the chosen method over their sums.
#include "analysis/analysis.h"

#include "analysis/frames.h"
#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace kluva::analysis {

namespace detail {

namespace {

constexpr double BIN_HZ_NUMERATOR = 22050;
constexpr std::size_t PEAK_FIRST_BIN = 6;
constexpr std::size_t PEAK_LAST_BIN = 195;
constexpr double PEAK_FLOOR = 0.000001;
constexpr int LOWEST_NOTE = 36;
constexpr int HIGHEST_NOTE = 96;
constexpr double KEY_FRAME_FLOOR = 0.01;

}

void measure_frame(Work& w, double const* frame, FrameResult& result, std::vector<SpectralPeak>* peaks)
{
    spectrum(w, frame);
    double const* magnitude = w.magnitude;
    double const* level = w.level;
    double onset = 0;
    for (std::size_t k = 1; k < HALF; ++k)
        onset += std::max(level[k] - w.previous_log[k], 0.0);
    std::memcpy(w.previous_log + 1, level + 1, (HALF - 1) * sizeof(double));
    result.onset = onset;

    std::array<double, 12> pitch {};
    for (std::size_t k = PEAK_FIRST_BIN; k <= PEAK_LAST_BIN; ++k) {
        double const g = magnitude[k];
        double const h = magnitude[k - 1];
        double const l = magnitude[k + 1];
        if (!(g >= PEAK_FLOOR && g > h && g > l))
            continue;
        double const d = 0.5 * (h - l) / (h - 2 * g + l);
        double const frequency = (static_cast<double>(k) + d) * BIN_HZ_NUMERATOR / static_cast<double>(N);
        double const exact = 12 * std::log2(frequency / 440) + 69;
        double const note = std::round(exact);
        if (note >= LOWEST_NOTE && note <= HIGHEST_NOTE)
            pitch[static_cast<std::size_t>(note) % 12] += g;
        if (peaks)
            peaks->push_back({ exact, g });
    }
    if (peaks)
        result.peaks_end = peaks->size();
    double frame_total = 0;
    for (double v : pitch)
        frame_total += v;
    if (frame_total > KEY_FRAME_FLOOR) {
        result.counted = true;
        for (std::size_t i = 0; i < 12; ++i)
            result.share[i] = pitch[i] / frame_total;
    }
}

// The sums over the frames, taken in frame order.
void gather(std::span<FrameResult const> frames, std::vector<double>& envelope, std::array<double, 12>& key_sum)
{
    for (FrameResult const& frame : frames) {
        envelope.push_back(frame.onset);
        if (frame.counted)
            for (std::size_t i = 0; i < 12; ++i)
                key_sum[i] += frame.share[i];
    }
}

Analysis conclude(std::vector<double>& envelope, std::array<double, 12> const& key_sum)
{
    Analysis result;
    if (auto found = key(key_sum)) {
        result.key = std::move(found->text);
        result.key_confidence = found->confidence;
    }
    measure_tempo(envelope, result);
    return result;
}

}

namespace {

using namespace detail;

// Frames below this many per thread are not worth a thread of their own.
constexpr std::size_t FRAMES_PER_THREAD = 256;
constexpr unsigned MOST_THREADS = 4;

// Frame f holds samples [(f + 1)·HOP − N, (f + 1)·HOP): zeros before the
// first sample, then HOP new samples per frame, zeros after the last one.
template<typename Sample>
void fill_frame(double* frame, std::size_t f, std::size_t samples, Sample const& sample)
{
    std::size_t const end = (f + 1) * HOP;
    for (std::size_t n = 0; n < N; ++n) {
        bool const inside = end + n >= N && end + n - N < samples;
        frame[n] = inside ? sample(end + n - N) : 0.0;
    }
}

// Frames [first, last) into `out`. Each frame's figures depend only on its
// own samples and on the levels of the frame before, which are worked out
// again at the start of a range, so ranges can run on separate threads and
// give exactly the figures of one pass.
// With `peaks` given, every frame's spectral peaks are also collected there
// (the precise analysis decides its key from them).
template<typename Sample>
void run_frames(std::size_t first, std::size_t last, std::size_t samples, Sample const& sample, FrameResult* out,
    std::vector<detail::SpectralPeak>* peaks = nullptr)
{
    auto work = std::make_unique<Work>();
    Work& w = *work;
    build_tables(w);
    if (first > 0) {
        fill_frame(w.frame, first - 1, samples, sample);
        spectrum(w, w.frame);
        std::memcpy(w.previous_log + 1, w.level + 1, (HALF - 1) * sizeof(double));
        fill_frame(w.frame, first, samples, sample);
    } else {
        fill_frame(w.frame, 0, samples, sample);
    }

    for (std::size_t f = first; f < last; ++f) {
        if (f != first) {
            std::size_t const position = f * HOP;
            std::memmove(w.frame, w.frame + HOP, (N - HOP) * sizeof(double));
            std::size_t const available = std::min(HOP, samples - position);
            double* incoming = w.frame + (N - HOP);
            for (std::size_t i = 0; i < available; ++i)
                incoming[i] = sample(position + i);
            for (std::size_t i = available; i < HOP; ++i)
                incoming[i] = 0;
        }

        measure_frame(w, w.frame, out[f], peaks);
    }
}

// Runs the analysis over `samples` mono samples; `sample(i)` gives sample i
// as a double. Long sounds are cut into ranges of frames that run side by
// side; the sums over the frames are then taken in frame order, so the
// figures never depend on how the frames were shared out.
template<typename Sample>
Analysis run(std::size_t samples, Sample const& sample, detail::Features* collected = nullptr)
{
    std::size_t const frames = (samples + HOP - 1) / HOP;
    std::vector<FrameResult> per_frame(frames);
    bool const collect = collected != nullptr;
    std::vector<std::vector<detail::SpectralPeak>> range_peaks;
    std::vector<std::size_t> range_first;

    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MOST_THREADS);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(frames / FRAMES_PER_THREAD, 1, threads));
    std::vector<std::thread> helpers;
    std::size_t const step = (frames + threads - 1) / threads;
    if (collect) {
        range_peaks.resize(threads);
        for (auto& p : range_peaks)
            p.reserve(64 * (step + 1));
    }
    auto sink = [&](unsigned t) { return collect ? &range_peaks[t] : nullptr; };
    std::size_t first = 0;
    for (unsigned t = 1; t < threads; ++t) {
        std::size_t const last = std::min(first + step, frames);
        range_first.push_back(first);
        auto* peaks = sink(t - 1);
        try {
            helpers.emplace_back([=, &sample, &per_frame] { run_frames(first, last, samples, sample, per_frame.data(), peaks); });
        } catch (std::system_error const&) {
            // No thread to be had: this thread does the range itself.
            run_frames(first, last, samples, sample, per_frame.data(), peaks);
        }
        first = last;
    }
    range_first.push_back(first);
    run_frames(first, frames, samples, sample, per_frame.data(), sink(threads - 1));
    for (auto& helper : helpers)
        helper.join();

    if (collect) {
        detail::Features& features = *collected;
        features = {};
        features.envelope.reserve(frames);
        features.frame_end.reserve(frames);
        std::size_t total = 0;
        for (auto const& p : range_peaks)
            total += p.size();
        features.peaks.reserve(total);
        for (std::size_t t = 0; t < range_first.size(); ++t) {
            std::size_t const begin = range_first[t];
            std::size_t const end = t + 1 < range_first.size() ? range_first[t + 1] : frames;
            std::size_t const offset = features.peaks.size();
            features.peaks.insert(features.peaks.end(), range_peaks[t].begin(), range_peaks[t].end());
            for (std::size_t f = begin; f < end; ++f) {
                features.envelope.push_back(per_frame[f].onset);
                features.frame_end.push_back(offset + per_frame[f].peaks_end);
            }
        }
        return {};
    }

    std::vector<double> envelope;
    envelope.reserve(frames);
    std::array<double, 12> key_sum {};
    gather(per_frame, envelope, key_sum);
    return conclude(envelope, key_sum);
}

float little_endian_float(char const* p)
{
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
}

// The front end of both methods over a sample source; the precise method also
// keeps the frames' spectral peaks.
template<typename Run>
Analysis dispatch(Run const& go, Method method)
{
    if (method == Method::Standard)
        return go(nullptr);
    detail::Features features;
    go(&features);
    return detail::decide(std::move(features));
}

}

namespace detail {

Features features(std::span<float const> interleaved, unsigned channels)
{
    Features out;
    float const* data = interleaved.data();
    if (channels == 1)
        run(interleaved.size(), [data](std::size_t i) { return static_cast<double>(data[i]); }, &out);
    else if (channels == 2)
        run(interleaved.size() / 2, [data](std::size_t i) {
            return (static_cast<double>(data[2 * i]) + static_cast<double>(data[2 * i + 1])) * 0.5;
        }, &out);
    else
        run(0, [](std::size_t) { return 0.0; }, &out);
    return out;
}

}

Analysis audio(std::span<float const> interleaved, unsigned channels, Method method)
{
    float const* data = interleaved.data();
    return dispatch([&](detail::Features* collect) {
        if (channels == 1)
            return run(interleaved.size(), [data](std::size_t i) { return static_cast<double>(data[i]); }, collect);
        if (channels == 2)
            return run(interleaved.size() / 2, [data](std::size_t i) {
                return (static_cast<double>(data[2 * i]) + static_cast<double>(data[2 * i + 1])) * 0.5;
            }, collect);
        return run(0, [](std::size_t) { return 0.0; }, collect);
    }, method);
}

Analysis audio(pcm::Wave const& wave, Method method)
{
    std::string_view const bytes = wave.bytes();
    std::size_t const start = std::min(wave.data_start(), bytes.size());
    std::size_t const end = std::clamp(wave.data_end(), start, bytes.size());
    std::size_t const floats = (end - start) / 4;
    char const* data = bytes.data() + start;
    return dispatch([&](detail::Features* collect) {
        if (wave.channels() == 1)
            return run(floats, [data](std::size_t i) { return static_cast<double>(little_endian_float(data + 4 * i)); }, collect);
        if (wave.channels() == 2)
            return run(floats / 2, [data](std::size_t i) {
                return (static_cast<double>(little_endian_float(data + 8 * i)) + static_cast<double>(little_endian_float(data + 8 * i + 4))) * 0.5;
            }, collect);
        return run(0, [](std::size_t) { return 0.0; }, collect);
    }, method);
}

}
