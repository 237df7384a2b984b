#pragma once
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qalo
