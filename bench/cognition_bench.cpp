// Digests, the global search and keyword excerpts over large stores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "cognition/digest.hpp"
#include "util/relevance.hpp"
#include "db/connection.hpp"
#include "search/global_search.hpp"
#include "storage/paths.hpp"
#include "util/utf8.hpp"

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

// Picks the sample at index size * pct / 100 of a sorted copy: with 40 samples, p50 reads index 20
// and p95 index 38. The clamp matters at pct 100, where index 40 would lie past the end. There
// must be at least one sample.
double percentile(std::vector<double> samples, std::size_t pct) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * pct / 100)];
}

// 1,000,000 activity rows, 50,000 tasks and 10,000 works; the whole search is one
// hold of the shared connection's lock, so its time is the lock hold.
void BM_GlobalSearch(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
    {
        // One transaction for the 1,060,000 inserts avoids a commit per row. The block ends its
        // scope before the timing starts.
        qalo::WriteTransaction t = qalo::begin_immediate(c);
        for (int i = 0; i < 10000; ++i) {
            c.execute("INSERT INTO works (title, status, summary, created_at, updated_at) VALUES (?1, 'active', ?2, 1, ?3)",
                      "项目 " + std::to_string(i), "summary of work " + std::to_string(i), i);
        }
        for (int i = 0; i < 50000; ++i) {
            // i % 10000 spreads the tasks evenly, five to a work; task 12,345 goes to work 2346.
            c.execute("INSERT INTO tasks (work_id, title, notes, due_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, 1)",
                      1 + i % 10000, "任务 report " + std::to_string(i), "notes " + std::to_string(i), i % 7 ? i : 0);
        }
        for (int i = 0; i < 1000000; ++i) {
            c.execute("INSERT INTO activity_events (timestamp, event_type, work_id, path, display_text) VALUES (?1, "
                      "'file.modified', ?2, ?3, ?4)",
                      i, 1 + i % 10000, "/data/folder/doc" + std::to_string(i) + ".txt", "修改了文件 " + std::to_string(i));
        }
        qalo::commit_transaction(t);
    }
    // Four different cases: text found in task titles, text found in activity paths, text found in
    // no row, and a query holding %, which is a wildcard in SQL LIKE.
    const char* queries[] = {"report 4999", "doc77777", "不存在的词", "50%"};
    std::vector<double> samples;
    std::size_t q = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The queries take turns, so 40 iterations run each of them ten times.
        benchmark::DoNotOptimize(qalo::global_search(c, queries[q++ % 4]));
        samples.push_back(ms_since(start));
    }
    state.counters["p50_ms"] = percentile(samples, 50);
    state.counters["p95_ms"] = percentile(samples, 95);
    std::filesystem::remove_all(dir);
}
// A fixed count keeps the library from calling the function repeatedly to find one, which would
// seed the million rows again each time.
BENCHMARK(BM_GlobalSearch)->Unit(benchmark::kMillisecond)->Iterations(40);

// 2,000,000 characters of mixed text, a query of 100 keywords, a 6,000-character budget.
void BM_SelectRelevantExcerpt(benchmark::State& state) {
    std::string text;
    // The limit is in bytes, while the cut below is in characters. A piece with a five-digit
    // number has 33 bytes but 23 characters, so 4,000,000 bytes still leave well over the
    // 2,000,000 characters needed.
    for (int i = 0; text.size() < 4000000; ++i) text += "Weekly 项目进度 note " + std::to_string(i) + "，";
    text = std::string(qalo::take_chars(text, 2000000));
    std::string query = "项目进度 weekly note 1999 ";
    // Multiplying by 7919 gives 94 distinct words (word0, word7919, word15838), none of which
    // occurs in the text. Together with the four words above, which do occur, they mix hits with
    // misses.
    for (int i = 0; i < 94; ++i) query += "word" + std::to_string(i * 7919) + " ";
    // Reports how many keywords the tokenizer really makes of the query, counted outside the timed
    // loop.
    state.counters["keywords"] = static_cast<double>(qalo::tokenize_query(query).size());
    for (auto _ : state) benchmark::DoNotOptimize(qalo::select_relevant_excerpt(text, query, 6000));
}
BENCHMARK(BM_SelectRelevantExcerpt)->Unit(benchmark::kMillisecond);

// Adds up the regular files at any depth. The iterator throws if root does not exist, so call it
// after something has been written there.
std::uint64_t bytes_below(const std::filesystem::path& root) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// 5 workspaces of 50,000 indexed documents and 200 works, each linked to one of them.
// Each scope is its own transaction: the longest is the global one.
void BM_RefreshAllCognition(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
    // Both variables are set before database_path() is called, so paths derived from them land
    // inside dir and are removed with it.
    std::filesystem::create_directories(dir / "roaming");
    qalo::Connection c = qalo::open_database(qalo::database_path());
    {
        qalo::WriteTransaction t = qalo::begin_immediate(c);
        for (int w = 1; w <= 5; ++w) {
            const auto root = dir / ("folder" + std::to_string(w));
            std::filesystem::create_directories(root);
            c.execute("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES (?1, ?2, 1, 1, 1)",
                      "目录" + std::to_string(w), root.string());
            for (int d = 0; d < 50000; ++d) {
                // The remainder spreads the documents over 50 subfolders, 1,000 in each; d = 123
                // gives sub23/文档123.docx. Only index rows are made, not the files themselves.
                const std::string rel = "sub" + std::to_string(d % 50) + "/文档" + std::to_string(d) + ".docx";
                c.execute("INSERT INTO document_index (workspace_id, path, relative_path, size, modified_at, content_hash, "
                          "extract_status, summary, summary_hash) VALUES (?1, ?2, ?3, 100, ?4, 'h', 'ready', ?5, 'h')",
                          w, (root / rel).string(), rel, d, "摘要 " + std::to_string(d));
            }
        }
        for (int i = 0; i < 200; ++i) {
            c.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, ?2)",
                      "项目 " + std::to_string(i), i);
            // Links work i + 1 to one of the five workspaces in turn, 40 works each: i = 7 links
            // work 8 to workspace 3. This relies on both tables numbering their rows from 1.
            c.execute("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (?1, ?2, 1, 1)",
                      i + 1, 1 + i % 5);
        }
        qalo::commit_transaction(t);
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        qalo::refresh_all_cognition(c);
        state.counters["total_ms"] = ms_since(start);
        // The global scope is persisted a second time on its own, to time it apart from the rest.
        // total_ms leaves this call out, but the benchmark's own time includes it.
        const auto global = Clock::now();
        qalo::persist_project_cognition(c, "global", std::nullopt);
        state.counters["global_hold_ms"] = ms_since(global);
    }
    // Has to be read before the directory is removed.
    state.counters["bytes_written"] = static_cast<double>(bytes_below(qalo::cache_root()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RefreshAllCognition)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
