#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "knowledge/evidence_pack.hpp"

namespace qalo {

class Connection;

// The evidence of one Q&A turn: the corpus of the whole workbench or the focused works,
// or, within an expert's scope, the corpus of the expert's works merged with the
// expert's own evidence and cut to 64 sources. Every source located. Throws DbError.
EvidencePack collect_knowledge_evidence(Connection& connection, const std::vector<std::int64_t>& work_ids,
                                        std::string_view question, std::optional<std::int64_t> expert_id,
                                        bool expert_scoped);

}  // namespace qalo
