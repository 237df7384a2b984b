#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "backup/archive.hpp"
#include "bench_support.hpp"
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

}  // namespace
}  // namespace qalo::bench
