/*
 * Gathers the evidence for a question: without an expert straight from the corpus, with one from
 * the expert's works and own material, merged, trimmed and then located.
 */
#include "qa/collection.hpp"

#include <algorithm>

#include "db/error.hpp"
#include "knowledge/source_location.hpp"
#include "kol/expert_evidence.hpp"
#include "qa/corpus.hpp"
#include "qa/scope.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// Counts are not added up: for a key in both packs, the value of `from` replaces the other.
// `as_of` and `scope_ids` stay as `into` has them.
void merge_pack(EvidencePack& into, EvidencePack&& from) {
    std::move(from.sources.begin(), from.sources.end(), std::back_inserter(into.sources));
    into.omitted += from.omitted;
    std::move(from.notes.begin(), from.notes.end(), std::back_inserter(into.notes));
    for (const auto& [key, count] : from.counts) into.counts[key] = count;
}

}  // namespace

EvidencePack collect_knowledge_evidence(Connection& connection, const std::vector<std::int64_t>& work_ids,
                                        const RetrievalQuery& query, std::optional<std::int64_t> expert_id,
                                        bool expert_scoped, RecordReading reading) {
    // An expert's question is never widened to the whole workbench.
    if (expert_scoped && !expert_id) throw DbError::not_found("专家范围已失效，不能改为全局");
    if (!expert_id) return build_knowledge_corpus(connection, work_ids, query, reading);
    const KnowledgeScope scope = resolve_knowledge_scope(connection, work_ids, expert_id);
    EvidencePack pack;
    if (scope.work_ids.empty()) {
        // The corpus is skipped here, so only the expert's own evidence fills the pack. A clock
        // before the epoch gives 0.
        pack.as_of = std::max<std::int64_t>(unix_now(), 0);
    } else {
        pack = build_knowledge_corpus(connection, scope.work_ids, query, reading);
    }
    merge_pack(pack, build_expert_evidence_pack(connection, *expert_id, false, query));
    pack.scope_ids = scope.work_ids;
    // Trimmed after the merge, so one limit covers both kinds of evidence, and before locating,
    // which then handles only what is left.
    trim_evidence_pack(pack, query, 64, 75000);
    refresh_evidence_locations(connection, pack);
    return pack;
}

}  // namespace qalo
