#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/restore.hpp"
#include "backup/writer.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "util/hash.hpp"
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

        auto start = Clock::now();
        const auto archive = backup::create_backup_archive(data, dest, "bench");
        const double backup_ms = ms_since(start);
        const double backup_rss = peak_rss_mb();

        RunLimits limits;
        limits.deadline = std::chrono::minutes(30);
        limits.search_path = true;
        start = Clock::now();
        const RunResult zip =
            run_captured("zip", {"zip", "-q", "-6", "-r", (root / "same.zip").string(), data.string()}, limits);
        const double zip_ms = ms_since(start);
        state.counters["zip_ok"] = zip.end == RunResult::End::exited && zip.code == 0 ? 1 : 0;
        state.counters["input_mb"] = static_cast<double>(input) / (1 << 20);
        state.counters["backup_ms"] = backup_ms;
        state.counters["zip_ms"] = zip_ms;
        state.counters["backup_vs_zip"] = zip_ms / backup_ms;
        state.counters["backup_peak_rss_mb"] = backup_rss;
        state.counters["archive_mb"] = static_cast<double>(std::filesystem::file_size(archive)) / (1 << 20);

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
        std::filesystem::remove_all(root);
    }
}
BENCHMARK(BM_BackupAgainstZipAndRestore)->Args({50, 200})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qalo::bench
