#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/snapshot.hpp"

namespace qalo {

class Connection;

// The model's stated input limit in tokens: the smaller of its context window and its
// maximum input; none when the route does not resolve or the model states neither.
std::optional<std::uint32_t> route_token_limit(Connection& connection, const std::string& task_kind);

struct DocumentBudget {
    std::uint32_t chars = 0;
    std::uint32_t files = 0;
};

// Characters (limit − 8,000) / 4, at most 160,000, and one file per 4,000 of them, at
// most 32; without a limit 40,000 and 8 (broad kinds) or 12,000 and 4.
DocumentBudget document_budget(std::optional<std::uint32_t> token_limit, bool broad);

// The excerpt of the text for the query, never longer than `limit` characters.
std::string excerpt_within(const std::string& text, const std::string& query, std::uint32_t limit);

bool is_broad_task_kind(const std::string& task_kind);

struct SnapshotDocuments {
    std::vector<AnalysisDocument> documents;
    Json unavailable = Json::array();
    std::uint32_t chars_placed = 0;
    DocumentBudget budget;
    std::optional<std::uint32_t> token_limit;
};

// The indexed documents of the enabled workspaces (those listed, when a list is
// given): up to 100 readable ones per workspace ranked by the period and by what the
// user recently did there, interleaved across workspaces, the budgeted ones with an
// excerpt of their cached text. Appends the workspace and document references and
// the "document_metadata", "document_text" and "document_unread" counts.
SnapshotDocuments collect_snapshot_documents(Connection& connection, const std::string& task_kind,
                                             std::int64_t period_start, std::int64_t period_end,
                                             const std::optional<std::vector<std::int64_t>>& workspace_ids,
                                             std::vector<AnalysisSourceRef>& refs, CounterMap& truncated);

}  // namespace qalo
