// Confirming a group of 20 secretary proposals (tasks, waiting items, events, inbox
// items and progress points, some citing inbox items) on a large workbench, and undoing
// that confirmation. Each runs inside one with_db closure; "lock_ms" is the median time
// the shared connection's lock is held.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "confirmation/confirmation.hpp"
#include "confirmation/receipts.hpp"
#include "db/connection.hpp"
#include "db/shared_connection.hpp"

namespace {

// A multiple of the five kinds in add_group, so a group holds four proposals of each.
constexpr int group_size = 20;

// Holds one seeded database behind the shared connection. The rows are written through a local
// connection, which is moved into shared once it is ready.
struct Workbench {
    std::filesystem::path dir = qalo::bench::fresh_dir();
    qalo::SharedConnection shared;

    Workbench() {
        qalo::Connection db = qalo::open_database(dir / "qalo-desktop.db");
        qalo::bench::seed_matters(db);
        shared.set_db(std::move(db));
    }
    ~Workbench() {
        // Takes the connection out of shared before the files beneath it are deleted.
        shared.take_db();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Both benchmarks use this one instance, seeded on first use, so proposals added by one are still
// there for the other.
Workbench& bench_db() {
    static Workbench workbench;
    return workbench;
}

// Twenty fresh pending proposals of mixed kinds.
std::vector<qalo::ConfirmationItem> add_group(qalo::Connection& db) {
    // Never reset, so the dedupe keys bench1, bench2 and so on stay distinct across iterations and
    // across both benchmarks, which share the database.
    static int serial = 0;
    static const char* kinds[][2] = {{"task", R"({"notes":"补充数据","due_at":1735689600})"},
                                     {"waiting", R"({"waiting_for":"王老师"})"},
                                     {"calendar", R"({"start_at":1735689600,"end_at":1735693200})"},
                                     {"inbox", R"({"content":"记下的想法"})"},
                                     {"resume_point", R"({"current_state":"写到第三章"})"}};
    std::vector<qalo::ConfirmationItem> items;
    for (int i = 0; i < group_size; ++i) {
        const auto& kind = kinds[i % 5];
        ++serial;
        // ?1 and ?2 each fill two columns, so the suggested kind and work equal the actual ones.
        // The cited inbox id is 1 + serial % 40'000, between 1 and 40,000 and thus within the
        // 50,000 seeded items: serial 1 cites item 2.
        db.execute(
            "INSERT INTO ai_proposals (kind, suggested_kind, operation, work_id, suggested_work_id, dedupe_key, title, "
            "payload_json, source_refs_json, confidence, status, created_at, updated_at) VALUES (?1, ?1, 'create', ?2, "
            "?2, ?3, '建议', ?4, ?5, 0.7, 'pending', 1, 1)",
            kind[0], 1 + i % 50, "bench" + std::to_string(serial), kind[1],
            R"([{"source_type":"inbox","entity_id":)" + std::to_string(1 + serial % 40'000) + "}]");
        // The row id must be read before the next insert on this connection replaces it.
        items.push_back({db.last_insert_rowid(), 1, std::nullopt, std::nullopt, std::nullopt});
    }
    return items;
}

void BM_ConfirmGroupOfTwenty(benchmark::State& state) {
    Workbench& bench = bench_db();
    std::vector<double> lock_ms;
    for (auto _ : state) {
        state.PauseTiming();
        // The proposals are prepared while the clock is paused, so only the confirmation is
        // measured.
        const auto items = bench.shared.with_db([](qalo::Connection& db) { return add_group(db); });
        state.ResumeTiming();
        const std::string receipt = bench.shared.with_db([&](qalo::Connection& db) {
            // Started inside the closure, when the lock is already held, so waiting for it is not
            // counted.
            const auto start = qalo::bench::Clock::now();
            auto confirmation = qalo::confirm_proposals_with_receipt(db, items);
            lock_ms.push_back(qalo::bench::ms_since(start));
            return confirmation.receipt_id;
        });
        state.PauseTiming();
        // Undone off the clock, so that confirmed groups do not pile up and slow later iterations.
        bench.shared.with_db([&](qalo::Connection& db) { qalo::undo_proposal_receipt(db, receipt); });
        state.ResumeTiming();
    }
    state.counters["lock_ms"] = qalo::bench::median(lock_ms);
}

// The mirror image of the benchmark above: adding and confirming a group is untimed setup, and the
// undo is measured. Every iteration needs a new receipt because the undo uses it up.
void BM_UndoGroupOfTwenty(benchmark::State& state) {
    Workbench& bench = bench_db();
    std::vector<double> lock_ms;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string receipt = bench.shared.with_db([](qalo::Connection& db) {
            return qalo::confirm_proposals_with_receipt(db, add_group(db)).receipt_id;
        });
        state.ResumeTiming();
        bench.shared.with_db([&](qalo::Connection& db) {
            const auto start = qalo::bench::Clock::now();
            qalo::undo_proposal_receipt(db, receipt);
            lock_ms.push_back(qalo::bench::ms_since(start));
        });
    }
    // The median keeps a few slow iterations, such as those hit by disk activity, from dominating
    // the figure.
    state.counters["lock_ms"] = qalo::bench::median(lock_ms);
}

}  // namespace

BENCHMARK(BM_ConfirmGroupOfTwenty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoGroupOfTwenty)->Unit(benchmark::kMillisecond);
