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

using qalo::bench::year_start;

// Times the list reads over one seeded database in two forms: run() turns the records of a query
// into a JSON tree and dumps it, while run_text() takes JSON text that the query has already
// written. Both use the Workbench that bench_db() builds on first use and keeps until exit, and
// whose constructor prints the query plans. A second part fills two calendars of different sizes
// and times a week's read through the library query and through a plain filter, to show how the
// cost grows with the table and with the week's place in the year.
template <typename Record>
std::size_t reply_size(const std::vector<Record>& records) {
    qalo::Json list = qalo::Json::array();
    // get_ref throws unless the value is already an array, so the list is created as one first.
    // Reserving keeps regrowth of a 50,000-element array out of the measured time.
    list.get_ref<qalo::Json::array_t&>().reserve(records.size());
    for (const Record& record : records) list.push_back(qalo::to_json(record));
    return list.dump().size();
}

void explain(qalo::Connection& c, const char* label, const std::string& sql) {
    // EXPLAIN QUERY PLAN returns the plan's steps as rows without running the query; column 3 of
    // each row is the readable description.
    qalo::Statement plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
    // Parameters stay NULL: the plan does not depend on their values.
    std::string steps;
    while (plan.step()) steps += (steps.empty() ? "" : " | ") + plan.get_text(3);
    // Standard error keeps the plans out of the benchmark report on standard output.
    std::fprintf(stderr, "[bench] plan %s: %s\n", label, steps.c_str());
}

struct Workbench {
    std::filesystem::path dir;
    // Declared after dir because members are built in that order: the directory must exist before
    // the database is opened in it.
    qalo::Connection db;

    Workbench() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        qalo::bench::seed_matters(db);
        // These texts are written out here apart from the queries timed below, so a changed query
        // needs its text changed here too; the range read alone takes its SQL from the library.
        // `due_at IS NULL` is 0 for a dated task and 1 for an undated one, which puts undated
        // tasks last.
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
        // NOT INDEXED forbids SQLite any index on the table, so this plan is a full scan followed
        // by a sort.
        explain(db, "list_calendar_events work", "SELECT * FROM calendar_events NOT INDEXED WHERE work_id = ?1 ORDER BY start_at, id");
    }
    ~Workbench() {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, as a destructor must not. The
        // database is still open here, since members are destroyed after this body; on POSIX open
        // files can be unlinked.
        std::filesystem::remove_all(dir, ec);
    }
};

Workbench& bench_db() {
    // Seeding happens once, on the first call, and every later benchmark and repetition reads the
    // same database.
    static Workbench workbench;
    return workbench;
}

template <typename F>
void run(benchmark::State& state, F list) {
    // Fetched before the loop, so the first benchmark's seeding stays outside the measured time.
    qalo::Connection& db = bench_db().db;
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        const auto records = list(db);
        count = records.size();
        // Building the JSON belongs to the measured work; the counters below keep the values of
        // the last iteration.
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
void BM_ListInbox(benchmark::State& s) { run(s, [](auto& db) { return qalo::query_inbox_items(db); }); }
void BM_ListCalendarWeek(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_in_range(db, year_start + 86400 * 140, year_start + 86400 * 147); });
}
// The week starts after 49 whole weeks (343 days), so most of a year's events start before it. A
// read that is bounded only by the start time does more work here than at day 140.
void BM_ListCalendarWeek50(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_in_range(db, year_start + 86400 * 343, year_start + 86400 * 350); });
}
void BM_ListCalendarWork(benchmark::State& s) {
    run(s, [](auto& db) { return qalo::query_calendar_events_for_work(db, 17); });
}

// The same lists as the commands now answer them: JSON text written from the rows, no
// records and no tree.
template <typename F>
void run_text(benchmark::State& state, F list) {
    qalo::Connection& db = bench_db().db;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The temporary returned by list lives to the end of this statement, so the view is still
        // valid when its size is read.
        bytes = list(db).view().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
}

void BM_ListTasksAllText(benchmark::State& s) {
    run_text(s, [](auto& db) { return qalo::query_tasks_json(db, std::nullopt, std::nullopt); });
}
void BM_ListWaitingAllText(benchmark::State& s) {
    run_text(s, [](auto& db) { return qalo::query_waiting_items_json(db, std::nullopt, std::nullopt); });
}
void BM_ListInboxText(benchmark::State& s) { run_text(s, [](auto& db) { return qalo::query_inbox_items_json(db); }); }
void BM_ListCalendarWeek50Text(benchmark::State& s) {
    run_text(s, [](auto& db) {
        return qalo::query_calendar_events_in_range_json(db, year_start + 86400 * 343, year_start + 86400 * 350);
    });
}

// Each repetition is a single call, so the reported mean, median and deviation describe 25
// separate calls rather than averages over many.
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
QALO_LIST_BENCH(BM_ListTasksAllText);
QALO_LIST_BENCH(BM_ListWaitingAllText);
QALO_LIST_BENCH(BM_ListInboxText);
QALO_LIST_BENCH(BM_ListCalendarWeek50Text);

// A calendar alone, a year of `count` events: mostly one-hour meetings, some trips of
// days, a few blocks of weeks or months, and 1 % without end; a week's answer stays
// small however many events the year holds.
struct Calendar {
    std::filesystem::path dir;
    qalo::Connection db;

    explicit Calendar(int count) : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(11);
        // Gives 0 to n-1; n must be positive.
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        db.execute_batch("BEGIN");
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = year_start + pick(31'536'000);
            // Of 1,000 values, 0-899 give one hour, 900-979 one to five days, 980-989 seven to 66
            // days, and 990-999 leave the end empty. For example, kind 950 with a draw of 2 is a
            // trip of three days.
            const std::int64_t kind = pick(1000);
            std::optional<std::int64_t> end;
            if (kind < 900) end = start + 3600;
            else if (kind < 980) end = start + 86400 * (1 + pick(5));
            else if (kind < 990) end = start + 86400 * (7 + pick(60));
            // One in 10,000 events gets this length, about 5 of 50,000. They make the range read
            // look back further than a year to find what is still running.
            if (kind == 999 && pick(10) == 0) end = start + 86400 * 400;  // longer than a year
            db.execute("INSERT INTO calendar_events (title, start_at, end_at, kind, created_at, updated_at) VALUES "
                       "(?1, ?2, ?3, 'meeting', 1, 1)",
                       "日程 " + std::to_string(i), start, end);
        }
        db.execute_batch("COMMIT");
        // Run after the rows are in, so the planner's statistics describe the full table.
        db.execute_batch("ANALYZE");
    }
    ~Calendar() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The first call builds both calendars, whichever is asked for, and a count other than 50,000 gets
// the large one.
qalo::Connection& calendar_of(int count) {
    static Calendar small(50'000);
    static Calendar large(200'000);
    return count == 50'000 ? small.db : large.db;
}

// The filter the range read used before its index ranges: every event starting by the
// range end is read.
std::vector<qalo::CalendarEvent> filter_in_range(qalo::Connection& db, std::int64_t start, std::int64_t end) {
    // An event overlaps the range if it starts by the range end and ends no earlier than the range
    // start, both bounds included; one without an end overlaps whenever it starts by the range
    // end.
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
    // Weeks count from 1: week 20 starts 19 * 7 = 133 days into the year, week 50 starts 343 days
    // in.
    const std::int64_t start = year_start + 86400 * 7 * (state.range(1) - 1);
    const std::int64_t end = start + 86400 * 7;
    std::size_t count = 0;
    for (auto _ : state) {
        const auto events = state.range(2) ? qalo::query_calendar_events_in_range(db, start, end)
                                           : filter_in_range(db, start, end);
        count = events.size();
        benchmark::DoNotOptimize(count);
    }
    // For the same calendar and week, both read methods should report the same number; a
    // difference means they give different answers.
    state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_CalendarWeek)
    ->ArgsProduct({{50'000, 200'000}, {20, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
