#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// Maps the two names some records have onto one: kol_expert → expert,
// weekly_report → report, progress and resume_point → resume, task_open and
// task_completed → task. Only the part before the first colon is looked at.
std::string canonical_source_id(std::string_view id);

// Records the ids as deleted knowledge sources and stops stored evidence from
// presenting them as usable: evidence packs of Q&A turns and expert drafts and the
// sources of report evidence are marked "deleted", waiting turns fail, pending drafts
// are rejected, and a report that lost a source counts as deleted in its turn. Runs
// inside the caller's write transaction; opens none itself.
void mark_knowledge_sources_deleted(Connection& connection, const std::vector<std::string>& ids);

// The table of the stored evidence packs of an owner kind ("qa_turn", "kol_draft"),
// from a fixed map; any other kind refuses with "证据归属无效" (a Refusal).
std::string_view evidence_owner_table(std::string_view kind);

// Whether the id, as written or in its canonical form, is recorded deleted.
bool is_knowledge_source_deleted(Connection& connection, std::string_view id);

// Refuses an evidence pack (its JSON form: "sources" of {id, trust}) that presents a
// deleted source, with "分析依据已被删除，请根据当前资料重新分析" (a Refusal).
void ensure_sources_not_deleted(Connection& connection, const Json& pack);

// True when no citation of the row's citations_json names a recorded deleted source
// (ids compared as written). Anything that cannot be checked counts as unavailable.
bool citations_available(Connection& connection, const Json& row) noexcept;

}  // namespace qalo
