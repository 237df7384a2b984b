// The folder watcher under a burst of file creations: how long until the callback has
// seen every one, and whether the process's memory returns to its base afterwards.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/folder_watch.hpp"
#include "bench_support.hpp"

namespace {

using qalo::bench::Clock;

double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    long created = 0;
    long errors = 0;
};

void BM_FolderWatchCreateBurst(benchmark::State& state) {
    const long files = state.range(0);
    const double rss_base = rss_mib();
    double rss_watching = 0, create_ms = 0;
    long missed = 0, errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = qalo::bench::fresh_dir();
        Seen seen;
        auto watch = qalo::start_folder_watch(root, [&](const qalo::FolderWatchEvent& event) {
            std::lock_guard lock(seen.mutex);
            if (event.error) ++seen.errors;
            else if (event.kind == qalo::FolderChangeKind::created) ++seen.created;
            seen.changed.notify_all();
        });
        state.ResumeTiming();

        const auto start = Clock::now();
        for (long i = 0; i < files; ++i) {
            const int fd = ::open((root / ("file-" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        create_ms += qalo::bench::ms_since(start);
        {
            std::unique_lock lock(seen.mutex);
            seen.changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.created >= files || seen.errors > 0; });
            missed += files - seen.created;
            errors += seen.errors;
        }

        state.PauseTiming();
        rss_watching = std::max(rss_watching, rss_mib());
        watch.reset();
        std::filesystem::remove_all(root);
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["create_ms"] = create_ms / iterations;
    state.counters["rss_base_MiB"] = rss_base;
    state.counters["rss_watching_MiB"] = rss_watching;
    state.counters["rss_after_MiB"] = rss_mib();
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_FolderWatchCreateBurst)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
