// Speed of the audio analysis and of the telemetry tables, as multiples of
// real time ("realtime" counter: seconds of audio handled per second, one
// core). The plain reference analysis runs beside the library's for scale.
#include "analysis/analysis.h"
#include "analysis/reference.h"
#include "audio_telemetry/telemetry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr double SECONDS = 30;

// A stereo mix of a chord, a melody on the beat and a little noise.
std::vector<float> music(std::uint32_t rate)
{
    std::size_t const frames = static_cast<std::size_t>(SECONDS * rate);
    std::size_t const beat = rate / 2;
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double const t = static_cast<double>(i) / rate;
        double const decay = std::exp(-static_cast<double>(i % beat) / rate * 8);
        double const chord = 0.1 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277.18 * t));
        double const melody = 0.3 * decay * std::sin(2 * std::numbers::pi * (440 + 55 * ((i / beat) % 5)) * t);
        out[2 * i] = static_cast<float>(chord + melody) + noise(random);
        out[2 * i + 1] = static_cast<float>(chord - 0.5 * melody) + noise(random);
    }
    return out;
}

std::string wav16(std::vector<float> const& interleaved, std::uint32_t rate)
{
    auto le = [](std::string& s, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string out = "RIFF";
    le(out, static_cast<std::uint32_t>(36 + interleaved.size() * 2), 4);
    out += "WAVEfmt ";
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, 2, 2);
    le(out, rate, 4);
    le(out, rate * 4, 4);
    le(out, 4, 2);
    le(out, 16, 2);
    out += "data";
    le(out, static_cast<std::uint32_t>(interleaved.size() * 2), 4);
    for (float v : interleaved)
        le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))), 2);
    return out;
}

void realtime(benchmark::State& state)
{
    state.counters["realtime"] = benchmark::Counter(SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AnalysisAudio(benchmark::State& state)
{
    auto const samples = music(22050);
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::analysis::audio(samples, 2));
    realtime(state);
}
BENCHMARK(BM_AnalysisAudio)->Unit(benchmark::kMillisecond);

// The streamed analysis, one thread, fed in decoder-sized pieces: what a
// conversion's analysis thread spends.
void BM_AnalysisStream(benchmark::State& state)
{
    auto const samples = music(22050);
    std::span<float const> all(samples);
    for (auto _ : state) {
        kluva::analysis::Stream stream(2);
        for (std::size_t at = 0; at < all.size(); at += 1152)
            stream.push(all.subspan(at, std::min<std::size_t>(1152, all.size() - at)));
        benchmark::DoNotOptimize(stream.finish());
    }
    realtime(state);
}
BENCHMARK(BM_AnalysisStream)->Unit(benchmark::kMillisecond);

// The precise method over the same samples: its cost beside the line above.
void BM_AnalysisAudioPrecise(benchmark::State& state)
{
    auto const samples = music(22050);
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::analysis::audio(samples, 2, kluva::analysis::Method::Precise));
    realtime(state);
}
BENCHMARK(BM_AnalysisAudioPrecise)->Unit(benchmark::kMillisecond);

void BM_AnalysisAudioReference(benchmark::State& state)
{
    auto const samples = music(22050);
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::analysis::reference::audio(samples, 2));
    realtime(state);
}
BENCHMARK(BM_AnalysisAudioReference)->Unit(benchmark::kMillisecond);

void BM_TelemetryTable(benchmark::State& state)
{
    std::string const file = wav16(music(44100), 44100);
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::audio_telemetry::table(file));
    realtime(state);
}
BENCHMARK(BM_TelemetryTable)->Unit(benchmark::kMillisecond);

// The whole cache miss: metadata, reading the file, the table.
void BM_TelemetryCacheMiss(benchmark::State& state)
{
    auto const path = std::filesystem::temp_directory_path() / ("kluva-bench-" + std::to_string(::getpid()) + ".wav");
    {
        std::ofstream out(path, std::ios::binary);
        std::string const file = wav16(music(44100), 44100);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    for (auto _ : state) {
        kluva::audio_telemetry::Cache cache;
        benchmark::DoNotOptimize(cache.get(path));
    }
    std::filesystem::remove(path);
    realtime(state);
}
BENCHMARK(BM_TelemetryCacheMiss)->Unit(benchmark::kMillisecond);

}
