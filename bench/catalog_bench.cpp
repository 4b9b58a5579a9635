// Catalog speed on a 100,000-row index (about 23 MB): a search (file access
// included), and an upsert (media description, then lock, read, merge and
// atomic rewrite). Each is shown beside its floor measured in the same run:
// copying the index file into memory, and describing the file's media with the
// platform probe (a child process); BM_ReplaceRow is the catalog's own part of
// an upsert.
#include "base/paths.h"
#include "catalog/catalog.h"
#include "convert/convert.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace kluva;

constexpr int ROWS = 100000;

// Owns a scratch folder holding the index and one real sound file, built once for all the
// benchmarks here. HOME has to be changed before state_dir() is called, and stays changed for the
// process, because catalog::search() is given no folder.
struct Fixture {
    fs::path root;
    fs::path state;
    fs::path sound;

    Fixture()
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/kluva-bench-catalog-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("HOME", root.c_str(), 1);
        state = state_dir().value();
        sound = root / "Deep_Bass_Am_120bpm.wav";
        // Metadata and upsert need a real media file to describe; the 100,000 generated rows name
        // files that are never created.
        auto made = process::run("/usr/bin/ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", sound.string() });
        if (!made || made->status != 0)
            std::abort();

        static constexpr char const* WORDS[] = { "Bass", "Pad", "Kick", "Vocal", "Synth", "Guitar", "Drums", "Loop" };
        static constexpr char const* KEYS[] = { "Am", "C", "F#min", "Ebm", "G", "Dmaj", "x", "Bb" };
        std::string media = R"({"format":"WAV · PCM 24-bit","sample_rate":44100,"channels":2,"duration_seconds":12.5,"peak":null})";
        std::vector<std::string> rows;
        rows.reserve(ROWS);
        // The word changes with each row, the key every 8 rows and the tempo runs from 60 to 179:
        // i = 77 gives Take_77_Guitar_C_137bpm.wav.
        for (int i = 0; i < ROWS; ++i) {
            std::string name = "Take_" + std::to_string(i) + "_" + WORDS[i % 8] + "_" + KEYS[(i / 8) % 8] + "_" + std::to_string(60 + i % 120) + "bpm.wav";
            rows.push_back(catalog::row(fs::path("/Users/someone/Music/Kluva/Exports") / name, media, std::nullopt));
        }
        // The views borrow from rows, which must stay unchanged until render() has returned.
        std::vector<std::string_view> views(rows.begin(), rows.end());
        if (!atomic(state / catalog::INDEX_FILE, catalog::render(views)))
            std::abort();
    }
    ~Fixture() { fs::remove_all(root); }
};

// Built on the first call, so each benchmark calls it before its timed loop to keep the setup out
// of the figures. Rows written by one benchmark stay in the index for those that run later.
Fixture& fixture()
{
    static Fixture made;
    return made;
}

void BM_ReadIndex(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_file(f.state / catalog::INDEX_FILE));
}
BENCHMARK(BM_ReadIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Search(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        auto found = catalog::search("bass bpm:120 key:am");
        if (!found)
            std::abort();
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchEverything(benchmark::State& state)
{
    fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog::search(""));
}
BENCHMARK(BM_SearchEverything)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Metadata(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(convert::metadata(f.sound));
}
// Wall time, because the probe's child process would not show in this process's own CPU time.
BENCHMARK(BM_Metadata)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplaceRow(benchmark::State& state)
{
    auto& f = fixture();
    // The row is made once, outside the loop, so describing the media is not timed. Every pass
    // writes the same row for the same path.
    std::string added = catalog::row(f.sound, R"({"format":"WAV","sample_rate":44100,"channels":1,"duration_seconds":1,"peak":null})", 120.0);
    for (auto _ : state) {
        if (!catalog::replace_row(f.state, f.sound, added))
            std::abort();
    }
}
BENCHMARK(BM_ReplaceRow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upsert(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        if (!catalog::upsert(f.state, f.sound, 120.0))
            std::abort();
    }
}
BENCHMARK(BM_Upsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}
