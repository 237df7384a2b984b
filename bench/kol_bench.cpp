// The evidence pack of one expert with 2,000 notes and 500 read materials (four
// segments each), a few insights and follow-ups among 300 works: the whole build is
// one hold of the shared connection before the model call.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "kol/expert_evidence.hpp"

namespace {

// Fills a newly created database, where the first rows get ids 1, 2, 3 and so on; the literal
// expert and work ids below rely on that. Parent rows go in before the rows that name them, all in
// one transaction.
void seed(qalo::Connection& c) {
    qalo::WriteTransaction t = qalo::begin_immediate(c);
    for (int i = 0; i < 300; ++i) {
        c.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, ?2)",
                  fmt::format("项目 {}", i), i);
    }
    c.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('李医生', '协和医院', 1, 1)");
    // Gets id 2 and no notes or materials, so the pack of expert 1 is built with another expert
    // present.
    c.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王医生', '华山医院', 1, 1)");
    for (int w = 1; w <= 5; ++w) c.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (1, ?1)", w);
    for (int i = 0; i < 2000; ++i) {
        c.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (1, ?1, ?2, ?3, 1)",
                  i % 10 == 0 ? std::optional<std::int64_t>(1 + i % 40) : std::nullopt,
                  fmt::format("第 {} 次交流：专家谈到入组标准、随访依从性和真实世界证据的需要，并提出下一步的问题。", i),
                  1'700'000'000 + i * 60);
    }
    for (int m = 0; m < 500; ++m) {
        // The number padded to 64 hex digits, the length of a SHA-256 hash: m = 255 gives 62 zeros
        // and "ff". No two materials share a blob.
        const std::string hash = fmt::format("{:064x}", m);
        // No column list, so the values must follow the column order of the table.
        c.execute("INSERT INTO material_blobs VALUES (?1, ?2, 1000, 'text/plain', 1, '')", hash, "blobs/" + hash);
        c.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, status, reader_key, created_at) "
                  "VALUES (1, ?1, ?2, 'ready', 'local-text-v1', ?3)",
                  hash, fmt::format("资料{}.txt", m), m);
        // Taken before the segments go in, because each of those inserts changes the last row id.
        const std::int64_t id = c.last_insert_rowid();
        for (int s = 0; s < 4; ++s) {
            // Over 600 characters per segment, and 2,000 segments in all, so the pack has about
            // 1.2 million characters of material text to choose from.
            c.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES (?1, ?2, ?3, ?4, "
                      "'extracted_text')",
                      id, s, fmt::format("段落 {}", s + 1), std::string(600, 'x') + fmt::format(" 资料 {} 段 {}", m, s));
        }
    }
    // The id is given outright because the insights and actions below refer to draft 1.
    c.execute("INSERT INTO kol_drafts (id, expert_id, purpose, status, payload_json, evidence_json, created_at) "
              "VALUES (1, 1, 'organize', 'confirmed', '{}', '{}', 1)");
    for (int i = 0; i < 50; ++i) {
        // Every fifth insight is reviewed and has a review note, 10 of the 50; the rest are
        // hypotheses. All cite the first note, whose text does contain the quoted word.
        c.execute("INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, implication, "
                  "uncertainty, next_question, citations_json, status, review_note, created_at, updated_at) VALUES (1, 1, "
                  "?1, '[\"evidence_need\"]', 'o', '', '', '', '[{\"source_id\":\"kol_note:1\",\"quote\":\"交流\"}]', "
                  "?2, ?3, 1, ?4)",
                  fmt::format("洞察 {}", i), i % 5 == 0 ? "reviewed" : "hypothesis", i % 5 == 0 ? "已核对" : "", i);
    }
    for (int i = 0; i < 40; ++i) {
        c.execute("INSERT INTO tasks (title, notes, created_at, updated_at) VALUES (?1, 'n', 1, 1)", fmt::format("跟进 {}", i));
        // The row id is read as an argument, before this insert runs, so it is still that of the
        // task just added.
        c.execute("INSERT INTO kol_actions (draft_id, expert_id, entity_kind, entity_id, created_at) VALUES (1, 1, 'task', ?1, 1)",
                  c.last_insert_rowid());
    }
    qalo::commit_transaction(t);
}

// Seeding happens once, outside the timed loop, so each pass builds the pack for expert 1 from the
// same rows. The source count shows how much the pack held, which gives the time its scale.
void BM_ExpertEvidencePack(benchmark::State& state) {
    const auto dir = qalo::bench::fresh_dir();
    qalo::Connection c = qalo::open_database(dir / "qalo-desktop.db");
    seed(c);
    std::size_t sources = 0;
    for (auto _ : state) {
        const qalo::EvidencePack pack = qalo::build_expert_evidence_pack(c, 1, true);
        sources = pack.sources.size();
        benchmark::DoNotOptimize(sources);
    }
    state.counters["sources"] = static_cast<double>(sources);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExpertEvidencePack)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
