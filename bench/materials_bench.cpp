// Material store: importing 200 files of 5 MB (hash, copy, fsync, two short
// transactions each) against `cp` of the same files to the same disk, and the peak
// resident size of the process; the preview of a material and a full-text query over
// 100,000 stored segments, with their 95th percentiles.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "materials/blob_store.hpp"
#include "materials/segments.hpp"
#include "util/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using qalo::bench::Clock;
using qalo::bench::ms_since;

// Measures the material store in two benchmarks, each in a fresh directory that it removes at the
// end. The import benchmark writes its source files once, then times `cp` plus sync and the import
// of the same files with its own clock readings, and reports both as counters. The search
// benchmark fills a database with 100 materials of 1,000 segments, then takes one preview sample
// and one full-text sample per iteration and reduces each list to its 95th percentile.
double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so the result is in MiB. It is the highest value since the
    // process started, without children such as cp, and it does not fall again between benchmarks.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double p95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // Sorting a copy leaves the caller's samples in their order. The index rounds down: 60 samples
    // give 57, the third largest. At least one sample is needed.
    return samples[samples.size() * 95 / 100];
}

std::vector<std::string> write_sources(const fs::path& folder, int count, std::size_t size) {
    fs::create_directories(folder);
    // The fixed seed repeats the same bytes in every run; the generator runs on from file to file,
    // so the contents differ.
    std::mt19937_64 random(7);
    std::string chunk(1 << 20, '\0');
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / fmt::format("file{}.pdf", i);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t written = 0; written < size; written += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>(random());
            // The last chunk is cut to fit: 5,000,000 bytes are four chunks of 1,048,576 and one
            // of 805,696.
            out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
        }
        paths.push_back(path.string());
    }
    return paths;
}

void BM_ImportAgainstCp(benchmark::State& state) {
    const int files = 200;
    const std::size_t size = 5'000'000;
    const fs::path root = qalo::bench::fresh_dir();
    const auto sources = write_sources(root / "src", files, size);
    for (auto _ : state) {
        const fs::path run = root / fmt::format("run{}", state.iterations());
        fs::create_directories(run / "cp");
        std::vector<std::string> argv{"cp"};
        argv.insert(argv.end(), sources.begin(), sources.end());
        argv.push_back((run / "cp").string());
        const auto cp_start = Clock::now();
        qalo::run_captured("/bin/cp", argv, {});
        // cp does not flush; sync the copies so both sides reach the disk.
        qalo::run_captured("/bin/sync", {"sync", "-f", (run / "cp").string()}, {});
        const double cp_ms = ms_since(cp_start);

        qalo::Connection db = qalo::open_database(run / "qalo.db");
        // The import below names expert 1, the id this first row of a new table gets.
        db.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('a', 'b', 1, 1)");
        const qalo::MaterialStore store{run / "attachments", {}};
        const auto start = Clock::now();
        const qalo::Json summary = qalo::run_import_kol_materials(store, run / "qalo.db", 1, sources);
        const double import_ms = ms_since(start);
        if (summary["saved"].size() != static_cast<std::size_t>(files)) state.SkipWithError("import failed");
        state.counters["import_ms"] = import_ms;
        state.counters["cp_ms"] = cp_ms;
        // Above 1 the import was faster: cp at 2,000 ms against an import at 4,000 ms gives 0.5.
        state.counters["speed_vs_cp"] = cp_ms / import_ms;
        state.counters["peak_rss_mb"] = peak_rss_mb();
        fs::remove_all(run);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * files * static_cast<std::int64_t>(size));
    fs::remove_all(root);
}
// The loop also covers opening the database and removing the files, so the counters, not the
// reported time, compare the two sides. Wall time is used because waiting for the disk and for
// child processes costs this process no CPU time.
BENCHMARK(BM_ImportAgainstCp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewAndSearch(benchmark::State& state) {
    const fs::path root = qalo::bench::fresh_dir();
    qalo::Connection db = qalo::open_database(root / "qalo.db");
    db.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('a', 'b', 1, 1)");
    static const char* const words[] = {"biomarker", "trial", "dose", "cohort", "endpoint", "safety", "efficacy", "recruit"};
    {
        // One transaction spares a commit per row, and the block ends it before anything is
        // measured.
        qalo::WriteTransaction transaction = qalo::begin_immediate(db);
        for (int m = 0; m < 100; ++m) {
            const std::string hash = fmt::format("{:064}", m);
            db.execute("INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES "
                       "(?1, ?2, 1, 'application/pdf', 1)",
                       hash, hash + ".pdf");
            db.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, created_at) VALUES (1, ?1, 'f.pdf', 1)",
                       hash);
            // Read before the segments go in, since each insert moves the last row id.
            const std::int64_t material = db.last_insert_rowid();
            for (int s = 0; s < 1000; ++s) {
                std::string text;
                // The words follow each other cyclically from an offset, so every segment holds
                // all eight and `biomarker AND cohort` matches all 100,000.
                for (int w = 0; text.size() < 1500; ++w) text += std::string(words[(m * 31 + s * 7 + w) % 8]) + " ";
                // True for segments 0 and 997, so 200 segments in all hold the rare word.
                if (s % 997 == 0) text += "rarefinding";
                db.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES "
                           "(?1, ?2, 'l', ?3, 'extracted_text')",
                           material, s, text);
            }
        }
        transaction.commit();
    }
    std::vector<double> preview, search;
    for (auto _ : state) {
        auto start = Clock::now();
        const qalo::Json shown = qalo::get_material_preview(db, 1 + (state.iterations() % 100), std::nullopt, std::nullopt);
        preview.push_back(ms_since(start));
        start = Clock::now();
        const auto hits = qalo::query_json_rows(
            db, "SELECT rowid FROM material_search WHERE material_search MATCH ?1 ORDER BY rank LIMIT 50",
            {std::string(state.iterations() % 2 == 0 ? "rarefinding" : "biomarker AND cohort")});
        search.push_back(ms_since(start));
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(hits);
    }
    state.counters["preview_p95_ms"] = p95(preview);
    state.counters["fts_p95_ms"] = p95(search);
    fs::remove_all(root);
}
BENCHMARK(BM_PreviewAndSearch)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
