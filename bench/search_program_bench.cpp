// The global search on two builds of the real program side by side, headless over IPC,
// on copies of one workbench of 1,000,000 activity rows and 50,000 each of tasks,
// waiting items, inbox items and appointments. The calls alternate between the builds
// (and which goes first) query by query, so both see the same machine at the same time;
// the bare substring-index query of each text, in process, is the floor.
//
//   QALO_BENCH_OLD_PROGRAM=/path/to/old/qalo-desktop \
//     build/bench/qalo_bench --benchmark_filter=SearchProgram
//
// The seeded directory is kept under QALO_BENCH_CACHE (default /tmp/qalo-search-bench).
// Counters (ms): new_/old_ p50, p95 and best over all calls; index_p50/p95; blank_p50/p95,
// a blank query on the new build (the same command over the same socket, answered
// without the database: what the window and the process cost); per text (t0 ... in the
// order of `texts`) old/new p50 and p95, index p95 and their ratio, and the ratio to the
// larger of the index p95 and blank_p95 (no search over the socket can beat the blank
// query); worst_ratio and worst_floor_ratio, the largest of each over the texts.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "search/text_index.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using qalo::Json;
using qalo::bench::Clock;
using qalo::bench::ms_since;

constexpr int activity_rows = 1'000'000;
constexpr int other_rows = 50'000;

// Common and rare, Latin and Chinese, one to four characters and longer, and none; and
// two Latin letters, which the index looks up among its terms: held by many rows, by a
// few and by none.
const std::vector<std::string> texts = {"斑马", "评审", "会议纪要", "斑马队列", "zebra", "review", "report-42", "纪",
                                        "xyzzy", "meeting notes", "50%", "王老师", "no", "re", "zz", "qa"};

fs::path cache_root() {
    const char* cache = std::getenv("QALO_BENCH_CACHE");
    return cache != nullptr && *cache != '\0' ? fs::path(cache) : fs::path("/tmp/qalo-search-bench");
}

fs::path database_of(const fs::path& run_dir) { return run_dir / "appdata" / "QaloDesktop" / "qalo-desktop.db"; }

void stop(qalo::testing::RunningProgram& program) {
    ::kill(program.pid_, SIGTERM);
    qalo::testing::RunningProgram::wait_exit(program.pid_, std::chrono::seconds(60));
}

// The rows, in bulk: a few rare words on old rows, behind any window of the newest.
void seed(qalo::Connection& c) {
    qalo::WriteTransaction t = qalo::begin_immediate(c);
    c.execute_batch(fmt::format(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
        INSERT INTO works (id, title, status, summary, created_at, updated_at)
            SELECT i, '项目 ' || i || ' 发布计划', 'active', 'summary of work ' || i || ' with budget review', 1, i FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO tasks (work_id, title, status, notes, due_at, created_at, updated_at)
            SELECT 1 + i % 200, '任务 ' || i || ' 评审预算 review', CASE WHEN i % 3 = 0 THEN 'done' ELSE 'next' END,
                   'notes about the review of item ' || i, 1700000000 + i, 1, 1700000000 + i FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO waiting_items (work_id, title, waiting_for, started_at, created_at, updated_at)
            SELECT 1 + i % 200, '等待 ' || i || ' 的回复', '王老师', 1, 1, i FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO inbox_items (content, created_at) SELECT '收件 ' || i || ' 会议纪要 meeting notes of the day', i FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO calendar_events (work_id, title, location, start_at, created_at, updated_at)
            SELECT 1 + i % 200, '会议 ' || i || ' 周会', '会议室', 1700000000 + i, 1, 1700000000 + i FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
        INSERT INTO activity_events (timestamp, event_type, work_id, path, display_text)
            SELECT 1600000000 + i, CASE WHEN i % 2 THEN 'file.modified' ELSE 'task.updated' END, 1 + i % 200,
                   CASE WHEN i % 2 THEN '/work/proj' || (i % 200) || '/report-' || (i % 5000) || '.docx' END,
                   CASE WHEN i % ({1} / 4) = 7 THEN '斑马队列 zebra 记录 ' || i
                        ELSE '修改了文件 report-' || (i % 5000) || ' 第' || (i % 7) || '版' END FROM n;
        UPDATE analysis_schedule_state SET enabled = 0, daily_enabled = 0;
        UPDATE report_schedule_state SET weekly_enabled = 0, monthly_enabled = 0;
    )", other_rows, activity_rows));
    qalo::commit_transaction(t);
}

// The seeded directory: the program makes its schema at a first start, the rows go in
// while it is stopped.
fs::path seeded_dir() {
    const fs::path dir = cache_root() / "seed" / ".test-runtime" / "run";
    if (fs::exists(dir / "seeded")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    {
        qalo::testing::RunningProgram first(dir);
        first.start();
        if (first.launch_url().empty()) throw std::runtime_error("the program printed no launch URL");
        stop(first);
    }
    qalo::Connection c = qalo::Connection::open_raw(database_of(dir), SQLITE_OPEN_READWRITE);
    c.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000");
    seed(c);
    c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream(dir / "seeded") << "1";
    return dir;
}

// One build on a copy of the seeded directory, with its window.
struct Build {
    Build(const fs::path& program, const fs::path& seed, const std::string& name)
        : run_dir(cache_root() / name / ".test-runtime" / "run"), process(prepare(seed, run_dir)) {
        process.program_path = program;
        process.start();
        const std::string url = process.launch_url();
        if (url.empty()) throw std::runtime_error(name + ": the program printed no launch URL");
        ipc = qalo::testing::IpcClient::connected(url);
    }
    ~Build() {
        ipc->close();
        stop(process);
    }
    double search(const std::string& text) {
        const auto start = Clock::now();
        const Json reply = ipc->call("search", {{"query", text}}, std::chrono::seconds(60));
        // Until the reply had come in: this client's parse of it (several times what the
        // window's takes) is no work of the program's.
        const double ms = std::chrono::duration<double, std::milli>(ipc->last_reply_arrival() - start).count();
        if (!reply.contains("ok")) throw std::runtime_error("search: " + reply.dump());
        return ms;
    }
    static const fs::path& prepare(const fs::path& seed, const fs::path& run_dir) {
        fs::remove_all(run_dir);
        fs::create_directories(run_dir);
        // The data and settings only: the seeding run's temporary folder holds its socket
        // and a lock folder the program makes private itself.
        for (const char* part : {"appdata", "local", "config"}) {
            if (fs::exists(seed / part)) fs::copy(seed / part, run_dir / part, fs::copy_options::recursive);
        }
        return run_dir;
    }

    fs::path run_dir;
    qalo::testing::RunningProgram process;
    std::unique_ptr<qalo::testing::IpcClient> ipc;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// The floor of one text: its MATCH text and the first 64 rows the activity index names.
double bare_index_query(qalo::Connection& c, const std::string& text) {
    const auto start = Clock::now();
    const auto match = qalo::substring_index_match(c, "activity_text_search", text);
    std::int64_t found = 0;
    if (match && !match->empty()) {
        qalo::Statement hits =
            c.query("SELECT rowid FROM activity_text_search WHERE activity_text_search MATCH ?1 LIMIT 64", *match);
        while (hits.step()) ++found;
    }
    benchmark::DoNotOptimize(found);
    return ms_since(start);
}

void BM_SearchProgram(benchmark::State& state) {
    const char* old_program = std::getenv("QALO_BENCH_OLD_PROGRAM");
    if (old_program == nullptr || *old_program == '\0') {
        state.SkipWithError("QALO_BENCH_OLD_PROGRAM names the build to compare with");
        return;
    }
    const fs::path seed = seeded_dir();
    std::vector<double> old_ms, new_ms, index_ms, blank_ms;
    std::vector<std::vector<double>> old_by_text(texts.size()), new_by_text(texts.size()), index_by_text(texts.size());
    for (auto _ : state) {
        Build builds[] = {{old_program, seed, "old"}, {QALO_PROGRAM_PATH, seed, "new"}};
        qalo::Connection reader = qalo::open_database(database_of(builds[1].run_dir));
        for (const std::string& text : texts) {  // warms both caches and the statements
            for (Build& build : builds) build.search(text);
            bare_index_query(reader, text);
        }
        for (int round = 0; round < 40; ++round) {
            for (std::size_t t = 0; t < texts.size(); ++t) {
                const bool old_first = (round + t) % 2 == 0;
                for (int side = 0; side < 2; ++side) {
                    const bool old_side = (side == 0) == old_first;
                    const double ms = builds[old_side ? 0 : 1].search(texts[t]);
                    (old_side ? old_ms : new_ms).push_back(ms);
                    (old_side ? old_by_text : new_by_text)[t].push_back(ms);
                }
                index_ms.push_back(bare_index_query(reader, texts[t]));
                blank_ms.push_back(builds[1].search("  "));
                index_by_text[t].push_back(index_ms.back());
            }
        }
    }
    state.counters["old_p50"] = percentile(old_ms, 0.5);
    state.counters["old_p95"] = percentile(old_ms, 0.95);
    state.counters["old_best"] = *std::min_element(old_ms.begin(), old_ms.end());
    state.counters["new_p50"] = percentile(new_ms, 0.5);
    state.counters["new_p95"] = percentile(new_ms, 0.95);
    state.counters["new_best"] = *std::min_element(new_ms.begin(), new_ms.end());
    state.counters["index_p50"] = percentile(index_ms, 0.5);
    state.counters["index_p95"] = percentile(index_ms, 0.95);
    state.counters["blank_p50"] = percentile(blank_ms, 0.5);
    state.counters["blank_p95"] = percentile(blank_ms, 0.95);
    const double blank_p95 = percentile(blank_ms, 0.95);
    double worst = 0, worst_floor = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const double index_p95 = percentile(index_by_text[t], 0.95);
        const double ratio = percentile(new_by_text[t], 0.95) / index_p95;
        const double floor_ratio = percentile(new_by_text[t], 0.95) / std::max(index_p95, blank_p95);
        worst = std::max(worst, ratio);
        worst_floor = std::max(worst_floor, floor_ratio);
        state.counters[fmt::format("t{}_old_p50", t)] = percentile(old_by_text[t], 0.5);
        state.counters[fmt::format("t{}_old_p95", t)] = percentile(old_by_text[t], 0.95);
        state.counters[fmt::format("t{}_new_p50", t)] = percentile(new_by_text[t], 0.5);
        state.counters[fmt::format("t{}_new_p95", t)] = percentile(new_by_text[t], 0.95);
        state.counters[fmt::format("t{}_index_p95", t)] = index_p95;
        state.counters[fmt::format("t{}_ratio", t)] = ratio;
        state.counters[fmt::format("t{}_floor_ratio", t)] = floor_ratio;
    }
    state.counters["worst_ratio"] = worst;
    state.counters["worst_floor_ratio"] = worst_floor;
}
BENCHMARK(BM_SearchProgram)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
