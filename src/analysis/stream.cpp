// The analysis over samples that arrive in pieces.
#include "analysis/analysis.h"

#include "analysis/frames.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kluva::analysis {

using namespace detail;

// Frames are analysed one by one as their samples arrive, by the same steps
// a single range takes, each frame read in place from a short history of the
// signal: zeros before the first sample, then the samples as they come. Only
// the last frame's samples are kept when the history fills, so the memory
// used is the same whatever the length, and the figures are those of the
// whole signal.
struct Stream::State {
    static constexpr std::size_t HISTORY = N + 16 * HOP;

    unsigned channels { 1 };
    Method method { Method::Standard };
    std::unique_ptr<Work> work { std::make_unique<Work>() };
    std::unique_ptr<double[]> history { std::make_unique<double[]>(HISTORY) };
    std::size_t start { 0 };          // where the next frame starts
    std::size_t filled { N - HOP };   // the zeros before the first sample
    std::vector<double> envelope;
    std::array<double, 12> key_sum {};
    // The precise method's front end: every frame's peaks.
    std::vector<detail::SpectralPeak> peaks;
    std::vector<std::size_t> frame_end;

    State() { build_tables(*work); }

    void frame()
    {
        FrameResult result;
        bool const precise = method == Method::Precise;
        measure_frame(*work, history.get() + start, result, precise ? &peaks : nullptr);
        gather(std::span<FrameResult const>(&result, 1), envelope, key_sum);
        if (precise)
            frame_end.push_back(result.peaks_end);
        start += HOP;
    }

    // What the next frame needs goes to the front.
    void compact()
    {
        std::memmove(history.get(), history.get() + start, (filled - start) * sizeof(double));
        filled -= start;
        start = 0;
    }

    std::size_t room()
    {
        if (filled == HISTORY)
            compact();
        return HISTORY - filled;
    }

    void frames()
    {
        while (filled - start >= N)
            frame();
    }
};

Stream::Stream(unsigned channels, Method method) : state_(std::make_unique<State>())
{
    state_->channels = channels == 2 ? 2 : 1;
    state_->method = method;
}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

void Stream::push(std::span<float const> interleaved)
{
    State& s = *state_;
    std::size_t const width = s.channels;
    std::size_t const count = interleaved.size() / width;
    float const* in = interleaved.data();
    for (std::size_t done = 0; done < count;) {
        std::size_t const n = std::min(count - done, s.room());
        double* out = s.history.get() + s.filled;
        if (width == 1) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<double>(in[done + i]);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = (static_cast<double>(in[2 * (done + i)]) + static_cast<double>(in[2 * (done + i) + 1])) * 0.5;
        }
        s.filled += n;
        done += n;
        s.frames();
    }
}

Analysis Stream::finish()
{
    State& s = *state_;
    // A last, partial hop still makes a frame of its own, with zeros after
    // the last sample.
    if (s.filled - s.start > N - HOP) {
        std::size_t const missing = s.start + N - s.filled;
        if (State::HISTORY - s.filled < missing)
            s.compact();
        std::fill(s.history.get() + s.filled, s.history.get() + s.filled + missing, 0.0);
        s.filled += missing;
        s.frame();
    }
    if (s.method == Method::Precise)
        return detail::decide({ std::move(s.envelope), std::move(s.peaks), std::move(s.frame_end) });
    return conclude(s.envelope, s.key_sum);
}

}
