#pragma once
#include <cstdint>
#include <optional>

#include "knowledge/evidence_pack.hpp"

namespace qalo {

class Connection;

// What the workbench knows of one expert (or of all experts, none): profiles, notes,
// open follow-ups, insights, the user's verdicts on them, readable material segments
// and the linked works, ranked and cut to the model's budget. Reads only. With
// `interaction_required`, refuses when neither a note nor a usable segment is among them.
// A question (asked within the expert's scope) chooses the segments and ranks the cut.
EvidencePack build_expert_evidence_pack(Connection& connection, std::optional<std::int64_t> expert_id,
                                        bool interaction_required, const RetrievalQuery& query = {});

// The evidence of an analysis job: interaction required.
EvidencePack get_kol_analysis_context(Connection& connection, std::optional<std::int64_t> expert_id);

}  // namespace qalo
