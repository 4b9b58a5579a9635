// Conversions and inspections running at the same time, as the server's
// workers and the watched folder run them: each gives exactly what it gives
// alone, the first of them loading the decoding libraries while the others
// wait for them. Conversions racing for one name each get their own.
#include "convert_fixtures.h"

#include "convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

namespace kluva::testing {
namespace {

// The sidecar document with its own "path" member taken out.
std::string without_path(std::string doc)
{
    std::string path = member(doc, "path");
    auto at = doc.find(",\"path\":" + path);
    if (at != std::string::npos)
        doc.erase(at, path.size() + 8);
    return doc;
}

TEST(ConvertConcurrency, WorkAtOnceGivesWhatEachGivesAlone)
{
    TempDir tmp;
    // A rate to resample from, a lossy decoder and a lossless one, each with
    // its analysis beside the decode.
    std::vector<fs::path> const inputs {
        export_file(tmp / "Groove.wav", 3.0, 48000, { "-c:a", "pcm_s16le" }),
        export_file(tmp / "Loop.mp3", 2.0),
        export_file(tmp / "Pad.flac", 2.0, 48000),
    };
    struct Outcome {
        std::string wav;
        std::string sidecar;
        std::string inspection;
    };
    auto work = [&](fs::path const& input, fs::path const& out) {
        auto converted = convert::run(input, input.filename().string(), out, { .rate = 44100, .normalize = true });
        auto inspection = convert::inspect(input, convert::Peak::Measure, tmp.path());
        EXPECT_TRUE(converted.has_value()) << converted.error().text();
        EXPECT_TRUE(inspection.has_value()) << inspection.error().text();
        if (!converted || !inspection)
            return Outcome {};
        return Outcome { slurp(converted->path), without_path(converted->json), inspection->json() };
    };

    // All at once first, so that they also meet in the libraries' first use.
    std::vector<Outcome> together(inputs.size());
    {
        std::latch go(static_cast<std::ptrdiff_t>(inputs.size()));
        // Plain threads joined by hand: libc++ 16 (the Mac's) has no jthread.
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                together[i] = work(inputs[i], tmp / "together");
            });
        for (auto& thread : threads)
            thread.join();
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].filename().string());
        Outcome alone = work(inputs[i], tmp / "alone");
        EXPECT_FALSE(alone.wav.empty());
        EXPECT_TRUE(together[i].wav == alone.wav) << "the converted files differ";
        EXPECT_EQ(together[i].sidecar, alone.sidecar);
        EXPECT_EQ(together[i].inspection, alone.inspection);
    }
    // The inspections cleaned up their stages.
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string> { "Groove.wav", "Loop.mp3", "Pad.flac", "alone", "together" }));
}

TEST(ConvertConcurrency, RacingConversionsTakeDistinctNames)
{
    TempDir tmp;
    fs::path input = export_file(tmp / "Loop.mp3", 0.5);
    fs::path out = tmp / "out";
    constexpr int RUNS = 4;
    std::vector<Result<convert::Converted>> results(RUNS, fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < RUNS; ++i)
        threads.emplace_back([&, i] { results[i] = convert::run(input, "Loop.mp3", out, {}); });
    for (auto& thread : threads)
        thread.join();
    std::vector<std::string> names;
    for (auto const& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(slurp(convert::sidecar(result->path)), result->json);
        names.push_back(result->path.filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "Loop-2.wav", "Loop-3.wav", "Loop-4.wav", "Loop.wav" }));
    EXPECT_EQ(entries(out).size(), 2u * RUNS);
}

}
}
