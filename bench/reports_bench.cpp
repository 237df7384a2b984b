// A monthly report's input over a busy month: 100,000 activity events (a tenth of them
// file changes), 2,000 progress points, 5,000 tasks, 200 works and four weekly reports
// of 25,000 characters. Reports how many period changes the input kept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "analysis/collect.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "reports/inputs.hpp"

namespace {

// Each benchmark seeds its own Month before its timed loop begins, so filling the database is not
// measured. Month creates a fresh directory, opens a database in it and inserts works, tasks,
// events, resume points and weekly reports in one transaction. The loops then run
// collect_report_inputs or collect_snapshot_sources repeatedly over those rows for the same month,
// and the difference between the two timings is the work the report adds around its snapshot.
constexpr int events = 100'000;
constexpr int points = 2'000;
constexpr int tasks = 5'000;
constexpr int works = 200;
constexpr std::int64_t month_start = 1'764'547'200;  // 2025-12-01 UTC
// Exclusive end: 31 days of 86,400 seconds after the start, which is midnight UTC on 2026-01-01.
constexpr std::int64_t month_end = month_start + 31 * 86'400;

struct Month {
    // Must be declared before db, because members initialise in declaration order and open() needs
    // the path.
    std::filesystem::path dir;
    qalo::Connection db;

    Month() : dir(qalo::bench::fresh_dir()), db(open(dir)) {
        // The fixed seed repeats the same draws in each run of one build, so timings can be
        // compared.
        std::mt19937_64 random(11);
        // Returns 0 to n - 1, so n must be positive; callers add 1 where they need a row id.
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        db.execute_batch("BEGIN");
        for (int i = 1; i <= works; ++i) {
            db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, ?2)",
                       "项目 " + std::to_string(i), i);
        }
        // Due dates spread over 40 days from the month's start, so roughly a quarter fall after
        // its end.
        for (int i = 1; i <= tasks; ++i) {
            db.execute("INSERT INTO tasks (work_id, title, status, due_at, created_at, updated_at) VALUES "
                       "(?1, ?2, 'next', ?3, 1, 1)",
                       1 + pick(works), "任务 " + std::to_string(i), month_start + pick(40 * 86'400));
        }
        // The pick(10) below must match the number of entries here; one entry in ten being
        // file.modified gives the tenth of file changes.
        static const char* types[] = {"task.created", "task.completed", "work.updated", "waiting.created",
                                      "calendar.created", "inbox.captured", "resume.created", "analysis.ran",
                                      "file.modified", "task.completion_undone"};
        for (int i = 1; i <= events; ++i) {
            const char* type = types[pick(10)];
            // An undo refers to an activity instead of a task, with an id from 1 to i, so it never
            // points past the row being inserted.
            const bool undo = std::string_view(type) == "task.completion_undone";
            db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, entity_type, entity_id, "
                       "display_text, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{\"from\":\"next\"}')",
                       month_start + pick(month_end - month_start), type, 1 + pick(works), undo ? "activity" : "task",
                       undo ? 1 + pick(i) : 1 + pick(tasks), "记录了一次变更");
        }
        for (int i = 1; i <= points; ++i) {
            db.execute("INSERT INTO resume_points (work_id, current_state, next_step, created_at) VALUES (?1, ?2, "
                       "'下一步', ?3)",
                       1 + pick(works), "当前进展", month_start + pick(month_end - month_start));
        }
        // Four back-to-back weeks cover days 1 to 28, so the last three days of the month have no
        // weekly report.
        for (int i = 0; i < 4; ++i) {
            db.execute("INSERT INTO reports (kind, period_start, period_end, status, content, created_at, updated_at) "
                       "VALUES ('weekly', ?1, ?2, 'completed', ?3, 1, 1)",
                       month_start + i * 604'800, month_start + (i + 1) * 604'800, std::string(25'000, 'w'));
        }
        // ANALYZE comes after the rows are in, so the query planner has statistics for the filled
        // tables.
        db.execute_batch("COMMIT; ANALYZE");
    }

    // Static because it runs in the initialiser list, before db exists. The variables are set
    // before the database is opened, and they stay set for the whole process.
    static qalo::Connection open(const std::filesystem::path& dir) {
        ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        return qalo::open_database(dir / "qalo-desktop.db");
    }

    ~Month() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_MonthlyReportInput(benchmark::State& state) {
    static Month month;
    std::size_t changes = 0;
    for (auto _ : state) {
        const qalo::ReportInput input = qalo::collect_report_inputs(month.db, "monthly", month_start, month_end, "zh-CN");
        // Overwritten on each pass, so the counter shows the last iteration's number, not a sum.
        changes = input.period_changes.size();
        benchmark::DoNotOptimize(input.snapshot_hash);
    }
    state.counters["period_changes"] = static_cast<double>(changes);
}

// The evidence snapshot alone, as the input collects it: what the report's own queries add.
void BM_MonthlyReportSnapshot(benchmark::State& state) {
    static Month& month = *new Month;
    qalo::SnapshotRequest request;
    request.task_kind = "monthly_report";
    // The same instant as month_end, written as a date: the request stands on the day after the
    // period, so date, today_start and the month constants must move together.
    request.date = "2026-01-01";
    request.period_start = month_start;
    request.period_end = month_end;
    request.today_start = month_end;
    request.today_end = month_end + 86'400;
    for (auto _ : state) benchmark::DoNotOptimize(qalo::collect_snapshot_sources(month.db, request).snapshot_hash);
}

}  // namespace

BENCHMARK(BM_MonthlyReportSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MonthlyReportInput)->Unit(benchmark::kMillisecond)->Iterations(3);
