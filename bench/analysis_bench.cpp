// The global evidence snapshot over a large workbench: 300 works, 5,000 tasks, 2,000
// expert notes, 50,000 indexed documents in 50 folders and 500 expert insights, every
// work admitted. Reports the build's peak resident memory, the longest single
// statement (the longest time the build held the database's read lock; the shared
// connection is never taken) and whether two builds hash alike.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "analysis/analysis_input.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "storage/paths.hpp"

namespace {

// Each work's row id runs from 1 to this count, and the loops below pick works by that number.
// There may not be more folders than works, since folder i is linked to work i.
constexpr int works = 300;
constexpr int tasks = 5'000;
constexpr int notes = 2'000;
constexpr int folders = 50;
constexpr int documents = 50'000;
constexpr int insights = 500;
// A fixed time, so due dates, modification times and the analysis window are the same in each run.
constexpr std::int64_t now = 1'765'000'000;

// SQLite calls this when a statement finishes, with the registered pointer first and the elapsed
// nanoseconds last. It keeps a running maximum, so a caller who wants one build's figure has to
// zero the target beforehand.
int profile_statement(unsigned, void* longest, void*, void* nanoseconds) {
    auto& out = *static_cast<std::int64_t*>(longest);
    out = std::max(out, *static_cast<std::int64_t*>(nanoseconds));
    return 0;
}

// `dir` is declared before `db` because `db` is opened from it. The trace holds the address of
// `longest_ns`, so the object must stay where it was built.
struct Workbench {
    std::filesystem::path dir;
    qalo::Connection db;
    std::int64_t longest_ns = 0;

    Workbench() : dir(qalo::bench::fresh_dir()), db(open(dir)) {
        std::mt19937_64 random(5);
        // Yields 0 to n-1, hence the `1 +` wherever a row id is drawn. The seed is fixed, so the
        // draws repeat from run to run.
        const auto pick = [&](int n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
        // One transaction around the whole fill; otherwise each of the nearly 60,000 inserts would
        // commit by itself.
        db.execute_batch("BEGIN");
        for (int i = 1; i <= works; ++i) {
            db.execute("INSERT INTO works (title, status, summary, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4)",
                       "项目 " + std::to_string(i), i % 10 == 0 ? "archived" : "active", "样本整理与随访", i);
        }
        for (int i = 1; i <= folders; ++i) {
            db.execute("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES (?1, ?2, 1, 1, 1)",
                       "目录 " + std::to_string(i), (dir / ("folder" + std::to_string(i))).string());
            db.execute("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES "
                       "(?1, ?2, 1, 1)",
                       i, i);
        }
        // About one task in ten keeps an empty work and belongs to none. Roughly a quarter are
        // done, and due times fall within the ten days (864,000 s) after `now`.
        for (int i = 1; i <= tasks; ++i) {
            std::optional<std::int64_t> work;
            if (pick(10) != 0) work = 1 + pick(works);
            db.execute("INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, 'normal', ?4, '补充材料', 1, 1)",
                       work, "整理第 " + std::to_string(i) + " 批样本", pick(4) == 0 ? "done" : "next", now + pick(864'000));
        }
        // The first row of an empty table gets id 1, which the projects, notes, drafts and
        // insights below write as a literal.
        db.execute("INSERT INTO kol_experts (name, institution, archived, revision, created_at, updated_at) VALUES "
                   "('专家', '医院', 0, 1, 1, 1)");
        // Works 1, 8, 15 and so on up to 295: 43 project links.
        for (int w = 1; w <= works; w += 7) db.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (1, ?1)", w);
        for (int i = 1; i <= notes; ++i) {
            db.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES "
                       "(1, ?1, ?2, 1, ?3)",
                       1 + pick(works), "访谈记录 " + std::string(200, 'n'), i);
        }
        db.execute("INSERT INTO kol_drafts (expert_id, purpose, status, payload_json, evidence_json, created_at) "
                   "VALUES (1, 'organize', 'confirmed', '{}', '{}', 1)");
        for (int i = 1; i <= insights; ++i) {
            db.execute("INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, "
                       "implication, uncertainty, next_question, citations_json, status, created_at, updated_at) "
                       "VALUES (1, 1, ?1, '[]', ?2, '', '', '', '[]', ?3, 1, ?4)",
                       "洞察 " + std::to_string(i), std::string(600, 'o'), i % 3 == 0 ? "reviewed" : "hypothesis", i);
        }
        // Index rows without files on disk. Document 50 goes to folder 1 and document 49 to folder
        // 50, so each folder gets 1,000. The pending ones (every 20th) land in folders 1, 11, 21,
        // 31 and 41, where they make up half of the rows.
        for (int i = 1; i <= documents; ++i) {
            const int folder = 1 + i % folders;
            const std::string path = "资料/" + std::to_string(i) + ".md";
            db.execute("INSERT INTO document_index (workspace_id, path, relative_path, extension, size, modified_at, "
                       "content_hash, extract_status, char_count, summary, summary_hash, last_extracted_at) VALUES "
                       "(?1, ?2, ?2, 'md', 100, ?3, 'h', ?4, 5000, '样本摘要', 'h', 1)",
                       folder, path, now - pick(200'000), i % 20 == 0 ? "pending" : "ready");
        }
        // The statistics are gathered after the commit, when the query planner can see the tables
        // at their full size.
        db.execute_batch("COMMIT; ANALYZE");
        // Registered last, so the inserts and ANALYZE never count as the longest statement.
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, &profile_statement, &longest_ns);
    }

    static qalo::Connection open(const std::filesystem::path& dir) {
        // The digests the build refreshes go under the bench's own folder, and the
        // database where a run's own connections find it.
        ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        // SQLite creates a missing database file but not a missing folder. The path is asked for
        // after the variables are set, since they decide where it points.
        std::filesystem::create_directories(qalo::database_path().parent_path());
        return qalo::open_database(qalo::database_path());
    }

    ~Workbench() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Filled on the first call and then shared, so the snapshot and the whole-run benchmarks pay for
// the fill once per process.
Workbench& workbench() {
    static Workbench bench;
    return bench;
}

void BM_GlobalAnalysisSnapshot(benchmark::State& state) {
    Workbench& bench = workbench();
    std::vector<qalo::RoundTicket> tickets;
    // One ticket for each of the 300 works, archived ones included, and one for the loose scope:
    // 301 in total.
    for (int w = 1; w <= works; ++w) tickets.push_back({"work:" + std::to_string(w), 1, ""});
    tickets.push_back({"loose", 1, ""});
    const qalo::AnalysisWindow window = qalo::analysis_window(now);
    std::string first_hash;
    std::size_t chars = 0;
    for (auto _ : state) {
        // Zeroed for each build, so the counter below shows the last build, not the worst of the
        // three.
        bench.longest_ns = 0;
        const qalo::AnalysisSnapshot s = qalo::build_global_analysis_snapshot(bench.db, window, tickets, std::nullopt);
        if (first_hash.empty()) first_hash = s.snapshot_hash;
        if (s.snapshot_hash != first_hash) state.SkipWithError("the same input hashed differently");
        chars = s.source_counts.value("input_chars", std::size_t{0});
    }
    // Linux gives ru_maxrss in kilobytes for the whole process, so 512,000 reads as 500 MB. It is
    // a high-water mark and includes the filling of the workbench.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["longest_statement_ms"] = static_cast<double>(bench.longest_ns) / 1e6;
    state.counters["prompt_chars"] = static_cast<double>(chars);
}

}  // namespace

namespace qalo::bench {

void open_analysis_workbench() { workbench(); }

}  // namespace qalo::bench

// Comparing hashes takes at least two iterations, because the first one just supplies the
// reference.
BENCHMARK(BM_GlobalAnalysisSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);
