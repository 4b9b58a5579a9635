// The decodes of one conversion run side by side; what they produce must not
// depend on it. Conversions racing for one name each get their own.
#include "convert_fixtures.h"

#include "convert/convert.h"
#include "convert/internal.h"

#include <gtest/gtest.h>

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

TEST(ConvertConcurrency, SideBySideDecodesGiveTheSameFiles)
{
    TempDir tmp;
    // 48 kHz converted at 44100 Hz: three decodes (target, analysis, source rate).
    fs::path input = export_file(tmp / "Groove.wav", 3.0, 48000, { "-c:a", "pcm_s16le" });
    fs::path out = tmp / "out";

    struct Outcome {
        convert::Converted converted;
        std::string inspection;
    };
    auto once = [&](bool concurrent) {
        convert::detail::set_concurrent_decodes(concurrent);
        auto converted = convert::run(input, "Groove.wav", out, { .rate = 44100, .normalize = true });
        auto inspection = convert::inspect(input, convert::Peak::Measure, tmp.path());
        convert::detail::set_concurrent_decodes(true);
        EXPECT_TRUE(converted.has_value()) << converted.error().text();
        EXPECT_TRUE(inspection.has_value()) << inspection.error().text();
        return Outcome { converted.value_or(convert::Converted {}), inspection ? inspection->json() : "" };
    };
    Outcome side_by_side = once(true);
    Outcome one_at_a_time = once(false);

    EXPECT_EQ(side_by_side.converted.path, out / "Groove.wav");
    EXPECT_EQ(one_at_a_time.converted.path, out / "Groove-2.wav");
    EXPECT_EQ(slurp(out / "Groove.wav"), slurp(out / "Groove-2.wav"));
    EXPECT_EQ(without_path(slurp(out / "Groove.wav.kluva.json")), without_path(slurp(out / "Groove-2.wav.kluva.json")));
    EXPECT_EQ(side_by_side.converted.json, slurp(out / "Groove.wav.kluva.json"));
    EXPECT_EQ(side_by_side.converted.analysis, one_at_a_time.converted.analysis);
    EXPECT_EQ(side_by_side.inspection, one_at_a_time.inspection);
    EXPECT_EQ(member(side_by_side.inspection, "sample_rate"), "48000");
    // Both inspections cleaned up their stages.
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string> { "Groove.wav", "out" }));
}

TEST(ConvertConcurrency, RacingConversionsTakeDistinctNames)
{
    TempDir tmp;
    fs::path input = export_file(tmp / "Loop.mp3", 0.5);
    fs::path out = tmp / "out";
    constexpr int RUNS = 4;
    std::vector<Result<convert::Converted>> results(RUNS, fail("not run"));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < RUNS; ++i)
            threads.emplace_back([&, i] { results[i] = convert::run(input, "Loop.mp3", out, {}); });
    }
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
