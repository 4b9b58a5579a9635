// Playback timing: a 2,000-note file (4,000 messages over about 10 s) played
// through the message log, and the lateness of every message against its
// schedule. Beside it, on the same schedule, a bare loop that only sleeps the
// same way and reads the clock, which is the floor the machine allows.
// Goal: the 99th percentile under 1 ms on an idle machine.
#include "midi/midi.h"
#include "midi_out/midi_out.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int NOTES = 2000;
constexpr int SPACING_TICKS = 5; // about 5.2 ms at 120 BPM and 480 PPQ
constexpr int LENGTH_TICKS = 3;

// Deltas here are small, so the writer's own encoder cannot refuse them.
void put_vlq(std::string& out, std::uint32_t value)
{
    kluva::convert::put_vlq(out, value).value();
}

std::string song()
{
    std::string body;
    for (int i = 0; i < NOTES; ++i) {
        char note = char(36 + i % 48);
        put_vlq(body, i == 0 ? 0 : SPACING_TICKS - LENGTH_TICKS);
        body += { char(0x90), note, 100 };
        put_vlq(body, LENGTH_TICKS);
        body += { char(0x80), note, 0 };
    }
    body += { 0, char(0xFF), 0x2F, 0 };
    std::string file = { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, char(0xE0), 'M', 'T', 'r', 'k' };
    for (int shift = 24; shift >= 0; shift -= 8)
        file += char((body.size() >> shift) & 0xFF);
    return file + body;
}

struct Figures {
    double median_us;
    double p99_us;
    double max_us;
};

Figures figures(std::vector<double> lateness_us)
{
    std::sort(lateness_us.begin(), lateness_us.end());
    auto at = [&](double q) { return lateness_us[std::size_t(q * double(lateness_us.size() - 1))]; };
    return { at(0.5), at(0.99), lateness_us.back() };
}

void report(benchmark::State& state, Figures const& f, std::size_t messages)
{
    state.counters["messages"] = double(messages);
    state.counters["median_us"] = f.median_us;
    state.counters["p99_us"] = f.p99_us;
    state.counters["max_us"] = f.max_us;
}

void BM_PlaybackLateness(benchmark::State& state)
{
    // The log lives under $TMPDIR (default /tmp): on a busy disk, pointing
    // it at a memory file system separates the playback from the disk.
    char const* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kluva-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    std::string file = dir + "/song.mid", log = dir + "/midi.log";
    std::ofstream(file, std::ios::binary) << song();
    ::setenv("KLUVA_MIDI_LOG", log.c_str(), 1);
    std::vector<double> lateness;
    std::size_t messages = 0;
    for (auto _ : state) {
        std::remove(log.c_str());
        auto playback = kluva::midi_out::prepare(file);
        if (!playback) {
            state.SkipWithError(playback.error().text().c_str());
            break;
        }
        std::vector<std::uint64_t> times;
        for (auto const& message : playback->schedule().events)
            times.push_back(message.time_us);
        messages = times.size();
        std::atomic<bool> stop { false }, started { false };
        // The pass starts just after this instant, so lateness is if anything
        // overstated by the few microseconds of a zero lead-in.
        double begin = std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
        auto played = std::move(*playback).play(0s, kluva::midi_out::Looping::Off, stop, started);
        if (!played) {
            state.SkipWithError(played.error().text().c_str());
            break;
        }
        std::ifstream in(log);
        std::string line;
        for (std::size_t i = 0; i < times.size() && std::getline(in, line); ++i) {
            double sent_us = std::stod(line.substr(0, line.find(' '))) * 1e6;
            lateness.push_back(sent_us - (begin + double(times[i])));
        }
    }
    ::unsetenv("KLUVA_MIDI_LOG");
    std::remove(log.c_str());
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
    if (!lateness.empty())
        report(state, figures(lateness), messages);
}
BENCHMARK(BM_PlaybackLateness)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same schedule with nothing sent: sleep at most 10 ms at a time until
// due, then read the clock.
void BM_BareSleeperLateness(benchmark::State& state)
{
    std::vector<std::uint64_t> times;
    for (int i = 0; i < NOTES; ++i) {
        std::uint64_t on = std::uint64_t(i) * SPACING_TICKS * 500'000 / 480;
        times.push_back(on);
        times.push_back((std::uint64_t(i) * SPACING_TICKS + LENGTH_TICKS) * 500'000 / 480);
    }
    std::vector<double> lateness;
    for (auto _ : state) {
        auto pass = Clock::now();
        for (auto time : times) {
            auto target = std::chrono::microseconds(time);
            for (;;) {
                auto elapsed = Clock::now() - pass;
                if (elapsed >= target)
                    break;
                std::this_thread::sleep_for(std::min<Clock::duration>(target - elapsed, 10ms));
            }
            auto late = std::chrono::duration<double, std::micro>(Clock::now() - pass - target).count();
            lateness.push_back(late);
        }
    }
    report(state, figures(lateness), times.size());
}
BENCHMARK(BM_BareSleeperLateness)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}
