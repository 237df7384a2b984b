// The evidence of one question over a large workbench, and what it costs the shared
// connection: the corpus runs on a connection of its own, so the lock is held only to
// store the pack and to list the session's turns.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "knowledge/evidence_pack.hpp"
#include "qa/corpus.hpp"
#include "qa/turns.hpp"
#include "util/utf8.hpp"

namespace {

using qalo::bench::Clock;
using qalo::bench::ms_since;

// 10,000 works with three tasks, a waiting item, an appointment and two activity
// events each; 2,000 experts with five notes each; 100,000 segments in 1,000 materials.
void seed(qalo::Connection& c) {
    // One transaction holds all 196,000 inserts, so SQLite commits once at the end instead of
    // after each row.
    qalo::WriteTransaction t = qalo::begin_immediate(c);
    // Ids are given explicitly so that the child rows can name their work by w; updated_at equals
    // the id, so a higher id is also a more recent work.
    for (int w = 1; w <= 10000; ++w) {
        c.execute("INSERT INTO works (id, title, status, summary, created_at, updated_at) VALUES (?1, ?2, 'active', ?3, 1, ?1)",
                  w, fmt::format("项目 {} 发布计划", w), fmt::format("summary of work {} with budget review", w));
        // One task in three is done. The time w * 3 + k gives no two tasks the same value: work 1
        // gets 3, 4, 5 and work 2 gets 6, 7, 8.
        for (int k = 0; k < 3; ++k) {
            c.execute("INSERT INTO tasks (work_id, title, status, notes, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
                      w, fmt::format("任务 {}-{} 评审预算", w, k), k == 0 ? "done" : "next", "notes about the review", w * 3 + k);
        }
        c.execute("INSERT INTO waiting_items (work_id, title, started_at, created_at, updated_at) VALUES (?1, ?2, 1, 1, ?1)",
                  w, fmt::format("等待 {} 的回复", w));
        c.execute("INSERT INTO calendar_events (work_id, title, start_at, created_at, updated_at) VALUES (?1, ?2, ?1, 1, ?1)",
                  w, fmt::format("会议 {}", w));
        for (int k = 0; k < 2; ++k) {
            c.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (?1, 'file.modified', "
                      "?2, ?3)",
                      w * 2 + k, w, fmt::format("修改了文件 {}", w));
        }
    }
    for (int e = 1; e <= 2000; ++e) {
        c.execute("INSERT INTO kol_experts (id, name, institution, created_at, updated_at) VALUES (?1, ?2, '协和', 1, 1)", e,
                  fmt::format("专家 {}", e));
        // Expert e is tied to work e * 5, from work 5 up to work 10,000, so every fifth work has
        // exactly one expert and the rest have none.
        c.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (?1, ?2)", e, e * 5);
        for (int n = 0; n < 5; ++n) {
            // The notes name the same work as the project row. With n below 5, e * 10 + n stays
            // distinct: expert 1 has 10 to 14, expert 2 has 20 to 24.
            c.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (?1, ?2, ?3, ?4, 1)", e,
                      e * 5, fmt::format("交流记录 {}-{}：预算评审需要更多数据", e, n), e * 10 + n);
        }
    }
    for (int m = 1; m <= 1000; ++m) {
        // The number padded to 64 hex digits: unique for each m, and the key by which the material
        // row below refers to its blob.
        const std::string hash = fmt::format("{:064x}", m);
        c.execute("INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES (?1, ?2, 1, "
                  "'text/plain', 1)",
                  hash, "blobs/" + hash);
        // As m stops at 1,000, the materials fall to experts 2 to 1,001, one each; expert 1 has
        // none.
        c.execute("INSERT INTO kol_materials (id, expert_id, blob_hash, filename, status, created_at) VALUES (?1, ?2, ?3, ?4, "
                  "'ready', ?1)",
                  m, 1 + m % 2000, hash, fmt::format("资料{}.txt", m));
        for (int s = 0; s < 100; ++s) {
            // The word shared with the benchmark queries comes after 600 filler characters, so a
            // match lies near the end of the text. Locators step by 3,500 whatever the text's
            // length: 1, 3501, up to 346501.
            c.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES (?1, ?2, ?3, ?4, "
                      "'extracted_text')",
                      m, s, fmt::format("正文字符 {}", s * 3500 + 1), std::string(600, 'x') + fmt::format(" 段落 {} 预算", s));
        }
    }
    qalo::commit_transaction(t);
}

// Members are initialised in declaration order, so dir must stay before c, which opens its file
// there; the constructor body then seeds the open database.
struct Store {
    std::filesystem::path dir = qalo::bench::fresh_dir();
    qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
    Store() { seed(c); }
};

Store& store() {
    // Built on the first call and shared by both benchmarks, which call it before their timed
    // loops, so seeding happens once and is not measured.
    static Store s;
    return s;
}

void BM_CorpusBuild(benchmark::State& state) {
    Store& s = store();
    std::vector<std::int64_t> focus;
    // Works that do have an expert: 5, 10 and 15 belong to experts 1, 2 and 3. With argument 0 the
    // focus list stays empty.
    if (state.range(0) == 1) focus = {5, 10, 15};
    std::size_t sources = 0, chars = 0;
    for (auto _ : state) {
        const qalo::EvidencePack pack = qalo::build_knowledge_corpus(s.c, focus, "预算 评审 发布计划");
        sources = pack.sources.size();
        chars = 0;
        // Counting starts at the second source, so chars leaves out the first one while sources
        // includes it. Both are overwritten on each pass and report the last one.
        for (std::size_t i = 1; i < pack.sources.size(); ++i) chars += qalo::char_count(pack.sources[i].text);
        benchmark::DoNotOptimize(pack);
    }
    state.counters["sources"] = static_cast<double>(sources);
    state.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_CorpusBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The shared connection's part: storing the pack on the running turn, then listing the
// session's turns with every source located again.
void BM_QaLockHold(benchmark::State& state) {
    Store& s = store();
    // Built once ahead of the loop, so the cost of the corpus stays out of both timings.
    const qalo::EvidencePack pack = qalo::build_knowledge_corpus(s.c, {}, "预算 评审");
    s.c.execute("INSERT INTO qa_sessions (title, created_at, updated_at) VALUES ('b', 1, 1)");
    const std::int64_t session = s.c.last_insert_rowid();
    s.c.execute("INSERT INTO qa_turns (session_id, question, scope_json, status, created_at) VALUES (?1, 'q', '[]', "
                "'running', 1)",
                session);
    const std::int64_t turn = s.c.last_insert_rowid();
    std::vector<double> store_ms, list_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        // Every iteration stores the same pack on the same turn, so all but the first meet a turn
        // that has already been stored to.
        qalo::store_qa_evidence(s.c, turn, pack);
        store_ms.push_back(ms_since(start));
        start = Clock::now();
        benchmark::DoNotOptimize(qalo::query_qa_turns(s.c, session));
        list_ms.push_back(ms_since(start));
    }
    // The two steps are reported apart because the benchmark's own time is their sum.
    state.counters["store_ms"] = qalo::bench::median(store_ms);
    state.counters["list_ms"] = qalo::bench::median(list_ms);
}
BENCHMARK(BM_QaLockHold)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
