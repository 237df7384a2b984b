// Opening the database: what every start and every blocking task pays.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <sqlite3.h>
#include <unistd.h>

#include "db/connection.hpp"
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

}  // namespace
