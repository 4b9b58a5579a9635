// Parsing and normalising one track of 1,000,000 note events (the largest
// track the parser admits), reported with the process's peak memory.
#include "midi/midi.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using kluva::convert::Midi;

namespace {

// Alternating note-on/note-off pairs at 96 PPQ, so every tick is rescaled,
// with running status as sequencers write it.
std::string million_notes()
{
    std::string body("\x00\x90\x24\x64", 4);
    body.reserve(4'000'100);
    for (std::size_t i = 1; i < kluva::convert::MIDI_EVENT_LIMIT; ++i) {
        char note = static_cast<char>(36 + (i / 2) % 48);
        body += i % 2 ? std::string { '\x18', note, '\x00' } : std::string { '\x00', note, '\x64' };
    }
    body += std::string("\x00\xFF\x2F\x00", 4);
    auto be32 = [](std::size_t v) {
        return std::string { char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF) };
    };
    return std::string("MThd\0\0\0\x06\0\x01\0\x01\0\x60", 14) + "MTrk" + be32(body.size()) + body;
}

std::string const& input()
{
    static std::string const bytes = million_notes();
    return bytes;
}

void peak_memory(benchmark::State& state)
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["input_MB"] = static_cast<double>(input().size()) / 1e6;
}

}

static void BM_ParseAndNormalize(benchmark::State& state)
{
    input();
    for (auto _ : state) {
        auto midi = Midi::parse(input());
        if (!midi || midi->tracks[0].events.size() != kluva::convert::MIDI_EVENT_LIMIT)
            state.SkipWithError("parse failed");
        auto bytes = midi->normalize();
        if (!bytes)
            state.SkipWithError(bytes.error().text().c_str());
        benchmark::DoNotOptimize(bytes);
    }
    peak_memory(state);
}
// The first run in a fresh process, which also pays for every page it touches
// (what one conversion pays), then the steady state.
BENCHMARK(BM_ParseAndNormalize)->Name("BM_ParseAndNormalize/cold")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAndNormalize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer for the cold run: the first touch of 64 MiB of fresh memory, so the
// price of page faults on the machine at hand is seen beside it.
static void BM_TouchFreshMemory(benchmark::State& state)
{
    std::size_t const size = kluva::convert::MIDI_EVENT_LIMIT * 64;
    for (auto _ : state) {
        auto* block = static_cast<char*>(std::malloc(size));
        for (std::size_t i = 0; i < size; i += 4096)
            block[i] = 1;
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(BM_TouchFreshMemory)->Name("BM_TouchFreshMemory/64MB")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Parse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Midi::parse(input()));
    peak_memory(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Normalize(benchmark::State& state)
{
    auto const midi = Midi::parse(input());
    for (auto _ : state)
        benchmark::DoNotOptimize(midi->normalize());
    peak_memory(state);
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one pass that only copies the input, for scale.
static void BM_CopyInput(benchmark::State& state)
{
    for (auto _ : state) {
        std::string copy = input();
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyInput)->Unit(benchmark::kMillisecond)->UseRealTime();
