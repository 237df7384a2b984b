// Works: the project list, one project's page, and the roll-up of an old activity log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "activity/events.hpp"
#include "activity/rollups.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "util/time.hpp"
#include "works/work_detail.hpp"
#include "works/works.hpp"

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

// Measures reads and maintenance on databases that each benchmark fills inside one write
// transaction before its timed part. The two read benchmarks take one wall-clock sample per
// iteration, covering the query and the JSON text made from it, and pass the samples to
// report_latencies, which sorts its own copy and picks by index. The roll-up benchmark instead
// calls its batch function until nothing is left and reports the totals and the slowest call. Each
// removes its directory at the end.
void report_latencies(benchmark::State& state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // Needs at least one sample. With 200 samples these are elements 100 and 198; with 100 or
    // fewer, p99 is simply the slowest one.
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
}

// 10,000 works with varied statuses and summaries.
void BM_ListWorks(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
    {
        qalo::WriteTransaction t = qalo::begin_immediate(c);
        const char* statuses[] = {"active", "paused", "waiting", "done", "archived"};
        // i % 5 deals the statuses out evenly, 2,000 works each; ?4 fills both time columns, so
        // every work has its own update time.
        for (int i = 0; i < 10000; ++i) {
            c.execute("INSERT INTO works (title, status, summary, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                      "项目 " + std::to_string(i), statuses[i % 5], std::string(80, 's'), 1700000000 + i);
        }
        qalo::commit_transaction(t);
    }
    std::vector<double> samples, bodies;
    for (auto _ : state) {
        const auto start = Clock::now();
        qalo::Json out = qalo::Json::array();
        // Room for all rows up front keeps the array's regrowth out of the samples.
        out.get_ref<qalo::Json::array_t&>().reserve(10000);
        for (const qalo::Work& w : qalo::query_works(c, std::nullopt)) out.push_back(qalo::to_json(w));
        // Taken before dump(), so body_p50_ms covers the query and building the JSON values, while
        // p50_ms adds turning them into text.
        bodies.push_back(ms_since(start));
        benchmark::DoNotOptimize(out.dump());
        samples.push_back(ms_since(start));
    }
    report_latencies(state, samples);
    std::sort(bodies.begin(), bodies.end());
    state.counters["body_p50_ms"] = bodies[bodies.size() / 2];
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListWorks)->Unit(benchmark::kMillisecond);

// One project with 5,000 activity events spread over a log of 200,000 (one in 40),
// 200 tasks and 200 progress points. Argument: the connection's page cache in MiB
// (0: SQLite's default of 2 MiB).
void BM_WorkDetail(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
    // SQLite reads a negative cache_size as KiB and a positive one as pages: 64 becomes -65536,
    // which is 64 MiB.
    if (state.range(0) > 0) c.execute_batch("PRAGMA cache_size = -" + std::to_string(state.range(0) * 1024));
    // The loop below inserts 101 works into an empty table, so the last of them gets id 101.
    constexpr std::int64_t target = 101;
    {
        qalo::WriteTransaction t = qalo::begin_immediate(c);
        for (int i = 0; i <= 100; ++i) {
            c.execute("INSERT INTO works (title, created_at, updated_at) VALUES (?1, 1, 1)", "w" + std::to_string(i));
        }
        for (int i = 0; i < 200000; ++i) {
            // The other events go to works 1 to 100 and never to the target: i = 80 gives 101, i =
            // 99 gives 100, i = 100 gives 1. The target's rows thus lie 40 apart in the log
            // instead of side by side.
            const std::int64_t work = i % 40 == 0 ? target : 1 + i % 100;
            c.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (?1, "
                      "'task.created', ?2, '创建任务 某事')",
                      1700000000 + i, work);
        }
        for (int i = 0; i < 200; ++i) {
            c.execute("INSERT INTO tasks (work_id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", target);
            c.execute("INSERT INTO resume_points (work_id, created_at) VALUES (?1, ?2)", target, i);
        }
        qalo::commit_transaction(t);
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(qalo::get_work_detail(c, target).dump());
        samples.push_back(ms_since(start));
    }
    report_latencies(state, samples);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorkDetail)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond);

// 1,000,000 events of the 275 days before the 90-day cutoff: file events of 20
// folders and record events of 200 projects. Argument 0: written in time order, as
// the log grows; 1: in random order (back-dated writers), the worst case for the
// deletion, whose rows then lie on as many pages as they are events.
void BM_RollupMillionEvents(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = qalo::bench::fresh_dir();
        qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
        // 7776000 is 90 days of 86400 seconds.
        const std::int64_t now = qalo::unix_now(), cutoff = now - 7776000;
        {
            qalo::WriteTransaction t = qalo::begin_immediate(c);
            for (int i = 0; i < 20; ++i) {
                c.execute("INSERT INTO workspaces (name, root_path, created_at, updated_at) VALUES ('w', ?1, 1, 1)",
                          "/data/" + std::to_string(i));
            }
            for (int i = 0; i < 200; ++i) c.execute("INSERT INTO works (title, created_at, updated_at) VALUES ('w', 1, 1)");
            // The fixed seed gives every run the same offsets from the cutoff and the same draws.
            std::mt19937_64 random(7);
            std::vector<std::int64_t> times(1000000);
            // From 1 second to 275 days before the cutoff, so every event is older than it and due
            // for the roll-up.
            for (auto& at : times) at = cutoff - 1 - static_cast<std::int64_t>(random() % (275 * 86400));
            // Sorting happens after all times are drawn, so both arguments insert the same set of
            // times and differ in the order of insertion.
            if (state.range(0) == 0) std::sort(times.begin(), times.end());
            const char* file_types[] = {"file.created", "file.modified", "file.deleted"};
            const char* work_types[] = {"task.created", "task.completed", "waiting.created", "resume_point.created",
                                        "task.scheduled"};
            for (const std::int64_t at : times) {
                // About 70% file events and 30% record events; the ids drawn match the 20
                // workspaces and 200 works inserted above.
                if (random() % 10 < 7) {
                    c.execute("INSERT INTO activity_events (timestamp, event_type, workspace_id, path, display_text) "
                              "VALUES (?1, ?2, ?3, '/data/x/report.docx', '修改文件 /data/x/report.docx')",
                              at, file_types[random() % 3], static_cast<std::int64_t>(1 + random() % 20));
                } else {
                    c.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (?1, "
                              "?2, ?3, '创建任务 整理数据')",
                              at, work_types[random() % 5], static_cast<std::int64_t>(1 + random() % 200));
                }
            }
            qalo::commit_transaction(t);
        }
        // Moves the seeding's write-ahead log into the database file and empties it, so the timed
        // batches do not start behind a million inserts.
        c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        state.ResumeTiming();

        double longest = 0;
        std::int64_t batches = 0, deleted = 0;
        const auto start = Clock::now();
        while (true) {
            const auto batch_start = Clock::now();
            const std::int64_t n = qalo::compact_activity_events_batch(c, cutoff, qalo::rollup_batch_events);
            // Taken before the exit test, so the final call that finds nothing counts here and in
            // total_ms, but not in `batches`.
            longest = std::max(longest, ms_since(batch_start));
            if (n == 0) break;
            deleted += n;
            ++batches;
        }
        // Read before the COUNT query below, which therefore falls outside total_ms but inside the
        // time the benchmark itself reports.
        state.counters["total_ms"] = ms_since(start);
        state.counters["longest_txn_ms"] = longest;
        state.counters["batches"] = static_cast<double>(batches);
        state.counters["deleted"] = static_cast<double>(deleted);
        state.counters["rollup_rows"] =
            static_cast<double>(c.query_int("SELECT COUNT(*) FROM daily_activity_rollups").value_or(0));

        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
// One iteration, because each one seeds a million rows anew and the counters are overwritten, not
// summed.
BENCHMARK(BM_RollupMillionEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
