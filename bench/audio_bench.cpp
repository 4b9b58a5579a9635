// The 24-bit writer's conversion speed (float input bytes per second, target
// at least 1 GB/s on one core) and the reader's memory: reading a 200 MB WAV
// file must grow the peak resident size by about one copy of the file, shown
// beside a plain grow-as-you-go whole-file read.
#include "audio/audio.h"
#include "base/paths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using kluva::pcm::Encoding;
using kluva::pcm::Wave;

std::vector<float> noise(std::size_t count)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (auto& s : out)
        s = sample(random);
    return out;
}

// Resets the peak resident size to the current one (Linux: clear_refs "5"),
// then reads the current and peak sizes in bytes from /proc/self/status.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

long status_bytes(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string(field).size()) * 1024;
    return -1;
}

std::string const& big_file()
{
    // 50,000,000 stereo-interleaved float samples: a 200,000,044-byte WAV.
    static std::string const path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("kluva-bench-" + std::to_string(::getpid()) + ".wav")).string();
        auto wave = Wave::from_floats(noise(50'000'000), 48000, 2);
        if (!kluva::atomic(p, wave.bytes()))
            std::abort();
        std::atexit([] { std::remove(path.c_str()); });
        return p;
    }();
    return path;
}

}

static void BM_Write24(benchmark::State& state)
{
    auto const wave = Wave::from_floats(noise(static_cast<std::size_t>(state.range(0))), 48000, 2);
    double const peak = wave.float_peak().value();
    for (auto _ : state)
        benchmark::DoNotOptimize(wave.write24("/dev/null", true, peak));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 4);
}
BENCHMARK(BM_Write24)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

static void BM_FloatPeak(benchmark::State& state)
{
    auto const wave = Wave::from_floats(noise(static_cast<std::size_t>(state.range(0))), 48000, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(wave.float_peak());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 4);
}
BENCHMARK(BM_FloatPeak)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Peak growth of the resident size while reading, as a multiple of the file size.
template<typename Read>
static void read_rss(benchmark::State& state, Read read)
{
    std::string const& path = big_file();
    double const file_bytes = static_cast<double>(std::filesystem::file_size(path));
    double worst = 0;
    for (auto _ : state) {
        if (!reset_peak()) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        long before = status_bytes("VmRSS:");
        {
            auto result = read(path);
            benchmark::DoNotOptimize(result);
        }
        long peak = status_bytes("VmHWM:");
        worst = std::max(worst, static_cast<double>(peak - before));
    }
    state.counters["file_MB"] = file_bytes / 1e6;
    state.counters["peak_growth_MB"] = worst / 1e6;
    state.counters["copies"] = worst / file_bytes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}

static void BM_ReadRss_WaveRead(benchmark::State& state)
{
    read_rss(state, [](std::string const& path) { return Wave::read(path, Encoding::Float32); });
}
BENCHMARK(BM_ReadRss_WaveRead)->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_ReadRss_GrowingRead(benchmark::State& state)
{
    read_rss(state, [](std::string const& path) { return kluva::read_file(path); });
}
BENCHMARK(BM_ReadRss_GrowingRead)->Iterations(3)->Unit(benchmark::kMillisecond);
