// Folder sync: export and import of mixed rows, and a merge of one peer file against as
// many local rows with 1 % conflicts. Each case reports its longest write transaction
// (BEGIN to COMMIT, seen through the statement trace) and the state's size: with a stamp
// per field a record takes about 1.5 KB, so the size is what decides the 128 MiB cap.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "sync/import.hpp"
#include "sync/registry.hpp"
#include "sync/state_files.hpp"
#include "sync/sync_error.hpp"

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The longest BEGIN … COMMIT of a connection since the last reset.
struct TransactionWatch {
    Clock::time_point begun{};
    double longest_ms = 0;

    static int on_statement(unsigned, void* self, void* statement, void*) {
        auto& watch = *static_cast<TransactionWatch*>(self);
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql.starts_with("BEGIN")) watch.begun = Clock::now();
        if ((sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK")) && watch.begun != Clock::time_point{}) {
            watch.longest_ms = std::max(watch.longest_ms, ms_since(watch.begun));
            watch.begun = {};
        }
        return 0;
    }
    void attach(qalo::Connection& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, on_statement, this); }
    double take() {
        const double out = longest_ms;
        longest_ms = 0;
        return out;
    }
};

struct Device {
    std::string id;
    qalo::Connection db;
    qalo::SyncEnvironment env = qalo::system_sync_environment();
    TransactionWatch watch;
    Device(const std::filesystem::path& dir, std::string name) : id(std::move(name)), db(qalo::open_database(dir / (id + ".db"))) {
        db.execute("UPDATE sync_local_state SET device_id=?1,dataset_id='d',generation='g'", id);
        watch.attach(db);
    }
    std::filesystem::path export_state(const std::filesystem::path& root) {
        return qalo::export_state_file(db, env, root, id, "d", "g");
    }
    qalo::SyncRunSummary import(const std::filesystem::path& root) {
        return qalo::import_peer_states(db, env, root, id, "d", "g");
    }
};

// `rows` rows over three tables: a fifth works, three fifths their tasks, a fifth events.
void fill(qalo::Connection& db, int rows) {
    qalo::WriteTransaction t = qalo::begin_immediate(db);
    const int works = rows / 5;
    for (int i = 1; i <= works; ++i) {
        db.execute("INSERT INTO works(id,title,summary,created_at,updated_at) VALUES(?1,?2,?3,1,1)", i,
                   fmt::format("项目 {}", i), std::string(60, 's'));
    }
    for (int i = 1; i <= 3 * works; ++i) {
        db.execute("INSERT INTO tasks(id,work_id,title,notes,status,created_at,updated_at) VALUES(?1,?2,?3,?4,'next',1,1)",
                   i, 1 + i % works, fmt::format("任务 {}", i), std::string(40, 'n'));
    }
    for (int i = 1; i <= rows - 4 * works; ++i) {
        db.execute("INSERT INTO calendar_events(id,work_id,title,start_at,end_at,created_at,updated_at) "
                   "VALUES(?1,?2,?3,100,200,1,1)",
                   i, 1 + i % works, fmt::format("会议 {}", i));
    }
    qalo::commit_transaction(t);
}

double state_mib(const std::filesystem::path& state_file) {
    std::uintmax_t bytes = std::filesystem::file_size(state_file);
    std::error_code ec;
    for (const auto& chunk : std::filesystem::directory_iterator(state_file.parent_path() / "chunks", ec)) {
        bytes += chunk.file_size();
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_SyncExportImport(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        fill(a.db, rows);
        a.watch.take();
        auto start = Clock::now();
        std::filesystem::path path;
        try {
            path = a.export_state(root);
        } catch (const qalo::SyncError& error) {
            state.SkipWithError(error.message().c_str());  // a state past the 128 MiB cap
            break;
        }
        state.counters["export_ms"] = ms_since(start);
        state.counters["export_write_txn_ms"] = a.watch.take();
        state.counters["state_mib"] = state_mib(path);
        start = Clock::now();
        const auto summary = b.import(root);
        state.counters["import_ms"] = ms_since(start);
        state.counters["import_write_txn_ms"] = b.watch.take();
        state.counters["applied"] = static_cast<double>(summary.applied);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncExportImport)->Arg(60000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One peer file of `rows` records merged into as many local rows, the same 1 % of the
// tasks retitled on both sides.
void BM_SyncMergeOnePercentConflicts(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        fill(a.db, rows);
        try {
            a.export_state(root);
        } catch (const qalo::SyncError& error) {
            state.SkipWithError(error.message().c_str());
            break;
        }
        b.import(root);
        b.export_state(root);
        a.import(root);
        a.db.execute("UPDATE tasks SET title=title||' a' WHERE id%60=0");
        b.db.execute("UPDATE tasks SET title=title||' b' WHERE id%60=0");
        a.export_state(root);
        b.export_state(root);
        b.watch.take();
        const auto start = Clock::now();
        const auto summary = b.import(root);
        state.counters["merge_ms"] = ms_since(start);
        state.counters["merge_write_txn_ms"] = b.watch.take();
        state.counters["records"] = static_cast<double>(summary.applied);
        state.counters["conflicts"] = static_cast<double>(summary.conflicts);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        std::filesystem::remove_all(dir);
    }
}
// 100,000 rows of this mix pass the 128 MiB cap of one state (about 1.5 KB a record), so
// the merge runs at the largest size that fits as well.
BENCHMARK(BM_SyncMergeOnePercentConflicts)->Arg(60000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
