#include "audio_telemetry/telemetry.h"
#include "files.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kluva::testing;
using namespace kluva::testing::files;
namespace telemetry = kluva::audio_telemetry;
namespace fs = std::filesystem;

namespace {

std::string tone_wav(double hz, double seconds = 0.5)
{
    std::vector<float> samples(static_cast<std::size_t>(44100 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * hz * static_cast<double>(i) / 44100));
    return wav16(samples, 44100, 1);
}

// Replaces the file's bytes but keeps its modification time, so only a
// cached table can still show the old content.
void rewrite_keeping_time(fs::path const& path, std::string const& bytes)
{
    auto const time = fs::last_write_time(path);
    write_file(path, bytes);
    fs::last_write_time(path, time);
}

}

TEST(TelemetryCache, ComputesOncePerVersionOfAFile)
{
    TempDir dir;
    fs::path const path = dir / "song.wav";
    write_file(path, tone_wav(440));
    telemetry::Cache cache;
    auto first = cache.get(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, telemetry::table(tone_wav(440)));
    EXPECT_EQ(first->size(), 30u * 16);

    // Same path and time: the cached table, even though the bytes changed.
    rewrite_keeping_time(path, tone_wav(90));
    EXPECT_EQ(cache.get(path).value(), *first);
    // A new modification time replaces the entry.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(cache.get(path).value(), telemetry::table(tone_wav(90)));
    EXPECT_EQ(cache.size(), 1u);

    // Paths are compared component by component: a doubled separator names
    // the same entry, a "." component another one.
    rewrite_keeping_time(path, tone_wav(440));
    EXPECT_EQ(cache.get(dir.path().string() + "//song.wav").value(), telemetry::table(tone_wav(90)));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get(dir.path() / "." / "song.wav").value(), telemetry::table(tone_wav(440)));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(TelemetryCache, UnreadableAudioGivesAnEmptyCachedTable)
{
    TempDir dir;
    struct Case {
        char const* name;
        std::string bytes;
    } const cases[] = {
        { "mp3", "ID3\x04\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64" + std::string(400, '\x55') },
        { "12-bit wav", riff(fmt(1, 1, 44100, 12) + chunk_le("data", std::string(400, '\0'))) },
        { "ima4 aiff-c", form(true, comm(1, 100, 16, extended(44100), "ima4") + ssnd(std::string(200, '\0'))) },
        { "empty file", "" },
        { "wav without samples", riff(fmt(1, 1, 44100, 16) + chunk_le("data", "")) },
    };
    telemetry::Cache cache;
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = dir / c.name;
        write_file(path, c.bytes);
        auto table = cache.get(path);
        ASSERT_TRUE(table) << table.error().text();
        EXPECT_EQ(*table, "");
        EXPECT_EQ(cache.size(), ++n);
        // Cached: a good file behind the same time is not read again.
        rewrite_keeping_time(path, tone_wav(440));
        EXPECT_EQ(cache.get(path).value(), "");
    }
}

TEST(TelemetryCache, FilesOver256MiBAreNotRead)
{
    TempDir dir;
    fs::path const path = dir / "huge.wav";
    std::string const header = riff(fmt(1, 1, 44100, 16)) + "data" + le(0xFFFFFFF0u, 4);
    write_file(path, header + tone_wav(440).substr(44));
    telemetry::Cache cache;
    EXPECT_NE(cache.get(path).value(), "");
    // Sparse, so the test writes almost nothing.
    fs::resize_file(path, telemetry::MAX_FILE_BYTES + 1);
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(cache.get(path).value(), "");
}

TEST(TelemetryCache, EvictsTheLeastRecentlyUsed)
{
    TempDir dir;
    telemetry::Cache cache;
    std::vector<fs::path> paths;
    for (int i = 0; i < 17; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i) + ".wav"));
        write_file(paths.back(), tone_wav(200 + 10 * i, 0.1));
    }
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(cache.get(paths[i]));
    ASSERT_TRUE(cache.get(paths[0])); // now f1 is the least recently used
    ASSERT_TRUE(cache.get(paths[16]));
    EXPECT_EQ(cache.size(), 16u);

    std::string const changed = tone_wav(5000, 0.1);
    rewrite_keeping_time(paths[0], changed);
    rewrite_keeping_time(paths[1], changed);
    rewrite_keeping_time(paths[2], changed);
    EXPECT_EQ(cache.get(paths[0]).value(), telemetry::table(tone_wav(200, 0.1))); // still cached
    EXPECT_EQ(cache.get(paths[1]).value(), telemetry::table(changed));            // evicted, read again
    // Reading f1 back evicted f2, the least recently used at that moment.
    EXPECT_EQ(cache.get(paths[2]).value(), telemetry::table(changed));
    EXPECT_EQ(cache.size(), 16u);
}

TEST(TelemetryCache, MissingFileIsAnError)
{
    TempDir dir;
    telemetry::Cache cache;
    auto missing = cache.get(dir / "absent.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(cache.size(), 0u);

    auto folder = cache.get(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
}
