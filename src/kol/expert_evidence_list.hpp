#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The experts' context for analyses and briefs: the notes of unarchived experts (newest
// first, content whole), then the insights that still stand (most recently updated
// first; dismissed ones, those of archived experts and those citing a deleted source
// never appear), marked with "source_type" "kol_insight" and their texts cut to 1,000
// characters. An insight of an expert linked to several works comes once per work.
// With workspace ids, only what belongs to works linked to those workspaces. Bounded
// reads at most 51 notes and 31 insights (the citation check runs after the limit).
std::vector<Json> query_expert_evidence(Connection& connection, const std::optional<std::vector<std::int64_t>>& workspace_ids,
                                        bool bounded);

// The unbounded list without workspace filter, narrowed as it is read: an item whose
// "work_id" is an integer stays when that work is among `works`, any other item when
// `keep` accepts it (`keep` sees it as query_expert_evidence answers it). The first
// `cap` items that stay are answered whole, the others only counted.
struct ExpertEvidenceHead {
    std::vector<Json> items;
    std::size_t left_out = 0;
};
ExpertEvidenceHead query_expert_evidence_head(Connection& connection, const std::vector<std::int64_t>& works,
                                              const std::function<bool(const Json&)>& keep, std::size_t cap);

}  // namespace qalo
