// Folder sync as the service runs it: the blob channel against `cp -r` of the same files,
// and a sync run that finds nothing changed on either side.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "sync_rows.hpp"
#include "db/connection.hpp"
#include "sync/blobs.hpp"
#include "sync/service.hpp"
#include "sync/export.hpp"
#include "sync/state_files.hpp"
#include "util/hash.hpp"

extern char** environ;

namespace qalo::bench {
namespace {

namespace fs = std::filesystem;

int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

void run_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// QALO_BENCH_BLOBS files of 5 MB (default 1,000) referenced by material rows.
void BM_UploadBlobsAgainstCp(benchmark::State& state) {
    const int count = env_count("QALO_BENCH_BLOBS", 1000);
    const fs::path dir = fresh_dir();
    const fs::path data = dir / "data";
    const fs::path store = data / "attachments" / "blobs";
    fs::create_directories(store);
    Connection db = open_database(data / "qalo-desktop.db");
    db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('甲','院',1,1)");
    std::mt19937_64 random(7);
    std::string bytes(5'000'000, '\0');
    db.execute("BEGIN");
    for (int i = 0; i < count; ++i) {
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, bytes.size() - at));
        }
        const std::string hash = sha256_hex(bytes);
        const std::string name = hash + ".pdf";
        std::ofstream(store / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,?3,'x',1)",
                   hash, name, static_cast<std::int64_t>(bytes.size()));
        db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(1,?1,?2,1)", hash, name);
    }
    db.execute("COMMIT");
    const double megabytes = count * 5.0;
    int round = 0;
    for (auto _ : state) {
        const fs::path generation = dir / fmt::format("gen-{}", round);
        const fs::path copy = dir / fmt::format("cp-{}", round++);
        run_program({"sync"});
        const double cp_cpu = cpu_seconds(RUSAGE_CHILDREN);
        auto start = Clock::now();
        run_program({"cp", "-r", store.string(), copy.string()});
        run_program({"sync"});
        const double cp_ms = ms_since(start);
        state.counters["cp_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - cp_cpu;

        BlobDigestMemo memo;
        const double upload_cpu = cpu_seconds(RUSAGE_SELF);
        start = Clock::now();
        const std::uint64_t copied = upload_blobs(db, data, generation, memo);
        run_program({"sync"});
        const double upload_ms = ms_since(start);
        state.counters["upload_cpu_s"] = cpu_seconds(RUSAGE_SELF) - upload_cpu;
        start = Clock::now();
        const std::uint64_t again = upload_blobs(db, data, generation, memo);
        const double second_ms = ms_since(start);

        state.SetIterationTime(upload_ms / 1000.0);
        state.counters["copied"] = static_cast<double>(copied);
        state.counters["cp_mb_s"] = megabytes / (cp_ms / 1000.0);
        state.counters["upload_mb_s"] = megabytes / (upload_ms / 1000.0);
        state.counters["ratio_to_cp"] = cp_ms / upload_ms;
        state.counters["second_run_ms"] = second_ms;
        state.counters["second_copied"] = static_cast<double>(again);
        fs::remove_all(generation);
        fs::remove_all(copy);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_UploadBlobsAgainstCp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Devices a and b in their own data directories under `dir`, a holding QALO_BENCH_ROWS rows of
// the capture-heavy mix (default 100,000, see sync_rows.hpp), both connected to `dir`/cloud.
struct ConnectedPair {
    int rows = env_count("QALO_BENCH_ROWS", 100'000);
    fs::path dir = fresh_dir();
    fs::path folder = dir / "cloud";
    SystemClock clock;
    std::vector<std::unique_ptr<SyncService>> devices;

    ConnectedPair() {
        fs::create_directories(folder);
        for (const char* name : {"a", "b"}) {
            fs::create_directories(dir / name);
            open_database(dir / name / "qalo-desktop.db");
            devices.push_back(std::make_unique<SyncService>(dir / name, clock));
        }
        {
            Connection db = open_database(dir / "a" / "qalo-desktop.db");
            fill_sync_rows(db, rows, SyncMix::capture_heavy);
        }
        devices[0]->connect_folder(folder, ConnectMode::initialize_from_local);
        devices[1]->connect_folder(folder, ConnectMode::use_folder);
    }
    ~ConnectedPair() { fs::remove_all(dir); }
};

// Two connected devices, QALO_BENCH_ROWS rows of the capture-heavy mix (default 100,000, see
// sync_rows.hpp): the first run of the device that connected last (`first_run_after_connect_ms`),
// then synced both ways until settled; then runs that find nothing new on either side. `restart_run_ms` is the first run of a new service (as after a start of the
// program), `full_run_ms` one without a settled mark, which must fold and compare everything.
void BM_SyncRunNothingChanged(benchmark::State& state) {
    ConnectedPair pair;
    auto& [rows, dir, folder, clock, devices] = pair;
    // b connected last, taking a's state: nothing changed since its connection's own export.
    auto first = Clock::now();
    devices[1]->run_sync();
    state.counters["first_run_after_connect_ms"] = ms_since(first);
    for (int round = 0; round < 2; ++round) {
        devices[0]->run_sync();
        devices[1]->run_sync();
    }
    // As after a start of the program: the settled mark comes from the database.
    SyncService restarted(dir / "a", clock);
    auto start = Clock::now();
    restarted.run_sync();
    state.counters["restart_run_ms"] = ms_since(start);
    // With the mark gone the run folds and compares everything.
    {
        Connection db = open_database(dir / "a" / "qalo-desktop.db");
        save_export_mark(db, {});
    }
    start = Clock::now();
    restarted.run_sync();
    state.counters["full_run_ms"] = ms_since(start);
    for (auto _ : state) {
        const SyncRunSummary summary = restarted.run_sync();
        benchmark::DoNotOptimize(summary.applied);
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_SyncRunNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

// Two settled devices that run on their schedule while one edit a round is made on a: each
// iteration times the run of a right after the run that published its edit, and the run of
// b right after the one that took it in. Neither has anything to fold or new in the folder;
// `files_written` counts the state files those timed runs added (0).
void BM_SyncRunNothingChangedAfterAChange(benchmark::State& state) {
    ConnectedPair pair;
    auto& [rows, dir, folder, clock, devices] = pair;
    const auto state_files = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (is_state_file_name(entry.path().filename().string())) ++count;
        }
        return count;
    };
    for (int round = 0; round < 3; ++round) {
        devices[0]->run_sync();
        devices[1]->run_sync();
    }
    std::vector<double> a_ms, b_ms;
    std::size_t written = 0;
    const auto timed = [&](SyncService& device, std::vector<double>& times) {
        const std::size_t before = state_files();
        const auto start = Clock::now();
        device.run_sync();
        times.push_back(ms_since(start));
        written += state_files() - before;
    };
    int edit = 0;
    for (auto _ : state) {
        open_database(dir / "a" / "qalo-desktop.db")
            .execute("UPDATE tasks SET title=?1 WHERE id=(SELECT min(id) FROM tasks)", fmt::format("edit {}", ++edit));
        devices[0]->run_sync();
        timed(*devices[0], a_ms);
        devices[1]->run_sync();
        timed(*devices[1], b_ms);
        devices[0]->run_sync();
        state.SetIterationTime((a_ms.back() + b_ms.back()) / 2000.0);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["a_run_ms"] = median(a_ms);
    state.counters["b_run_ms"] = median(b_ms);
    state.counters["files_written"] = static_cast<double>(written);
    state.counters["rows"] = rows;
}
BENCHMARK(BM_SyncRunNothingChangedAfterAChange)->Unit(benchmark::kMillisecond)->Iterations(7)->UseManualTime();

// The workbench mix at the cap. QALO_BENCH_ROWS rows (default 60,000) connect; their state
// gives the bytes a record takes (`bytes_per_record`) and so how many records 128 MiB holds
// (`records_per_cap`), and the refusal's own bound on it (`bound_per_record`,
// `records_per_cap_by_bound`). Then QALO_BENCH_MORE activity events (default 60,000) take the
// workbench past it: `refused_ms` is the run that refuses, `again_ms` the next one, and
// `db_growth_pct` what the database (with its log) grew by across both.
void BM_SyncRefusedAtTheCap(benchmark::State& state) {
    const int rows = env_count("QALO_BENCH_ROWS", 60'000);
    const int more = env_count("QALO_BENCH_MORE", 60'000);
    const fs::path dir = fresh_dir();
    const fs::path folder = dir / "cloud";
    fs::create_directories(folder);
    fs::create_directories(dir / "a");
    SystemClock clock;
    const fs::path db_path = dir / "a" / "qalo-desktop.db";
    {
        Connection db = open_database(db_path);
        fill_sync_rows(db, rows, SyncMix::workbench);
    }
    SyncService device(dir / "a", clock);
    device.connect_folder(folder, ConnectMode::initialize_from_local);
    std::uint64_t state_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "qalo-workspace.json") state_bytes += entry.file_size();
    }
    {
        Connection db = open_database(db_path);
        const auto bound = static_cast<double>(estimate_state_bytes(db, system_sync_environment(), read_sync_config(dir / "a").device_id));
        state.counters["bound_per_record"] = bound / rows;
        state.counters["records_per_cap_by_bound"] = 134'217'728.0 * rows / bound;
        WriteTransaction t = begin_immediate(db);
        for (int i = 1; i <= more; ++i) {
            db.execute("INSERT INTO activity_events(id,timestamp,event_type,entity_type,entity_id,display_text) "
                       "VALUES(?1,?2,'task.created','task',?3,?4)",
                       10'000'000 + i, 1'700'000'000 + i, i, fmt::format("新建任务 {}", i));
        }
        commit_transaction(t);
    }
    const auto db_bytes = [&] {
        std::error_code ec;
        const auto wal = fs::file_size(fs::path(db_path.string() + "-wal"), ec);
        return static_cast<double>(fs::file_size(db_path) + (ec ? 0 : wal));
    };
    const double before = db_bytes();
    for (auto _ : state) {
        const auto start = Clock::now();
        try {
            device.run_sync();
        } catch (const std::exception&) {
        }
        state.counters["refused_ms"] = ms_since(start);
        const auto again = Clock::now();
        try {
            device.run_sync();
        } catch (const std::exception&) {
        }
        state.counters["again_ms"] = ms_since(again);
    }
    state.counters["db_growth_pct"] = (db_bytes() - before) * 100.0 / before;
    const double per_record = static_cast<double>(state_bytes) / rows;
    state.counters["bytes_per_record"] = per_record;
    state.counters["records_per_cap"] = 134'217'728.0 / per_record;
    state.counters["last_error_is_cap"] =
        read_sync_state(dir / "a").last_error.find("128 MiB") != std::string::npos ? 1 : 0;
    fs::remove_all(dir);
}
BENCHMARK(BM_SyncRefusedAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qalo::bench
