#pragma once
#include <cstdint>

#include "analysis/snapshot.hpp"

namespace qalo {

class Connection;

inline constexpr std::size_t focused_list_cap = 300;

// Narrows a collected snapshot onto one work: its whole task, waiting, calendar and
// progress history (300 of each at most), the items other projects linked to it as a
// clinical study, its digest, and the documents ranked by relevance to the work and
// cut to the collected budget. NotFound "work" when the work is gone.
AnalysisSnapshot build_work_draft_snapshot(Connection& connection, AnalysisSnapshot snapshot, std::int64_t work_id);

}  // namespace qalo
