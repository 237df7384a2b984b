// The matters lists over a large workbench: 50,000 tasks, waiting items, inbox
// items and calendar events. Each measured call is what a list command does: the
// query, the JSON records and the reply text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"

namespace {

constexpr int rows = 50'000;
constexpr int works = 200;
constexpr std::int64_t year_start = 1'704'067'200;  // 2024-01-01

template <typename Record>
std::size_t reply_size(const std::vector<Record>& records) {
    qalo::Json list = qalo::Json::array();
    list.get_ref<qalo::Json::array_t&>().reserve(records.size());
    for (const Record& record : records) list.push_back(qalo::to_json(record));
    return list.dump().size();
}

void explain(qalo::Connection& c, const char* label, const std::string& sql) {
    qalo::Statement plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
    // Parameters stay NULL: the plan does not depend on their values.
    std::string steps;
    while (plan.step()) steps += (steps.empty() ? "" : " | ") + plan.get_text(3);
    std::fprintf(stderr, "[bench] plan %s: %s\n", label, steps.c_str());
}

struct Workbench {
    std::filesystem::path dir;
    qalo::Connection db;

        Workbench() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(7);
        const auto pick = [&](int n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        db.execute_batch("BEGIN");
        for (int i = 1; i <= works; ++i) {
            db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, 1)",
                       "项目 " + std::to_string(i));
        }
        const char* statuses[] = {"next", "next", "next", "scheduled", "done", "paused"};
        for (int i = 0; i < rows; ++i) {
            std::optional<std::int64_t> work;
            if (pick(4) != 0) work = 1 + pick(works);
            std::optional<std::int64_t> due;
            if (pick(3) != 0) due = year_start + pick(31'536'000);
            db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, 'normal', ?4, ?5, ?6, ?6)",
                       work, "整理第 " + std::to_string(i) + " 批样本的随访记录", statuses[pick(6)], due,
                       pick(2) == 0 ? std::optional<std::string>() : std::optional<std::string>("补充伦理材料"),
                       year_start + i);
            db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, "
                       "created_at, updated_at) VALUES (?1, ?2, '王老师', ?3, ?4, ?5, ?3, ?3)",
                       work, "等待第 " + std::to_string(i) + " 份审批", year_start + i, due,
                       pick(3) == 0 ? "resolved" : "open");
            const bool processed = pick(2) == 0;
            db.execute("INSERT INTO inbox_items (content, created_at, processed_at, converted_to_type, "
                       "converted_to_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                       "随手记下的第 " + std::to_string(i) + " 条想法", year_start + pick(31'536'000),
                       processed ? std::optional<std::int64_t>(year_start) : std::nullopt,
                       processed ? std::optional<std::string>("task") : std::nullopt,
                       processed ? std::optional<std::int64_t>(i + 1) : std::nullopt);
            const std::int64_t start = year_start + pick(31'536'000);
            db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, all_day, kind, location, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, 'meeting', '3 楼会议室', 1, 1)",
                       work, "组会 " + std::to_string(i), start,
                       pick(10) == 0 ? std::optional<std::int64_t>() : std::optional(start + 3600));
        }
        db.execute_batch("COMMIT");
        db.execute_batch("ANALYZE");
        explain(db, "list_tasks", "SELECT * FROM tasks WHERE 1=1 ORDER BY due_at IS NULL, due_at, id");
        explain(db, "list_tasks status", "SELECT * FROM tasks WHERE 1=1 AND status = ? ORDER BY due_at IS NULL, due_at, id");
        explain(db, "list_tasks work", "SELECT * FROM tasks WHERE 1=1 AND work_id = ? ORDER BY due_at IS NULL, due_at, id");
        explain(db, "list_waiting",
                "SELECT * FROM waiting_items WHERE 1=1 ORDER BY (status = 'resolved'), follow_up_at IS NULL, "
                "follow_up_at, id");
        explain(db, "list_waiting work",
                "SELECT * FROM waiting_items WHERE 1=1 AND work_id = ? ORDER BY (status = 'resolved'), "
                "follow_up_at IS NULL, follow_up_at, id");
        explain(db, "list_inbox",
                "SELECT * FROM inbox_items ORDER BY (processed_at IS NOT NULL), created_at DESC, id DESC");
        explain(db, "list_calendar_events range", qalo::calendar_events_in_range_sql());
        explain(db, "list_calendar_events work", "SELECT * FROM calendar_events NOT INDEXED WHERE work_id = ?1 ORDER BY start_at, id");
    }
    ~Workbench() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Workbench& bench_db() {
    static Workbench workbench;
    return workbench;
}

template <typename F>
void run(benchmark::State& state, F list) {
    qalo::Connection& db = bench_db().db;
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        const auto records = list(db);
        count = records.size();
        bytes = reply_size(records);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rows"] = static_cast<double>(count);
    state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
}

void BM_ListTasksAll(benchmark::State& s) { run(s, [](auto& db) { return qalo::query_tasks(db, std::nullopt, std::nullopt); }); }
void BM_ListTasksStatus(benchmark::State& s) { run(s, [](auto& db) { return qalo::query_tasks(db, "done", std::nullopt); }); }
void BM_ListTasksWork(benchmark::State& s) { run(s, [](auto& db) { return qalo::query_tasks(db, std::nullopt, 17); }); }
void BM_ListWaitingAll(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_waiting_items(db, std::nullopt, std::nullopt); });
}
void BM_ListWaitingWork(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_waiting_items(db, std::nullopt, 17); });
}
void BM_ListInbox(benchmark::State& s) { run(s, [](auto& db) { return qalo::list_inbox_items(db); }); }
void BM_ListCalendarWeek(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_in_range(db, year_start + 86400 * 140, year_start + 86400 * 147); });
}
void BM_ListCalendarWeek50(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_in_range(db, year_start + 86400 * 343, year_start + 86400 * 350); });
}
void BM_ListCalendarWork(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_for_work(db, 17); });
}

#define QALO_LIST_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(25)->ReportAggregatesOnly(true)
QALO_LIST_BENCH(BM_ListTasksAll);
QALO_LIST_BENCH(BM_ListTasksStatus);
QALO_LIST_BENCH(BM_ListTasksWork);
QALO_LIST_BENCH(BM_ListWaitingAll);
QALO_LIST_BENCH(BM_ListWaitingWork);
QALO_LIST_BENCH(BM_ListInbox);
QALO_LIST_BENCH(BM_ListCalendarWeek);
QALO_LIST_BENCH(BM_ListCalendarWeek50);
QALO_LIST_BENCH(BM_ListCalendarWork);

// A calendar alone, a year of `count` events: mostly one-hour meetings, some trips of
// days, a few blocks of weeks or months, and 1 % without end; a week's answer stays
// small however many events the year holds.
struct Calendar {
    std::filesystem::path dir;
    qalo::Connection db;

    explicit Calendar(int count) : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(11);
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        db.execute_batch("BEGIN");
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = year_start + pick(31'536'000);
            const std::int64_t kind = pick(1000);
            std::optional<std::int64_t> end;
            if (kind < 900) end = start + 3600;
            else if (kind < 980) end = start + 86400 * (1 + pick(5));
            else if (kind < 990) end = start + 86400 * (7 + pick(60));
            if (kind == 999 && pick(10) == 0) end = start + 86400 * 400;  // longer than a year
            db.execute("INSERT INTO calendar_events (title, start_at, end_at, kind, created_at, updated_at) VALUES "
                       "(?1, ?2, ?3, 'meeting', 1, 1)",
                       "日程 " + std::to_string(i), start, end);
        }
        db.execute_batch("COMMIT");
        db.execute_batch("ANALYZE");
    }
    ~Calendar() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

qalo::Connection& calendar_of(int count) {
    static Calendar small(50'000);
    static Calendar large(200'000);
    return count == 50'000 ? small.db : large.db;
}

// The filter the range read used before its index ranges: every event starting by the
// range end is read.
std::vector<qalo::CalendarEvent> filter_in_range(qalo::Connection& db, std::int64_t start, std::int64_t end) {
    qalo::Statement rows = db.query(
        "SELECT id, work_id, title, start_at, end_at, all_day, location, notes, kind, created_at, updated_at FROM "
        "calendar_events WHERE start_at <= ?2 AND (end_at IS NULL OR end_at >= ?1) ORDER BY start_at, id",
        start, end);
    std::vector<qalo::CalendarEvent> out;
    while (rows.step()) out.push_back(qalo::calendar_event_from_row(rows));
    return out;
}

// Arguments: events in the year, week of the year, 1 for the index ranges or 0 for the filter.
void BM_CalendarWeek(benchmark::State& state) {
    qalo::Connection& db = calendar_of(static_cast<int>(state.range(0)));
    const std::int64_t start = year_start + 86400 * 7 * (state.range(1) - 1);
    const std::int64_t end = start + 86400 * 7;
    std::size_t count = 0;
    for (auto _ : state) {
        const auto events = state.range(2) ? qalo::query_calendar_events_in_range(db, start, end)
                                           : filter_in_range(db, start, end);
        count = events.size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_CalendarWeek)
    ->ArgsProduct({{50'000, 200'000}, {20, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
