/*
 * Measures how long it takes to parse and check a large secretary answer against the references it
 * may cite. The fixture builds the references first and then an answer whose citations are copied
 * from them, so each citation points at an existing entry. The timed loop indexes the references
 * and parses the answer, and an answer that is rejected turns the run into an error.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/secretary_output.hpp"

namespace qalo {
namespace {

// A 5 MB snapshot's references and a 2 MiB secretary answer with 50 proposals citing
// 500 of them; the references are prepared once per answer, as a run does.
struct SecretaryFixture {
    std::vector<Json> snapshot_refs;
    std::string answer;

    SecretaryFixture() {
        std::size_t bytes = 0;
        const std::string filler(180, 'e');
        // Stops once the serialized references reach 5,000,000 bytes, so their number follows from
        // their size.
        for (int i = 0; bytes < 5'000'000; ++i) {
            Json ref = {{"source_type", i % 2 ? "task" : "document"}, {"entity_id", i}, {"workspace_id", i % 7},
                        {"relative_path", fmt::format("docs/{}.md", i)}, {"content_hash", fmt::format("{:064}", i)},
                        {"summary", filler}};
            bytes += ref.dump().size();
            snapshot_refs.push_back(std::move(ref));
        }
        const std::size_t count = snapshot_refs.size();
        Json proposals = Json::array();
        for (int p = 0; p < 50; ++p) {
            Json refs = Json::array();
            for (int r = 0; r < 10; ++r) {
                // Steps by large primes to scatter the citations over the whole list, and the
                // remainder keeps the index in range. For p = 1, r = 0 it is 7919 % count.
                const std::size_t i = (static_cast<std::size_t>(p) * 7919 + r * 104729) % count;
                refs.push_back({{"source_type", snapshot_refs[i]["source_type"]}, {"entity_id", snapshot_refs[i]["entity_id"]}});
            }
            // The notes carry the bulk of the answer: 50 times 40,000 characters make 2,000,000
            // bytes.
            proposals.push_back({{"kind", "task"}, {"operation", "create"}, {"title", fmt::format("任务 {}", p)},
                                 {"payload", {{"priority", "high"}, {"notes", std::string(40'000, 'n')}}},
                                 {"reason", "依据"}, {"source_refs", std::move(refs)}, {"confidence", 0.7}});
        }
        answer = Json{{"summary", "• 摘要"}, {"proposals", std::move(proposals)}}.dump();
        answer.resize(std::min<std::size_t>(answer.size(), 2'097'152 - 1), ' ');
    }
};

void BM_SecretaryAnswer(benchmark::State& state) {
    // Built once, before timing, and kept when the library calls the function again with another
    // iteration count.
    static const SecretaryFixture fixture;
    for (auto _ : state) {
        const SnapshotRefs refs(fixture.snapshot_refs);
        auto result = parse_secretary_output("global_analysis", fixture.answer, refs);
        // The result holds either the parsed contract or an error message. Passing the message on
        // keeps the time of a rejected answer from looking like a valid measurement.
        if (!std::holds_alternative<AiOutputContract>(result)) state.SkipWithError(std::get<std::string>(result).c_str());
        benchmark::DoNotOptimize(result);
    }
    state.counters["answer_bytes"] = static_cast<double>(fixture.answer.size());
    state.counters["snapshot_refs"] = static_cast<double>(fixture.snapshot_refs.size());
}
BENCHMARK(BM_SecretaryAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qalo
