// Folder sync: export and import of 60,000 rows, and a merge with 1 % conflicts. With a stamp
// per field a task record takes about 1.7 KB, so 100,000 such rows pass the 128 MiB cap of one
// state; 60,000 is the size that fits.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "sync/fold.hpp"
#include "sync/import.hpp"
#include "sync/registry.hpp"
#include "sync/state_files.hpp"

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Device {
    std::string id;
    qalo::Connection db;
    qalo::SyncEnvironment env = qalo::system_sync_environment();
    Device(const std::filesystem::path& dir, std::string name) : id(std::move(name)), db(qalo::open_database(dir / (id + ".db"))) {
        db.execute("UPDATE sync_local_state SET device_id=?1,dataset_id='d',generation='g'", id);
    }
};

void fold(Device& device) {
    qalo::WriteTransaction t = qalo::begin_immediate(device.db);
    qalo::fold_pending_edits(device.db, device.env, device.id, qalo::take_next_seq(device.db));
    qalo::commit_transaction(t);
}

// 60,000 rows over three tables: works, their tasks and calendar events.
void fill(qalo::Connection& db) {
    qalo::WriteTransaction t = qalo::begin_immediate(db);
    for (int i = 1; i <= 12000; ++i) {
        db.execute("INSERT INTO works(id,title,summary,created_at,updated_at) VALUES(?1,?2,?3,1,1)", i,
                   fmt::format("项目 {}", i), std::string(60, 's'));
    }
    for (int i = 1; i <= 36000; ++i) {
        db.execute("INSERT INTO tasks(id,work_id,title,notes,status,created_at,updated_at) VALUES(?1,?2,?3,?4,'next',1,1)",
                   i, 1 + i % 12000, fmt::format("任务 {}", i), std::string(40, 'n'));
    }
    for (int i = 1; i <= 12000; ++i) {
        db.execute("INSERT INTO calendar_events(id,work_id,title,start_at,end_at,created_at,updated_at) "
                   "VALUES(?1,?2,?3,100,200,1,1)",
                   i, 1 + i % 12000, fmt::format("会议 {}", i));
    }
    qalo::commit_transaction(t);
}

void BM_SyncExportImport60k(benchmark::State& state) {
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        fill(a.db);
        auto start = Clock::now();
        fold(a);
        const double fold_ms = ms_since(start);
        start = Clock::now();
        const auto path = qalo::export_state_file(a.db, a.env, root, a.id, "d", "g");
        state.counters["export_ms"] = ms_since(start);
        state.counters["export_write_txn_ms"] = fold_ms;
        start = Clock::now();
        benchmark::DoNotOptimize(qalo::verify_state_file(path).records.size());
        const double verify_ms = ms_since(start);
        start = Clock::now();
        const auto summary = qalo::import_peer_states(b.db, b.env, root, b.id, "d", "g");
        const double import_ms = ms_since(start);
        state.counters["import_ms"] = import_ms;
        state.counters["import_write_txn_ms"] = import_ms - verify_ms;
        state.counters["applied"] = static_cast<double>(summary.applied);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncExportImport60k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SyncMerge60kOnePercentConflicts(benchmark::State& state) {
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        fill(a.db);
        qalo::export_state_file(a.db, a.env, root, a.id, "d", "g");
        qalo::import_peer_states(b.db, b.env, root, b.id, "d", "g");
        qalo::export_state_file(b.db, b.env, root, b.id, "d", "g");
        qalo::import_peer_states(a.db, a.env, root, a.id, "d", "g");
        // Both sides retitle the same 1 % of the tasks.
        a.db.execute("UPDATE tasks SET title=title||' a' WHERE id%100=0");
        b.db.execute("UPDATE tasks SET title=title||' b' WHERE id%100=0");
        qalo::export_state_file(a.db, a.env, root, a.id, "d", "g");
        fold(b);
        const auto start = Clock::now();
        const auto summary = qalo::import_peer_states(b.db, b.env, root, b.id, "d", "g");
        state.counters["merge_ms"] = ms_since(start);
        state.counters["conflicts"] = static_cast<double>(summary.conflicts);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncMerge60kOnePercentConflicts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
