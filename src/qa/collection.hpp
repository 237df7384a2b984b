#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "knowledge/evidence_pack.hpp"
#include "qa/corpus.hpp"

namespace qalo {

class Connection;

// The evidence of one Q&A turn: the corpus of the whole workbench or the focused works,
// or, within an expert's scope, the corpus of the expert's works merged with the
// expert's own evidence and cut to 64 sources. Every source located. Throws DbError.
EvidencePack collect_knowledge_evidence(Connection& connection, const std::vector<std::int64_t>& work_ids,
                                        const RetrievalQuery& query, std::optional<std::int64_t> expert_id,
                                        bool expert_scoped, RecordReading reading = RecordReading::indexed);
inline EvidencePack collect_knowledge_evidence(Connection& connection, const std::vector<std::int64_t>& work_ids,
                                               std::string_view question, std::optional<std::int64_t> expert_id,
                                               bool expert_scoped) {
    return collect_knowledge_evidence(connection, work_ids, RetrievalQuery(question), expert_id, expert_scoped);
}

}  // namespace qalo
