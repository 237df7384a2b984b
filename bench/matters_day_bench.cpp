// The day's overview and the inbox continuity over a large workbench. Each measured
// call is what its command does: the reads, the JSON and the reply text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "matters/inbox_continuity.hpp"
#include "matters/today.hpp"
#include "util/json_writer.hpp"

namespace {

// Times two read commands, each over a database of its own that is seeded on first use and kept in
// a function static across repetitions. The day's data is arranged around day_start: most of what
// lies before it is settled, so the overview has a realistic backlog to find. The inbox data is
// arranged around references, with contexts, jobs, proposals and outcomes all pointing at items by
// number. Rows cite each other by the ids that inserts into empty tables hand out from 1, so the
// order and the start of the seeding loops matter.
constexpr std::int64_t year_start = 1'704'067'200;  // 2024-01-01
// 1,704,067,200 + 160 * 86,400 = 1,717,891,200, midnight UTC on 9 June 2024.
constexpr std::int64_t day_start = year_start + 86400 * 160;
// Also the highest work id, since the works are inserted first and numbered from 1; the draws
// below pick ids from 1 to this.
constexpr int works = 200;

struct Day {
    std::filesystem::path dir;
    qalo::Connection db;

    Day() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(5);
        // Gives 0 to n-1, so a draw of an id adds 1.
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        // A quarter of the rows belong to no work; the rest are spread evenly over the 200.
        const auto work = [&]() { return pick(4) == 0 ? std::optional<std::int64_t>() : std::optional(1 + pick(works)); };
        // One transaction for all rows; a commit for each of some 100,000 inserts would dominate
        // the set-up.
        db.execute_batch("BEGIN");
        // Repeated entries are weights: half the works are active, and the other three states get
        // a sixth each.
        const char* work_statuses[] = {"active", "active", "active", "paused", "done", "archived"};
        for (int i = 1; i <= works; ++i) {
            db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, ?2, 1, ?3)",
                       "项目 " + std::to_string(i), work_statuses[pick(6)], year_start + pick(31'536'000));
            // i doubles as the id of the work just inserted, which is why the loop starts at 1.
            db.execute("INSERT INTO resume_points (work_id, current_state, next_step, remember, source, created_at) "
                       "VALUES (?1, '写到第二章', '补图', '', 'manual', ?2)",
                       i, year_start + i);
        }
        // About 100 events for each work, at random times in the year.
        for (int i = 0; i < 20'000; ++i) {
            db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (?1, 'x', ?2, 'x')",
                       year_start + pick(31'536'000), 1 + pick(works));
        }
        const char* statuses[] = {"next", "next", "next", "scheduled", "done", "paused"};
        for (int i = 0; i < 50'000; ++i) {
            // A third of the tasks have no due date. Of the other 33,300 or so, about 14,600 fall
            // before day_start; one in 50 of these, some 290, draws from the ordinary states,
            // where one in six is done as well, leaving about 240 overdue.
            const std::optional<std::int64_t> due =
                pick(3) == 0 ? std::nullopt : std::optional(year_start + pick(31'536'000));
            // What fell due before today is mostly done: a backlog of a few hundred overdue tasks.
            const char* status = due && *due < day_start && pick(50) != 0 ? "done" : statuses[pick(6)];
            db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, 'normal', ?4, 1, 1)",
                       work(), "整理第 " + std::to_string(i) + " 批样本", status, due);
        }
        for (int i = 0; i < 10'000; ++i) {
            // Follow-ups come due through the year; most of the past ones are resolved.
            const std::int64_t follow_up = year_start + pick(31'536'000);
            // About 4,400 follow-ups lie before day_start, and one in 20 of them stays open, so
            // some 220 are due.
            db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, "
                       "created_at, updated_at) VALUES (?1, ?2, '王老师', 1, ?3, ?4, 1, 1)",
                       work(), "等待第 " + std::to_string(i) + " 份审批", follow_up,
                       follow_up < day_start && pick(20) != 0 ? "resolved" : "open");
            // One-hour meetings over 365 days come to about 27 on the measured day.
            const std::int64_t start = year_start + pick(31'536'000);
            db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, kind, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, 'meeting', 1, 1)",
                       work(), "组会 " + std::to_string(i), start, start + 3600);
            // One item in 50 has no processing time, so about 200 are left to handle. Creation
            // times are one second apart, so no two items tie.
            db.execute("INSERT INTO inbox_items (content, created_at, processed_at) VALUES (?1, ?2, ?3)",
                       "随手记下的第 " + std::to_string(i) + " 条", year_start + i,
                       pick(50) != 0 ? std::optional<std::int64_t>(year_start) : std::nullopt);
        }
        db.execute_batch("COMMIT");
        // Gathers the planner's statistics once the tables are full, so the plans chosen fit these
        // sizes.
        db.execute_batch("ANALYZE");
    }
    ~Day() {
        std::error_code ec;
        // Ignores a failed removal instead of throwing from a destructor; the database closes only
        // after this body.
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_GetToday(benchmark::State& state) {
    // Each repetition calls this function again; the static keeps the seeding to the first call
    // and ahead of the timed loop.
    static Day day;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The range is one day of 86,400 seconds from day_start.
        bytes = qalo::query_today_overview(day.db, day_start, day_start + 86400).text.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_GetToday)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(25)->ReportAggregatesOnly(true);

// 3,000 inbox items, each with a context; 10,000 proposals citing one or two items,
// a third with an outcome; an organize job for every other item.
struct Inbox {
    std::filesystem::path dir;
    qalo::Connection db;

    Inbox() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(9);
        const auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        constexpr int items = 3'000;
        db.execute_batch("BEGIN");
        // The only work, so its id is 1, as the tasks and contexts below cite it.
        db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES ('项目', 'active', 1, 1)");
        for (int i = 1; i <= items; ++i) {
            // Task i is inserted in the same round as inbox item i, so both have the id i and the
            // item's links point at an existing task.
            db.execute("INSERT INTO tasks (work_id, title, status, priority, created_at, updated_at) VALUES "
                       "(1, ?1, 'next', 'normal', 1, 1)",
                       "任务 " + std::to_string(i));
            // Decides three columns together: an item has a processing time, a target type and a
            // target id, or none of them.
            const bool processed = pick(2) == 0;
            db.execute("INSERT INTO inbox_items (content, created_at, processed_at, converted_to_type, converted_to_id) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       "随手记下的第 " + std::to_string(i) + " 条", year_start + i,
                       processed ? std::optional<std::int64_t>(year_start) : std::nullopt,
                       processed ? std::optional<std::string>("task") : std::nullopt,
                       processed ? std::optional<std::int64_t>(i) : std::nullopt);
            db.execute("INSERT INTO capture_context (inbox_id, work_id, entity_kind, entity_id) VALUES (?1, 1, 'task', ?1)", i);
            // Every even item gets a job, 1,500 in all; item 2 has the key k2 and the arguments
            // {"inboxId":2}.
            if (i % 2 == 0) {
                db.execute("INSERT INTO ai_jobs (command, request_key, args_json, status, created_at) VALUES "
                           "('organize_inbox_item', ?1, ?2, 'completed', 1)",
                           "k" + std::to_string(i), nlohmann::json{{"inboxId", i}}.dump());
            }
        }
        const char* statuses[] = {"pending", "pending", "confirmed", "rejected"};
        for (int p = 1; p <= 10'000; ++p) {
            // The two draws are independent and may fall on the same item, which the proposal then
            // cites twice. On average an item is cited between six and seven times.
            const std::int64_t a = 1 + pick(items);
            const std::int64_t b = 1 + pick(items);
            // The task reference between the two inbox references has an id that is also an inbox
            // id, so a reader must compare source_type as well as the number.
            const std::string refs = R"([{"source_type":"inbox","entity_id":)" + std::to_string(a) +
                                     R"(},{"source_type":"task","entity_id":7},{"source_type":"inbox","entity_id":)" +
                                     std::to_string(b) + "}]";
            const char* status = statuses[pick(4)];
            db.execute("INSERT INTO ai_proposals (kind, operation, dedupe_key, title, payload_json, source_refs_json, "
                       "status, deferred_at, created_at, updated_at) VALUES ('task', 'create', ?1, '建议', '{}', ?2, "
                       "?3, ?4, 1, 1)",
                       "d" + std::to_string(p), refs, status,
                       pick(5) == 0 ? std::optional<std::int64_t>(5) : std::nullopt);
            // Compared as string_view because == on two char pointers would compare addresses. A
            // quarter of the draws are confirmed, so about 2,500 proposals get an outcome.
            if (std::string_view(status) == "confirmed") {
                // p is the id of the proposal just inserted, as the loop starts at 1.
                db.execute("INSERT INTO ai_proposal_outcomes (proposal_id, kind, target_id, created_at) VALUES "
                           "(?1, 'task', ?2, 1)",
                           p, 1 + pick(items));
            }
        }
        db.execute_batch("COMMIT");
        db.execute_batch("ANALYZE");
    }
    ~Inbox() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_ListInboxContinuity(benchmark::State& state) {
    // Shared by all 15 repetitions; only the first pays for the seeding, before its timed loop
    // starts.
    static Inbox inbox;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = qalo::query_inbox_continuity_json(inbox.db).text.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["reply_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ListInboxContinuity)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
