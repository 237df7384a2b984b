// Opening the database: what every start and every blocking task pays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "bench_support.hpp"

namespace {

// An up-to-date database: the migration checks plus trigger installation.
void BM_OpenUpToDate(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    const auto path = dir / "qalo-desktop.db";
    { qalo::open_database(path); }
    for (auto _ : state) {
        qalo::Connection connection = qalo::open_database(path);
        benchmark::DoNotOptimize(connection.handle());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond)->ComputeStatistics("median", [](const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
});

// The reference: SQLite's own open of the same up-to-date file and one query (the
// schema is read at the first statement, as in every open).
void BM_SqliteOpenAndQuery(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    const auto path = dir / "qalo-desktop.db";
    { qalo::open_database(path); }
    for (auto _ : state) {
        qalo::Connection connection = qalo::Connection::open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        benchmark::DoNotOptimize(connection.query_text("SELECT value FROM app_settings WHERE key = 'locale'"));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteOpenAndQuery)->Unit(benchmark::kMillisecond);

// A new file brought to the newest version.
void BM_OpenFresh(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    int n = 0;
    for (auto _ : state) {
        const auto path = dir / ("fresh-" + std::to_string(n++) + ".db");
        qalo::Connection connection = qalo::open_database(path);
        benchmark::DoNotOptimize(connection.handle());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMillisecond);

// A new file the two ways, taking turns: every migration replayed (as files made by
// older versions climb, and as new files were made before) and the current schema in one
// step. Both in the same pragmas of a new build (memory journal, no syncs); best and median.
void BM_NewFileReplayedVsOneStep(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    const auto builtin = qalo::builtin_migrations();
    const std::vector<qalo::Migration> copy(builtin.begin(), builtin.end());  // another list: replayed
    std::vector<double> replayed, one_step;
    int n = 0;
    const auto build = [&](std::span<const qalo::Migration> list, std::vector<double>& times) {
        const auto path = dir / ("new-" + std::to_string(n++) + ".db");
        const auto start = qalo::bench::Clock::now();
        qalo::Connection connection = qalo::Connection::open_raw(path, 0x8046);
        connection.execute_batch("PRAGMA page_size = 16384; PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; "
                                 "PRAGMA foreign_keys = ON");
        qalo::run_migrations(connection, list);
        times.push_back(qalo::bench::ms_since(start));
    };
    for (auto _ : state) {
        build(copy, replayed);
        build(builtin, one_step);
    }
    state.counters["replayed_best_ms"] = *std::min_element(replayed.begin(), replayed.end());
    state.counters["replayed_median_ms"] = qalo::bench::median(replayed);
    state.counters["one_step_best_ms"] = *std::min_element(one_step.begin(), one_step.end());
    state.counters["one_step_median_ms"] = qalo::bench::median(one_step);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NewFileReplayedVsOneStep)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
