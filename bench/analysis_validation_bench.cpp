/*
 * Times the validation of a model's answer against one large snapshot, with two answers that
 * differ in a single work id. A fixture built on first use holds the snapshot and both texts and
 * is only read afterwards, so the two benchmarks work on the same input. Each benchmark fetches
 * its answer before the timing loop starts, which keeps the building out of the figures. The
 * shared loop checks the number of proposals kept and of warnings on each pass and reports an
 * error when they differ.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/proposal_validation.hpp"
#include "analysis/snapshot.hpp"

namespace qalo {
namespace {

// A 5 MB snapshot of open tasks and a 2 MiB answer of 50 task proposals, each citing
// ten tasks of its work and backing its notes and priority with field evidence.
struct ValidationFixture {
    AnalysisSnapshot snapshot;
    std::string valid_answer;
    std::string mixed_answer;  // the last proposal cites a task of another work

    ValidationFixture() {
        snapshot.task_kind = "global_analysis";
        snapshot.locale = "zh-CN";
        std::size_t bytes = 0;
        // Stops by size, not by count. Ids start at 0 and works repeat every 50 tasks, so task 123
        // belongs to work 23.
        for (std::int64_t i = 0; bytes < 5'000'000; ++i) {
            BriefFact fact;
            fact.type = "task_open";
            fact.entity_id = i;
            fact.work_id = i % 50;
            fact.title = fmt::format("任务 {}", i);
            fact.priority = "high";
            fact.content = fmt::format("第 {} 项：{}", i, std::string(180, 'c'));
            AnalysisSourceRef ref;
            ref.source_type = "task_open";
            ref.entity_id = i;
            bytes += to_json(fact).dump().size() + to_json(ref).dump().size();
            snapshot.brief.tasks_open.push_back(std::move(fact));
            snapshot.source_refs.push_back(ref);
        }
        const auto facts = static_cast<std::int64_t>(snapshot.brief.tasks_open.size());
        std::vector<Json> proposals;
        for (std::int64_t p = 0; p < 50; ++p) {
            Json refs = Json::array();
            for (std::int64_t r = 0; r < 10; ++r) {
                // Picks a task of work p: a whole number of rounds of 50, plus p. With 15,000
                // facts, p = 3 and r = 1 give (997 + 93) % 300 = 190, so task 9503, and 9503 % 50
                // is 3.
                const std::int64_t i = ((r * 997 + p * 31) % (facts / 50)) * 50 + p;
                refs.push_back({{"source_type", "task_open"}, {"entity_id", i}});
            }
            const std::int64_t cited = refs[0]["entity_id"].get<std::int64_t>();
            // An entity id doubles as its index in tasks_open, because the facts were appended in
            // order from 0.
            const std::string at = fmt::format("/brief/tasks_open/{}", cited);
            // Both quotes occur literally in the cited fact: its content ends in 180 c's and its
            // priority is "high".
            Json evidence = {{"notes", {{"snapshot_path", at + "/content"}, {"quote", std::string(100, 'c')}, {"basis", "explicit"}}},
                             {"priority", {{"snapshot_path", at + "/priority"}, {"quote", "high"}, {"basis", "explicit"}}}};
            // The notes make up the bulk of the answer: 50 times 40,000 characters is 2,000,000
            // bytes.
            proposals.push_back({{"kind", "task"}, {"operation", "create"}, {"title", fmt::format("任务建议 {}", p)},
                                 {"work_id", p},
                                 {"payload", {{"priority", "high"}, {"notes", std::string(40'000, 'n')}, {"field_evidence", evidence}}},
                                 {"reason", "依据"}, {"source_refs", std::move(refs)}, {"confidence", 0.7}});
        }
        valid_answer = Json{{"summary", "• 摘要"}, {"proposals", proposals}}.dump();
        // The last proposal still cites tasks of work 49 but now claims work 48. The valid answer
        // is already text, so it does not change.
        proposals.back()["work_id"] = 48;
        mixed_answer = Json{{"summary", "• 摘要"}, {"proposals", proposals}}.dump();
    }
};

const ValidationFixture& fixture() {
    static const ValidationFixture f;
    return f;
}

// `kept` and `warnings` are the counts expected of the answer; on a mismatch the first warning's
// text, if there is one, becomes the error message.
void run(benchmark::State& state, const std::string& answer, std::size_t kept, std::size_t warnings) {
    const ValidationFixture& f = fixture();
    for (auto _ : state) {
        ValidatedAnswer v = validate_analysis_answer(f.snapshot, answer);
        if (v.proposals.size() != kept || v.warnings.size() != warnings) {
            state.SkipWithError(v.warnings.empty() ? "unexpected result" : v.warnings.front().text.c_str());
        }
        benchmark::DoNotOptimize(v);
    }
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    state.counters["snapshot_bytes"] = static_cast<double>(snapshot_declared_text(f.snapshot).size());
}

// The whole answer is valid: one pass.
void BM_ValidateAnalysisAnswer(benchmark::State& state) { run(state, fixture().valid_answer, 50, 0); }
BENCHMARK(BM_ValidateAnalysisAnswer)->Unit(benchmark::kMillisecond);

// One bad proposal: the whole answer fails, then each proposal is checked on its own.
void BM_ValidateMixedAnalysisAnswer(benchmark::State& state) { run(state, fixture().mixed_answer, 49, 2); }
BENCHMARK(BM_ValidateMixedAnalysisAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qalo
