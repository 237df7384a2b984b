#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "backup/restore.hpp"
#include "backup/storage_cleanup.hpp"
#include "backup/storage_usage.hpp"
#include "backup/writer.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "storage/paths.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/memory.hpp"
#include "util/subprocess.hpp"
#include "util/zip_writer.hpp"

namespace qalo::bench {
namespace {

// A manifest at the entry limit: parsed strictly and validated.
void BM_ManifestOf100kEntries(benchmark::State& state) {
    backup::Manifest manifest;
    manifest.schema = 30;
    manifest.owner = "bench";
    manifest.files.push_back({"qalo-desktop.db", 1, std::string(64, 'a')});
    char hash[65];
    for (int i = 1; i < 100000; ++i) {
        std::snprintf(hash, sizeof hash, "%064x", i);
        manifest.files.push_back({std::string("attachments/blobs/") + hash + ".pdf", 1000, std::string(64, 'b')});
    }
    const std::string text = backup::manifest_json(manifest);
    for (auto _ : state) {
        const backup::Manifest read = backup::parse_manifest(text);
        backup::validate_backup_manifest(read);
        benchmark::DoNotOptimize(read.files.size());
    }
    state.counters["manifest_mb"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ManifestOf100kEntries)->Unit(benchmark::kMillisecond);

// Deflate level 6 throughput on text-like data that compresses about 3:1; compare with
// `zip -6 -r` on the same files by hand.
void BM_ZipWriterDeflate(benchmark::State& state) {
    const std::filesystem::path dir = fresh_dir();
    std::mt19937 random(5);
    std::string words;
    for (int i = 0; i < 4000; ++i) words += "word" + std::to_string(random() % 5000) + ' ';
    {
        std::ofstream out(dir / "source.bin", std::ios::binary);
        for (std::size_t written = 0; written < (64u << 20); written += words.size()) out << words;
    }
    const auto bytes = std::filesystem::file_size(dir / "source.bin");
    for (auto _ : state) {
        ZipWriter zip(dir / "out.zip", {});
        zip.add_file("attachments/blobs/a.bin", dir / "source.bin");
        zip.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZipWriterDeflate)->Unit(benchmark::kMillisecond)->Iterations(3);

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak resident size is set back to what the process holds now (freed heap given back
// first), so a later reading shows the peak of what ran in between, not the set-up's.
void reset_peak_rss() {
    release_free_memory();
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in MB.
double status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
    }
    return 0;
}

double peak_rss_since_reset_mb() { return status_mb("VmHWM:"); }

// The longest a writer of the live database waits while the probe runs: a connection of its
// own begins and commits an empty immediate transaction every 20 ms.
class WriteStallProbe {
public:
    explicit WriteStallProbe(const std::filesystem::path& database)
        : thread_([this, database](std::stop_token stop) {
              Connection db = open_database(database);
              db.set_busy_timeout_ms(600000);
              while (!stop.stop_requested()) {
                  const auto start = Clock::now();
                  db.execute_batch("BEGIN IMMEDIATE; COMMIT;");
                  const double waited = ms_since(start);
                  if (waited > longest_ms_.load()) longest_ms_.store(waited);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    double stop() {
        thread_.request_stop();
        thread_.join();
        return longest_ms_.load();
    }

private:
    std::atomic<double> longest_ms_{0};
    std::jthread thread_;
};

// A data directory with a database of `db_mb` MB and `blobs` material files of 5 MB
// (text-like, about 3:1 under Deflate).
std::filesystem::path fill_data_dir(const std::filesystem::path& root, int db_mb, int blobs) {
    const auto data = root / "data";
    std::filesystem::create_directories(data / "attachments" / "blobs");
    std::mt19937 random(7);
    std::string words;
    for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(random() % 5000) + ' ';
    {
        Connection db = open_database(data / "qalo-desktop.db");
        db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('甲','院',1,1)");
        WriteTransaction t = begin_immediate(db);
        const std::string summary = words.substr(0, 10000);
        for (int i = 0; i < db_mb * 100; ++i) {
            db.execute("INSERT INTO works(title,summary,created_at,updated_at) VALUES(?1,?2,1,1)", fmt::format("w{}", i),
                       summary);
        }
        for (int i = 0; i < blobs; ++i) {
            std::string bytes;
            bytes.reserve(5u << 20);
            bytes += fmt::format("blob {} ", i);
            while (bytes.size() < (5u << 20)) bytes += words;
            bytes.resize(5u << 20);
            const std::string hash = sha256_hex(bytes);
            const std::string name = hash + ".pdf";
            std::ofstream(data / "attachments" / "blobs" / name, std::ios::binary) << bytes;
            db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,?3,'x',1)",
                       hash, name, static_cast<std::int64_t>(bytes.size()));
            db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(1,?1,?2,1)", hash, name);
        }
        commit_transaction(t);
        db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return data;
}

// A whole backup against `zip -6 -r` of the same files, side by side, then a restore of
// that archive timed per phase (preview: copy, extract and verify; confirmation; apply at
// start-up). Arguments: database MB, number of 5 MB blobs.
void BM_BackupAgainstZipAndRestore(benchmark::State& state) {
    const int db_mb = static_cast<int>(state.range(0));
    const int blobs = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const auto root = fresh_dir();
        const auto data = fill_data_dir(root, db_mb, blobs);
        const auto dest = root / "dest";
        std::filesystem::create_directories(dest);
        std::uintmax_t input = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
            if (entry.is_regular_file()) input += entry.file_size();
        }

        WriteStallProbe probe(data / "qalo-desktop.db");
        reset_peak_rss();
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        auto start = Clock::now();
        std::string phase;
        auto phase_start = start;
        const auto close_phase = [&] {
            if (!phase.empty()) state.counters["phase_" + phase + "_ms"] = ms_since(phase_start);
        };
        const auto archive = backup::create_backup_archive(data, dest, "bench", [&](std::string_view next) {
            close_phase();
            phase = std::string(next);
            phase_start = Clock::now();
        }).path;
        close_phase();
        const double backup_ms = ms_since(start);
        state.counters["backup_cpu_s"] = cpu_seconds(RUSAGE_SELF) - cpu_before;
        state.counters["backup_peak_rss_mb"] = peak_rss_since_reset_mb();
        state.counters["backup_longest_write_wait_ms"] = probe.stop();

        RunLimits limits;
        limits.deadline = std::chrono::minutes(30);
        limits.search_path = true;
        const double zip_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        start = Clock::now();
        const RunResult zip =
            run_captured("zip", {"zip", "-q", "-6", "-r", (root / "same.zip").string(), data.string()}, limits);
        const double zip_ms = ms_since(start);
        state.counters["zip_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - zip_cpu_before;
        state.counters["zip_ok"] = zip.end == RunResult::End::exited && zip.code == 0 ? 1 : 0;
        state.counters["input_mb"] = static_cast<double>(input) / (1 << 20);
        state.counters["backup_ms"] = backup_ms;
        state.counters["zip_ms"] = zip_ms;
        state.counters["backup_vs_zip"] = zip_ms / backup_ms;
        state.counters["archive_mb"] = static_cast<double>(std::filesystem::file_size(archive)) / (1 << 20);
        state.counters["zip_mb"] = static_cast<double>(std::filesystem::file_size(root / "same.zip")) / (1 << 20);
        std::filesystem::remove(root / "same.zip");

        start = Clock::now();
        const std::string token = backup::prepare_restore_preview(data, archive);
        state.counters["restore_preview_ms"] = ms_since(start);
        start = Clock::now();
        backup::confirm_restore(data, token, "恢复备份");
        state.counters["restore_confirm_ms"] = ms_since(start);
        start = Clock::now();
        const auto outcome = backup::apply_pending_restore(data);
        state.counters["restore_apply_ms"] = ms_since(start);
        state.counters["restored"] = outcome.applied ? 1 : 0;
        state.counters["peak_rss_mb"] = peak_rss_mb();

        // The floor of a restore: unpacking the same archive once.
        start = Clock::now();
        const RunResult unzip = run_captured(
            "unzip", {"unzip", "-q", "-d", (root / "unzipped").string(), archive.string()}, limits);
        const double unzip_ms = ms_since(start);
        state.counters["unzip_ok"] = unzip.end == RunResult::End::exited && unzip.code == 0 ? 1 : 0;
        state.counters["unzip_ms"] = unzip_ms;
        const double restore_ms = state.counters["restore_preview_ms"] + state.counters["restore_confirm_ms"] +
                                  state.counters["restore_apply_ms"];
        state.counters["restore_ms"] = restore_ms;
        state.counters["restore_per_unzip"] = restore_ms / unzip_ms;
        state.counters["apply_per_unzip"] = state.counters["restore_apply_ms"] / unzip_ms;
        state.counters["backup_per_zip"] = backup_ms / zip_ms;
        std::filesystem::remove_all(root);
    }
}
BENCHMARK(BM_BackupAgainstZipAndRestore)
    ->Args({50, 200})
    ->Args({120, 60})
    ->Args({500, 20})
    ->Args({500, 2000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

double resident_mb() { return status_mb("VmRSS:"); }

// What three backups leave resident: after the first, right after the third and two
// seconds later, as growth over the resident size before the first. Arguments as above.
void BM_ResidentAfterThreeBackups(benchmark::State& state) {
    for (auto _ : state) {
        const auto root = fresh_dir();
        const auto data = fill_data_dir(root, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        std::filesystem::create_directories(root / "dest");
        release_free_memory();
        const double before = resident_mb();
        // On threads of their own, as the pool runs them.
        for (int i = 0; i < 3; ++i) {
            std::thread([&] { backup::create_backup_archive(data, root / "dest", "bench"); }).join();
            // The first run's growth is what any first use costs (code, tables, caches).
            if (i == 0) state.counters["rss_growth_first_mb"] = resident_mb() - before;
        }
        state.counters["rss_growth_mb"] = resident_mb() - before;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["rss_growth_2s_mb"] = resident_mb() - before;
        state.counters["rss_before_mb"] = before;
        std::filesystem::remove_all(root);
    }
}
BENCHMARK(BM_ResidentAfterThreeBackups)->Args({50, 20})->Unit(benchmark::kMillisecond)->Iterations(1);

// A data directory and local root of their own under a fresh directory, as the program
// finds them through the environment.
struct StorageHome {
    static constexpr const char* kVariables[] = {"APPDATA", "LOCALAPPDATA", "TEMP", "TMP"};
    std::filesystem::path root = fresh_dir();
    std::vector<std::optional<std::string>> saved;
    StorageHome() {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            const auto dir = root / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
        std::filesystem::create_directories(data_dir_from(app_data_base()));
        std::filesystem::create_directories(cache_root());
    }
    // The temporary folder goes with the root: the next benchmark needs the one before.
    ~StorageHome() {
        std::filesystem::remove_all(root);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (saved[i]) {
                ::setenv(kVariables[i], saved[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
    }

    // `count` cache files of 100 bytes in `category`, each with its row.
    void cache_files(Connection& db, int count, const std::string& category) {
        const std::string bytes(100, 'x');
        std::filesystem::create_directories(cache_root() / category);
        WriteTransaction t = begin_immediate(db);
        for (int i = 0; i < count; ++i) {
            const std::string relative = fmt::format("{}/{:06}.txt", category, i);
            std::ofstream(cache_root() / relative, std::ios::binary) << bytes;
            db.execute("INSERT INTO cache_entries(category,relative_path,size_bytes,rebuildable,created_at,"
                       "last_accessed_at) VALUES(?1,?2,100,1,?3,?3)",
                       category, relative, i + 1);
        }
        commit_transaction(t);
    }
};

// The Storage section's usage over 50,000 cache rows with their files.
void BM_StorageUsageOf50kRows(benchmark::State& state) {
    StorageHome home;
    Connection db = open_database(database_path());
    home.cache_files(db, 50000, "extracted");
    for (auto _ : state) benchmark::DoNotOptimize(backup::read_storage_usage(db).cache_bytes);
}
BENCHMARK(BM_StorageUsageOf50kRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// The machine's load over the last minute, shown beside the figures it affects.
double load_1m() {
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// A cleanup plan over 10,000 cache files and its execution, timed apart. Argument: the
// documents of a registered folder, the first 10,000 of which have these files as their
// cached text.
void BM_CleanupOf10kFiles(benchmark::State& state) {
    const int documents = static_cast<int>(state.range(0));
    StorageHome home;
    Connection db = open_database(database_path());
    std::filesystem::create_directories(home.root / "folder");
    db.execute("INSERT INTO workspaces(name,root_path,created_at,updated_at) VALUES('w',?1,1,1)",
               (home.root / "folder").string());
    const std::int64_t workspace = db.last_insert_rowid();
    SystemClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        home.cache_files(db, 10000, "extracted");
        {
            WriteTransaction t = begin_immediate(db);
            db.execute("DELETE FROM document_index");
            for (int i = 0; i < documents; ++i) {
                db.execute("INSERT INTO document_index(workspace_id,path,relative_path,size,modified_at,extract_status,"
                           "cache_rel_path) VALUES(?1,?2,?2,1,1,'ready',?3)",
                           workspace, fmt::format("d{:06}.pdf", i), fmt::format("extracted/{:06}.txt", i));
            }
            commit_transaction(t);
        }
        state.ResumeTiming();
        auto start = Clock::now();
        const backup::CleanupPlan plan = backup::build_cleanup_plan(db, {}, clock);
        state.counters["plan_ms"] = ms_since(start);
        WriteStallProbe probe(database_path());
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        start = Clock::now();
        const backup::CleanupResult result = backup::execute_cleanup_plan(db, plan.plan_id, clock);
        state.counters["execute_ms"] = ms_since(start);
        state.counters["execute_cpu_s"] = cpu_seconds(RUSAGE_SELF) - cpu_before;
        state.counters["longest_write_wait_ms"] = probe.stop();
        state.counters["deleted"] = static_cast<double>(result.deleted);
        state.counters["load_1m"] = load_1m();
    }
}
BENCHMARK(BM_CleanupOf10kFiles)->ArgName("documents")->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);

// History compaction of 1,000,000 activity events older than the cut-off, with the bytes the
// write-ahead log grew to and the longest wait of another writer.
void BM_CompactionOf1MEvents(benchmark::State& state) {
    StorageHome home;
    Connection db = open_database(database_path());
    SystemClock clock;
    const std::int64_t old = clock.now() - 200 * 86400;  // all past the 90-day cut-off
    for (auto _ : state) {
        state.PauseTiming();
        {
            WriteTransaction t = begin_immediate(db);
            for (int i = 0; i < 1'000'000; ++i) {
                db.execute("INSERT INTO activity_events(timestamp,event_type,display_text) VALUES(?1,?2,'打开了文件')",
                           old + i % (60 * 86400), i % 3 == 0 ? "file_opened" : "task_done");
            }
            commit_transaction(t);
        }
        db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        const std::filesystem::path wal = database_path().string() + "-wal";
        state.ResumeTiming();
        WriteStallProbe probe(database_path());
        std::uintmax_t wal_peak = 0;
        std::atomic<bool> done{false};
        std::jthread watch([&] {
            while (!done.load()) {
                std::error_code ec;
                const std::uintmax_t size = std::filesystem::file_size(wal, ec);
                if (!ec) wal_peak = std::max(wal_peak, size);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const auto start = Clock::now();
        backup::compact_storage_history(db, clock);
        state.counters["compact_ms"] = ms_since(start);
        state.counters["compact_cpu_s"] = cpu_seconds(RUSAGE_SELF) - cpu_before;
        state.counters["load_1m"] = load_1m();
        done.store(true);
        watch.join();
        state.counters["longest_write_wait_ms"] = probe.stop();
        state.counters["wal_peak_mb"] = static_cast<double>(wal_peak) / (1 << 20);
        state.counters["events_left"] = static_cast<double>(db.query_int("SELECT COUNT(*) FROM activity_events").value_or(-1));
    }
}
BENCHMARK(BM_CompactionOf1MEvents)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qalo::bench
