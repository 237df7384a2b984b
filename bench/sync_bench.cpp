// Folder sync: export and import of mixed rows, and a merge of one peer file against as
// many local rows with 1 % conflicts. Each case reports its longest write transaction
// (BEGIN to COMMIT, seen through the statement trace) and the state's size: with a stamp
// per field the mix decides what fits the 128 MiB cap (sync_rows.hpp). Beside each, the
// floor measured in the same run (sync_rows.hpp) and the ratio to it. Arguments: rows,
// then the mix (0 work-heavy, 1 workbench).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "sync_rows.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "sync/import.hpp"
#include "sync/registry.hpp"
#include "sync/export.hpp"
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
        std::filesystem::create_directories(root);
        return qalo::export_state_file(db, env, root, id, "d", "g");
    }
    qalo::SyncRunSummary import(const std::filesystem::path& root) {
        return qalo::import_peer_states(db, env, root, id, "d", "g");
    }
    std::filesystem::path newest_state(const std::filesystem::path& root) const {
        std::filesystem::path newest;
        for (const auto& entry : std::filesystem::directory_iterator(qalo::states_folder(root, "g", id))) {
            if (qalo::is_state_file_name(entry.path().filename().string()) && entry.path() > newest) newest = entry.path();
        }
        return newest;
    }
};

// Write system calls so far (Linux /proc/self/io): SQLite writes page by page, so this
// shows how many pages a phase wrote and how often.
double write_calls() {
    std::ifstream io("/proc/self/io");
    std::string name;
    double value = 0;
    while (io >> name >> value) {
        if (name == "syscw:") return value;
    }
    return 0;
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
    const auto mix = static_cast<qalo::bench::SyncMix>(state.range(1));
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        qalo::bench::fill_sync_rows(a.db, rows, mix);
        a.watch.take();
        double cpu = qalo::bench::cpu_seconds(RUSAGE_SELF);
        double writes = write_calls();
        auto start = Clock::now();
        std::filesystem::path path;
        try {
            path = a.export_state(root);
        } catch (const qalo::SyncError& error) {
            state.SkipWithError(error.message().c_str());  // a state past the 128 MiB cap
            break;
        }
        state.counters["export_ms"] = ms_since(start);
        state.counters["export_cpu_s"] = qalo::bench::cpu_seconds(RUSAGE_SELF) - cpu;
        state.counters["export_write_txn_ms"] = a.watch.take();
        state.counters["export_write_calls"] = write_calls() - writes;
        state.counters["state_mib"] = state_mib(path);
        state.counters["bytes_per_record"] = state_mib(path) * 1024.0 * 1024.0 / rows;
        cpu = qalo::bench::cpu_seconds(RUSAGE_SELF);
        writes = write_calls();
        start = Clock::now();
        const auto summary = b.import(root);
        state.counters["import_ms"] = ms_since(start);
        state.counters["import_cpu_s"] = qalo::bench::cpu_seconds(RUSAGE_SELF) - cpu;
        state.counters["import_write_txn_ms"] = b.watch.take();
        state.counters["import_write_calls"] = write_calls() - writes;
        state.counters["applied"] = static_cast<double>(summary.applied);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        // Measured after the peak was read: it must not count.
        const auto floor = qalo::bench::measure_sync_floor(a.db, path, dir);
        state.counters["floor_ms"] = floor.total_ms();
        state.counters["floor_insert_ms"] = floor.insert_ms;
        state.counters["floor_write_ms"] = floor.write_ms;
        state.counters["floor_hash_ms"] = floor.hash_ms;
        state.counters["export_ratio"] = state.counters["export_ms"] / floor.total_ms();
        state.counters["import_ratio"] = state.counters["import_ms"] / floor.total_ms();
        // The copies a first import must make, once; its ratio to them shows what is its own.
        const double copies = qalo::bench::measure_import_copies_ms(dir / "device-b.db", dir) + floor.hash_ms;
        state.counters["import_copies_ms"] = copies;
        state.counters["import_copies_ratio"] = state.counters["import_ms"] / copies;
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncExportImport)
    ->ArgNames({"rows", "mix"})
    ->Args({60000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One peer file of `rows` records merged into as many local rows, tasks making 1 % of the
// rows retitled on both sides.
void BM_SyncMergeOnePercentConflicts(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const auto mix = static_cast<qalo::bench::SyncMix>(state.range(1));
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        const auto filled = qalo::bench::fill_sync_rows(a.db, rows, mix);
        const std::string retitled = fmt::format("id%{}=0", filled.tasks / (rows / 100));
        try {
            a.export_state(root);
        } catch (const qalo::SyncError& error) {
            state.SkipWithError(error.message().c_str());
            break;
        }
        b.import(root);
        b.export_state(root);
        a.import(root);
        a.db.execute("UPDATE tasks SET title=title||' a' WHERE " + retitled);
        b.db.execute("UPDATE tasks SET title=title||' b' WHERE " + retitled);
        a.export_state(root);
        b.export_state(root);
        b.watch.take();
        const double cpu = qalo::bench::cpu_seconds(RUSAGE_SELF);
        const double writes = write_calls();
        const auto start = Clock::now();
        const auto summary = b.import(root);
        state.counters["merge_ms"] = ms_since(start);
        state.counters["merge_cpu_s"] = qalo::bench::cpu_seconds(RUSAGE_SELF) - cpu;
        state.counters["merge_write_txn_ms"] = b.watch.take();
        state.counters["merge_write_calls"] = write_calls() - writes;
        state.counters["records"] = static_cast<double>(summary.applied);
        state.counters["conflicts"] = static_cast<double>(summary.conflicts);
        state.counters["peak_rss_mb"] = peak_rss_mb();
        const auto floor = qalo::bench::measure_sync_floor(b.db, b.newest_state(root), dir);
        state.counters["floor_ms"] = floor.total_ms();
        state.counters["merge_ratio"] = state.counters["merge_ms"] / floor.total_ms();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncMergeOnePercentConflicts)
    ->ArgNames({"rows", "mix"})
    ->Args({60000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A user writing every 50 ms on a connection of its own (the program's busy timeout) through a
// 100,000-row export, first import and merge: the writes refused, which must stay 0, and the
// longest wait one of them had.
void BM_SyncWriterMeanwhile(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto dir = qalo::bench::fresh_dir();
        const auto root = dir / "QaloDesktop.sync";
        Device a(dir, "device-a"), b(dir, "device-b");
        qalo::bench::fill_sync_rows(a.db, rows, qalo::bench::SyncMix::workbench);
        std::atomic<int> refused{0}, written{0};
        double longest_wait_ms = 0;
        const auto meanwhile = [&](const std::string& database, const std::function<void()>& step) {
            qalo::Connection user = qalo::open_database(dir / database);
            std::jthread writer([&](std::stop_token stop) {
                for (int i = 0; !stop.stop_requested(); ++i) {
                    const auto start = Clock::now();
                    try {
                        user.execute("INSERT INTO inbox_items(content,created_at) VALUES(?1,1)", "meanwhile " + std::to_string(i));
                        ++written;
                    } catch (const qalo::DbError&) {
                        ++refused;
                    }
                    longest_wait_ms = std::max(longest_wait_ms, ms_since(start));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            step();
        };
        meanwhile("device-a.db", [&] { a.export_state(root); });
        meanwhile("device-b.db", [&] { b.import(root); });
        a.db.execute("UPDATE tasks SET notes='a' WHERE id%100=0");
        b.db.execute("UPDATE tasks SET notes='b' WHERE id%100=0");
        a.export_state(root);
        meanwhile("device-b.db", [&] { b.import(root); });
        state.counters["refused"] = refused.load();
        state.counters["written"] = written.load();
        state.counters["longest_wait_ms"] = longest_wait_ms;
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_SyncWriterMeanwhile)->ArgNames({"rows"})->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
