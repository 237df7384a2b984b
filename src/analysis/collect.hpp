#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/snapshot.hpp"

namespace qalo {

class CognitionPass;
class Connection;
struct ScopedDirection;

// What a snapshot covers. The four bounds are Unix seconds from local midnights.
struct SnapshotRequest {
    std::string task_kind;
    std::string date;  // "%Y-%m-%d", local
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::int64_t today_start = 0;
    std::int64_t today_end = 0;
    std::string locale = "zh-CN";
    // None: every enabled workspace and the global digest.
    std::optional<std::vector<std::int64_t>> workspace_ids;
    // The pass the digests are built in; none: one of the collection's own.
    CognitionPass* digests = nullptr;
    // The run's one read of the user directions; none: a read of its own.
    const std::vector<ScopedDirection>* directions = nullptr;
};

inline constexpr std::size_t whole_workbench_cap = 200;
inline constexpr std::size_t expert_context_cap = 80;
inline constexpr std::size_t expert_content_chars = 2000;

// The one pass over the database that fills a snapshot, in reading order: brief,
// whole-workbench tasks and calendar, documents, classification memory, digests,
// expert evidence, catalogues, directions and capture links; then coverage and hash.
// Only reads, except that a stale digest is refreshed.
AnalysisSnapshot collect_snapshot_sources(Connection& connection, const SnapshotRequest& request);

// The "kol_note" reference of an expert item; none for an insight.
std::optional<AnalysisSourceRef> expert_note_ref(const Json& item);

// The content of the item cut to 2,000 characters; true when it was cut.
bool cut_expert_content(Json& item);

// A digest as a snapshot cognition entry, its text cut to `chars`.
Json cognition_entry_json(const struct CognitionEntry& entry, std::size_t chars);

}  // namespace qalo
