// Pieces of the conversion and inspection code shared between its own files
// and its tests; not part of the module's public face.
#pragma once

#include "analysis/analysis.h"
#include "audio/audio.h"
#include "base/error.h"

#include <cstdint>
#include <span>
#include <vector>

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

namespace kluva::convert {

// The last component of a path given as text, the way a file name is shown:
// trailing slashes and "." components are skipped; nothing for "/", "." or a
// path ending in "..".
std::optional<std::string> file_name(std::string_view path);

namespace detail {

// The largest magnitude among float samples as they stream past; a sample
// that is not finite is remembered as such.
class PeakMeter {
public:
    void take(std::span<float const> samples);
    // The peak, or "Non-finite audio sample".
    Result<double> peak() const;

private:
    std::uint32_t largest_ { 0 };
};

// The 22050 Hz signal of the analysis as the decoder delivers it.
class AnalysisFeed {
public:
    explicit AnalysisFeed(analysis::Method method = analysis::DEFAULT_METHOD);
    AnalysisFeed(AnalysisFeed const&) = delete;
    AnalysisFeed& operator=(AnalysisFeed const&) = delete;
    ~AnalysisFeed();

    // The decode's output at 22050 Hz for this feed, converted and analysed
    // on a thread of its own beside the decoder.
    pcm::Output output();
    // The analysis of everything delivered, with the checks a decoded file
    // gets: its own failure, its layout, finite samples.
    Result<analysis::Analysis> finish(pcm::Output const& delivered);

private:
    analysis::Method method_;
    PeakMeter meter_;
    std::optional<analysis::Stream> stream_;
};

// Largest absolute sample of a decoded 32-bit float WAV file.
Result<double> measure_peak(std::filesystem::path const& decoded);

// Whether the independent decodes of one conversion or inspection run side by
// side (the default) or one after another. Tests compare the two.
void set_concurrent_decodes(bool on);
bool concurrent_decodes();

// Starts `job` on a thread of its own, or leaves it to run when its result is
// asked for: when side-by-side decodes are off, or when no thread can be made.
template<typename Job>
auto start(Job job)
{
    if (concurrent_decodes()) {
        try {
            return std::async(std::launch::async, job);
        } catch (std::system_error const&) {
        }
    }
    return std::async(std::launch::deferred, std::move(job));
}

}

}
