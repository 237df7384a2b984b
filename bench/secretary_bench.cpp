// The secretary's admission and proposal filing over a large workbench: 300 works,
// 5,000 tasks, 1,000 clinical links and 2,000 expert notes; 10,000 proposals of which
// 2,000 wait to be filed. Each admission reports the statements it ran.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "secretary/rounds.hpp"
#include "util/clock.hpp"

namespace {

// One Workbench, seeded on first use, serves all the benchmarks here, so rows left by one are seen
// by the next. Each iteration therefore restores its starting state with the timer paused:
// admissions clear the round rows and insert a new run, while proposal filing works inside a
// transaction that is rolled back. A SQLite trace callback counts statements into the Workbench,
// and admission zeroes that count just before its timed call.
constexpr int works = 300;
constexpr int tasks = 5'000;
constexpr int relations = 1'000;
constexpr int notes = 2'000;
constexpr int proposals = 10'000;
// These are the last proposals inserted, ids 8,001 to 10,000; the cleanup in
// BM_AssignLooseProposals depends on that split.
constexpr int loose_proposals = 2'000;

// The counter argument is the address of Workbench::statements, given at registration. SQLite also
// raises this event when a trigger starts, so trigger runs add to the count.
int count_statement(unsigned, void* counter, void*, void*) {
    ++*static_cast<std::int64_t*>(counter);
    return 0;
}

struct Workbench {
    std::filesystem::path dir;
    qalo::Connection db;
    // SQLite holds this field's address once tracing is on, so the Workbench must not move; the
    // static in bench_db keeps it in place.
    std::int64_t statements = 0;

    Workbench() : dir(qalo::bench::fresh_dir()), db(qalo::open_database(dir / "qalo-desktop.db")) {
        std::mt19937_64 random(11);
        const auto pick = [&](int n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        db.execute_batch("BEGIN");
        for (int i = 1; i <= works; ++i) {
            db.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, ?2, 1, 1)",
                       "项目 " + std::to_string(i), i % 10 == 0 ? "archived" : "active");
        }
        for (int i = 1; i <= tasks; ++i) {
            std::optional<std::int64_t> work;
            // About one task in ten belongs to no work.
            if (pick(10) != 0) work = 1 + pick(works);
            db.execute("INSERT INTO tasks (work_id, title, status, priority, notes, created_at, updated_at) VALUES "
                       "(?1, ?2, ?3, 'normal', '补充材料', 1, 1)",
                       work, "整理第 " + std::to_string(i) + " 批样本", pick(4) == 0 ? "done" : "next");
        }
        // Ids 5, 10 and so on up to 5,000 link every fifth task exactly once. Raising relations
        // without tasks would name tasks that do not exist.
        for (int i = 1; i <= relations; ++i) {
            db.execute("INSERT INTO project_relations (entity_kind, entity_id, clinical_work_id, revision, created_at, "
                       "updated_at) VALUES ('task', ?1, ?2, 1, 1, 1)",
                       i * 5, 1 + pick(works));
        }
        db.execute("INSERT INTO kol_experts (name, institution, archived, revision, created_at, updated_at) VALUES "
                   "('专家', '医院', 0, 1, 1, 1)");
        for (int i = 1; i <= notes; ++i) {
            std::optional<std::int64_t> work;
            if (pick(20) != 0) work = 1 + pick(works);
            db.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES "
                       "(1, ?1, ?2, 1, 1)",
                       work, "访谈记录 " + std::to_string(i));
        }
        for (int i = 1; i <= proposals; ++i) {
            // With the present sizes this is true from i = 8,001 on.
            const bool loose = i > proposals - loose_proposals;
            std::optional<std::int64_t> work;
            // Settled proposals always get a work. About half of the loose ones do; the rest carry
            // a reference to a random task instead, so filing meets both cases.
            if (!loose || pick(2) == 0) work = 1 + pick(works);
            const std::string refs = loose && !work ? R"([{"source_type":"task","entity_id":)" +
                                                          std::to_string(1 + pick(tasks)) + "}]"
                                                    : "[]";
            db.execute("INSERT INTO ai_proposals (kind, suggested_kind, operation, work_id, dedupe_key, title, "
                       "payload_json, source_refs_json, status, created_at, updated_at) VALUES ('task', 'task', "
                       "'create', ?1, ?2, '建议', '{}', ?3, ?4, 1, 1)",
                       work, "k" + std::to_string(i), refs, pick(5) == 0 ? "pending" : "rejected");
            // Only the first 8,000 proposals get a scope row, such as "work:17". The missing row
            // is what leaves the others waiting to be filed.
            if (!loose && work) {
                db.execute("INSERT INTO secretary_proposal_scopes VALUES (?1, ?2)", db.last_insert_rowid(),
                           "work:" + std::to_string(*work));
            }
        }
        db.execute_batch("COMMIT; ANALYZE");
        // Registered after the seeding, so the inserts above are not counted.
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &count_statement, &statements);
    }
    ~Workbench() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Callers fetch this before their timed loop, which keeps the one-off seeding out of the
// measurement.
Workbench& bench_db() {
    static Workbench workbench;
    return workbench;
}

// Adds a running analysis run and returns its id, which the admission call takes as its run.
std::int64_t new_run(qalo::Connection& db) {
    db.execute("INSERT INTO analysis_runs (trigger, status, started_at, created_at) VALUES ('manual', 'running', "
               "strftime('%s','now'), 1)");
    return db.last_insert_rowid();
}

// Global admission, with the round rows as the state asks: none yet (every scope met
// for the first time) or settled (every scope waits for progress).
void admission(benchmark::State& state, bool settled) {
    Workbench& bench = bench_db();
    qalo::SystemClock clock;
    std::size_t admitted = 0;
    std::int64_t statements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.db.execute_batch("DELETE FROM secretary_rounds");
        // The settled case first performs a whole untimed round, admitting, completing the run and
        // finishing its tickets, so the timed admission finds the round rows this leaves.
        if (settled) {
            const auto tickets = qalo::admit_global_secretary_round(bench.db, std::nullopt, new_run(bench.db), clock);
            // Without a WHERE this completes every run in the table, including those that earlier
            // iterations left running.
            bench.db.execute_batch("UPDATE analysis_runs SET status = 'completed'");
            qalo::finish_round_run(bench.db, 0, tickets);
        }
        // The run is inserted before the counter is zeroed, so its own INSERT is not part of the
        // reported statements.
        const std::int64_t run = new_run(bench.db);
        bench.statements = 0;
        state.ResumeTiming();
        admitted = qalo::admit_global_secretary_round(bench.db, std::nullopt, run, clock).size();
        // Copied right after the timed call, before the next iteration's setup adds to the count;
        // the reported figure is the last iteration's.
        statements = bench.statements;
    }
    state.counters["admitted"] = static_cast<double>(admitted);
    state.counters["statements"] = static_cast<double>(statements);
}

void BM_GlobalAdmissionFirstSight(benchmark::State& state) { admission(state, false); }
void BM_GlobalAdmissionSettled(benchmark::State& state) { admission(state, true); }

void BM_AssignLooseProposals(benchmark::State& state) {
    Workbench& bench = bench_db();
    for (auto _ : state) {
        state.PauseTiming();
        // Opened before the delete so that the rollback undoes both the delete and the filing,
        // giving each iteration the same 2,000 unfiled proposals.
        bench.db.execute_batch("BEGIN");
        // The admissions above filed them already: they wait again.
        bench.db.execute("DELETE FROM secretary_proposal_scopes WHERE proposal_id > ?1", proposals - loose_proposals);
        state.ResumeTiming();
        qalo::assign_loose_proposals(bench.db);
        state.PauseTiming();
        // Rolled back with the timer paused, so the figure covers the filing alone and includes no
        // commit.
        bench.db.execute_batch("ROLLBACK");
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_GlobalAdmissionFirstSight)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GlobalAdmissionSettled)->Unit(benchmark::kMillisecond)->Iterations(3);
// The delete in each iteration matches nothing when this runs alone through a filter, so it does
// not depend on the admissions having run first.
BENCHMARK(BM_AssignLooseProposals)->Unit(benchmark::kMillisecond)->Iterations(5);
