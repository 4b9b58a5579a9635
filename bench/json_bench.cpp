/*
 * Measures the throughput of JSON parsing and string quoting in bytes of input per second. The
 * parser's input is itself built with quote(), before timing starts.
 */
#include "base/text.h"
#include "json/json.h"

#include <benchmark/benchmark.h>

static std::string settings_text()
{
    std::string text = "{";
    for (int i = 0; i < 32; ++i)
        text += (i ? "," : "") + kluva::quote("member" + std::to_string(i)) + ":" + kluva::quote("value \u00e9 " + std::to_string(i));
    return text + "}";
}

static void BM_JsonParse(benchmark::State& state)
{
    std::string const text = settings_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

static void BM_Quote(benchmark::State& state)
{
    // No character here needs escaping in JSON, so this times quote() on plain text only.
    std::string const text(4096, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(kluva::quote(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Quote);
