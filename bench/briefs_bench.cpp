// The daily brief over a month of a busy workbench: the snapshot the brief is written
// from (every query of one collection) and the local summary of it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "analysis/brief.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "reports/brief_snapshot.hpp"
#include "reports/brief_summary.hpp"

namespace {

constexpr std::int64_t month_start = 1'717'200'000;  // 2024-06-01
constexpr std::int64_t month = 30 * 86400;
// 1,717,200,000 + 2,592,000 = 1,719,792,000, midnight UTC on 2024-07-01. It has to stay in step
// with the date string in collect.
constexpr std::int64_t today = month_start + month;
constexpr int works = 200;

// Owns the temporary directory and the open database in it. dir is declared before db because
// members are initialised in that order and opening the database needs the path.
struct BusyMonth {
    std::filesystem::path dir;
    qalo::Connection db;

    BusyMonth() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(11);
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        // Drawn evenly, so about two events in five are file events; the insert below gives a path
        // only to those.
        const char* events[] = {"task.created", "task.completed", "waiting.created", "file.modified", "file.created"};
        const char* priorities[] = {"high", "normal", "normal", "low"};
        // Listing "done" twice makes about 2,000 of the 5,000 tasks finished.
        const char* statuses[] = {"next", "doing", "scheduled", "done", "done"};
        db.execute_batch("BEGIN");
        for (int i = 1; i <= works; ++i) {
            // Works 10, 20 and so on up to 200 are archived, 20 in all. The ids run from 1 to 200
            // in the new table, which the later 1 + pick(works) relies on.
            db.execute("INSERT INTO works (title, status, summary, created_at, updated_at) VALUES (?1, ?2, '摘要', 1, ?3)",
                       "项目 " + std::to_string(i), i % 10 == 0 ? "archived" : "active", month_start + pick(month));
            // Three points per work, at random times in the month, leave 600 rows in which the
            // newest point of a work need not be the last one inserted.
            for (int r = 0; r < 3; ++r) {
                db.execute("INSERT INTO resume_points (work_id, current_state, next_step, created_at) "
                           "VALUES (?1, '写到第二章', '补图', ?2)",
                           i, month_start + pick(month));
            }
        }
        for (int i = 0; i < 20'000; ++i) {
            // Held in a variable because the path argument depends on the same draw.
            const char* type = events[pick(5)];
            db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, path, display_text) "
                       "VALUES (?1, ?2, ?3, ?4, '更新了记录')",
                       month_start + pick(month), type, 1 + pick(works),
                       std::string_view(type).starts_with("file.") ? std::optional<std::string>("docs/第" + std::to_string(i) + "章.docx") : std::nullopt);
        }
        for (int i = 0; i < 5'000; ++i) {
            const char* status = statuses[pick(5)];
            // Decides whether completed_at is set, so a completion time appears exactly on the
            // finished tasks.
            const bool done = std::string_view(status) == "done";
            // About a third of the tasks have no due date. The rest fall within 60 days of
            // month_start, so roughly half of them are due before today and half after.
            db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at, "
                       "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, '备注', 1, ?6, ?7)",
                       1 + pick(works), "整理第 " + std::to_string(i) + " 批样本", status, priorities[pick(4)],
                       pick(3) == 0 ? std::nullopt : std::optional(month_start + pick(2 * month)), month_start + pick(month),
                       done ? std::optional(month_start + pick(month)) : std::nullopt);
        }
        for (int i = 0; i < 500; ++i) {
            db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, "
                       "created_at, updated_at) VALUES (?1, ?2, '王老师', 1, ?3, 'open', 1, 1)",
                       1 + pick(works), "等待第 " + std::to_string(i) + " 份审批", month_start + pick(2 * month));
            db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, kind, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, 'meeting', 1, 1)",
                       1 + pick(works), "组会 " + std::to_string(i), month_start + pick(2 * month),
                       month_start + pick(2 * month) + 3600);
            // Items arrive one second apart from the start of the month, which gives each a
            // distinct creation time.
            db.execute("INSERT INTO inbox_items (content, created_at) VALUES (?1, ?2)",
                       "随手记下的第 " + std::to_string(i) + " 条", month_start + i);
        }
        db.execute_batch("COMMIT");
        db.execute_batch("ANALYZE");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    ~BusyMonth() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The static is built on the first call and shared by both benchmarks, so the month is seeded once
// per process. Both callers ask for it before their timed loop.
BusyMonth& busy_month() {
    static BusyMonth m;
    return m;
}

// The period runs from month_start up to today, and the last bound is 86,400 seconds later, the
// end of that day in UTC.
qalo::BriefSnapshot collect(qalo::Connection& db) {
    return qalo::collect_brief_snapshot(db, "2024-07-01", month_start, today, today, today + 86400, "zh-CN");
}

// One timed pass covers collecting the snapshot, rendering it as text and hashing it. Only the
// text's size is kept, for the counter.
void BM_BriefSnapshotOfAMonth(benchmark::State& state) {
    BusyMonth& m = busy_month();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const qalo::BriefSnapshot snapshot = collect(m.db);
        bytes = qalo::brief_snapshot_text(snapshot).size();
        benchmark::DoNotOptimize(qalo::hash_brief_snapshot(snapshot));
    }
    state.counters["snapshot_kib"] = static_cast<double>(bytes) / 1024.0;
}
// Each repetition times a single collection, and the 15 results are reported as aggregates such as
// mean, median and standard deviation.
BENCHMARK(BM_BriefSnapshotOfAMonth)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_LocalBriefSummary(benchmark::State& state) {
    // Collected ahead of the loop so that the queries stay out of the summary's time.
    const qalo::BriefSnapshot snapshot = collect(busy_month().db);
    for (auto _ : state) benchmark::DoNotOptimize(qalo::build_local_brief_summary(snapshot));
}
BENCHMARK(BM_LocalBriefSummary)->Unit(benchmark::kMillisecond);

}  // namespace
