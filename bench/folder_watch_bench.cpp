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

#include <thread>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/shared_connection.hpp"
#include "platform/folder_watch.hpp"
#include "workspace/watcher.hpp"
#include "util/memory.hpp"
#include "workspace/workspace_store.hpp"

namespace {

using qalo::bench::Clock;

// The second field of statm is the resident size in pages, hence the multiplication: 2,560 pages
// of 4,096 bytes are 10 MiB. If the file cannot be read the result is 0.
double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Shared by the watcher's callback and the waiting benchmark. Both counters are touched only with
// the mutex held, and each event signals the condition variable.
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
        // Declared before the watch, so it is destroyed after it: the callback holds a reference
        // to it and must not outlive it.
        Seen seen;
        auto watch = qalo::start_folder_watch(root, [&](const qalo::FolderWatchEvent& event) {
            std::lock_guard lock(seen.mutex);
            // An error event counts as an error whatever its kind, and kinds other than created
            // are ignored, so further events about the same file do not inflate the count.
            if (event.error) ++seen.errors;
            else if (event.kind == qalo::FolderChangeKind::created) ++seen.created;
            seen.changed.notify_all();
        });
        state.ResumeTiming();

        const auto start = Clock::now();
        for (long i = 0; i < files; ++i) {
            // The directory is new in each iteration, so each successful open really creates a
            // file. A failed open is not retried; its file shows up in the missed count.
            const int fd = ::open((root / ("file-" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        create_ms += qalo::bench::ms_since(start);
        {
            std::unique_lock lock(seen.mutex);
            // The predicate is tested before the first sleep, so events that arrived during the
            // creation loop are not waited for again. The wait ends when all files are seen, at
            // the first error, or after 30 seconds.
            seen.changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.created >= files || seen.errors > 0; });
            // With 10,000 files and 9,990 seen, 10 are added. After an error this includes events
            // that had not arrived when the wait ended.
            missed += files - seen.created;
            errors += seen.errors;
        }

        state.PauseTiming();
        // Read while the watch still exists, so its buffers are included; the highest value of all
        // iterations is kept.
        rss_watching = std::max(rss_watching, rss_mib());
        // The watch ends before its folder is deleted, so the removal does not produce thousands
        // more events.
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

// The same burst through the main-workspace watcher: until every creation is an
// activity row in the database.
void BM_WorkspaceWatcherRecordsBurst(benchmark::State& state) {
    const long files = state.range(0);
    const double rss_base = rss_mib();
    double rss_first = 0;
    long missed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = qalo::bench::fresh_dir();
        // The watched folder sits beside the database, not around it; otherwise the database's own
        // writes would be file events too.
        const auto root = dir / "folder";
        std::filesystem::create_directories(root);
        // Declared before the watcher, which works through it, so the connection is destroyed
        // last.
        qalo::SharedConnection db;
        db.set_db(qalo::open_database(dir / "qalo-desktop.db"));
        db.with_db([&](qalo::Connection& c) { qalo::insert_workspace(c, "w", root.string()); });
        auto watcher = qalo::start_workspace_watcher(db, root);
        state.ResumeTiming();

        for (long i = 0; i < files; ++i) {
            const int fd = ::open((root / ("file-" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        // Counts through the same shared connection the watcher was given, so a poll can compete
        // with its writes. The 5 ms sleep between polls limits that, and also sets how finely the
        // end of the burst is timed.
        const auto recorded = [&] {
            return db.with_db([](qalo::Connection& c) {
                return c.query_int("SELECT COUNT(*) FROM activity_events WHERE event_type='file.created'").value_or(0);
            });
        };
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (recorded() < files && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Counted afresh, so rows that arrive just after the deadline check are not called missed.
        missed += files - recorded();

        state.PauseTiming();
        watcher.handle.reset();
        std::filesystem::remove_all(dir);
        // After the first burst the code and caches are paged in: later bursts must not
        // add to it. Trimming hands back what the allocator merely keeps for reuse.
        qalo::release_free_memory();
        // Zero means not measured yet, so only the first iteration sets this.
        if (rss_first == 0) rss_first = rss_mib();
        state.ResumeTiming();
    }
    state.counters["rss_base_MiB"] = rss_base;
    state.counters["rss_after_first_MiB"] = rss_first;
    state.counters["rss_after_last_MiB"] = rss_mib();
    state.counters["missed"] = static_cast<double>(missed);
}
// Fifteen iterations put 14 bursts between the first and last memory readings, enough for a steady
// leak to show.
BENCHMARK(BM_WorkspaceWatcherRecordsBurst)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();
