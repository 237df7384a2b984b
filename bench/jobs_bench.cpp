// Job admission with 200 finished rows in the table, and one reminder scan over
// 10,000 tasks, waiting items and calendar events (the lock hold of a reminder tick).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "jobs/ai_jobs.hpp"
#include "notifications/reminders.hpp"

namespace {

// A fixed time instead of the clock, so the same rows are due in each run.
constexpr std::int64_t now = 1'750'000'000;

// Member order matters: dir is initialised first because opening db uses it. The destructor's body
// runs before db is closed, which Linux permits, as open files can be unlinked.
struct Database {
    std::filesystem::path dir = qalo::bench::fresh_dir();
    qalo::Connection db = qalo::open_database(dir / "qalo-desktop.db");
    ~Database() { std::filesystem::remove_all(dir); }
};

void BM_AdmitAndFinishJob(benchmark::State& state) {
    Database d;
    for (int i = 0; i < 200; ++i) {
        const auto id = qalo::start_ai_job(d.db, "translate_text", qalo::Json{{"input", i}}, now).job.id;
        qalo::finish_ai_job(d.db, id, qalo::Json("done"), now);
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        // The counter makes each input different, so no admission repeats the arguments of an
        // earlier one.
        const qalo::Json args = {{"input", "第 " + std::to_string(++n) + " 段"}, {"style", "written"}};
        const auto admitted = qalo::start_ai_job(d.db, "translate_text", args, now);
        state.PauseTiming();
        // Finished off the clock, so that only admission is timed and the next one finds no job
        // from this loop still open.
        qalo::finish_ai_job(d.db, admitted.job.id, qalo::Json("done"), now);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AdmitAndFinishJob)->Unit(benchmark::kMillisecond);

void BM_ReminderScan(benchmark::State& state) {
    Database d;
    // One transaction for all 30,000 inserts; committing each by itself would make the setup far
    // slower.
    d.db.execute_batch("BEGIN");
    for (int i = 0; i < 10'000; ++i) {
        // Times run in 10-minute steps from 30 days before now to about 39 days after. Row 4,320
        // falls exactly on now, since 4,320 * 600 is 30 days, so the scan meets past, near and
        // distant times.
        const std::int64_t at = now - 86'400 * 30 + i * 600;
        // Every fifth task is done, 2,000 of the 10,000, so the scan also meets finished tasks.
        d.db.execute("INSERT INTO tasks (title, status, priority, due_at, created_at, updated_at) "
                     "VALUES ('任务', ?1, 'normal', ?2, 1, 1)",
                     i % 5 == 0 ? "done" : "next", at);
        d.db.execute("INSERT INTO waiting_items (title, waiting_for, started_at, follow_up_at, status, created_at, "
                     "updated_at) VALUES ('等待', '张老师', 1, ?1, 'open', 1, 1)",
                     at);
        // Every third event has no end, stored as NULL; the others last an hour.
        d.db.execute("INSERT INTO calendar_events (title, start_at, end_at, all_day, kind, created_at, updated_at) "
                     "VALUES ('日程', ?1, ?2, 0, 'meeting', 1, 1)",
                     at, i % 3 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(at + 3'600));
    }
    d.db.execute_batch("COMMIT");
    std::size_t found = 0;
    for (auto _ : state) found = qalo::collect_due_reminders(d.db, now, 3'600).size();
    state.counters["reminders"] = static_cast<double>(found);
}
BENCHMARK(BM_ReminderScan)->Unit(benchmark::kMillisecond);

}  // namespace
