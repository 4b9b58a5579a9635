// One watch cycle over an inbox of 10,000 files that are all recorded already
// (the steady state of a busy inbox), in process CPU time, beside two floors
// measured in the same run: the bare folder scan, and the scan plus one
// metadata read per candidate, which every cycle needs.
#include "watch/watch.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kluva;

constexpr int FILES = 10000;

struct Fixture {
    fs::path root;
    std::optional<watch::Watch> watcher;

    Fixture()
    {
        char pattern[] = "/tmp/kluva-bench-watch-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        fs::path inbox = root / "inbox";
        fs::create_directories(inbox / "Stems");
        watch::Records records;
        for (int i = 0; i < FILES; ++i) {
            // A tenth of the files sit in a stems folder, as they would.
            fs::path path = (i % 10 ? inbox : inbox / "Stems") / ("Take " + std::to_string(i) + ".wav");
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0 || ::write(fd, "RIFF", 4) != 4)
                std::abort();
            ::close(fd);
            records.emplace(watch::fingerprint(path).value(), "null");
        }
        fs::create_directories(root / "state");
        std::string text = watch::render_records(records);
        int fd = ::open((root / "state" / watch::RECORDS_FILE).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        ::close(fd);

        watch::Config config;
        config.inbox = inbox;
        config.output = root / "output";
        auto made = watch::Watch::create(config, root / "state");
        if (!made)
            std::abort();
        watcher.emplace(std::move(*made));
    }
    ~Fixture()
    {
        watcher.reset();
        fs::remove_all(root);
    }
};

Fixture& fixture()
{
    static Fixture made;
    return made;
}

void BM_Scan(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        std::vector<fs::path> list;
        if (!watch::scan(f.watcher->inbox(), watch::Level::Inbox, f.watcher->output(), list) || list.size() != FILES)
            std::abort();
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The least any cycle must do: list the inbox and read each candidate's
// metadata once.
void BM_ScanAndStat(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        std::vector<fs::path> list;
        if (!watch::scan(f.watcher->inbox(), watch::Level::Inbox, f.watcher->output(), list))
            std::abort();
        for (auto const& path : list) {
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0)
                std::abort();
            benchmark::DoNotOptimize(info);
        }
    }
}
BENCHMARK(BM_ScanAndStat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Cycle(benchmark::State& state)
{
    auto& f = fixture();
    watch::Status status;
    std::atomic<bool> stop { false };
    for (auto _ : state) {
        auto pending = f.watcher->cycle(status, stop);
        if (!pending || *pending || status.processed != 0)
            std::abort();
    }
}
BENCHMARK(BM_Cycle)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}
