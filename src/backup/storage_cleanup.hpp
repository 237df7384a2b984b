#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo {
class Clock;
class Connection;
struct DbSession;
}  // namespace qalo

// Cache cleanup by a plan the user previews first, and the thinning of old history.
namespace qalo::backup {

struct CleanupCandidate {
    std::string relative_path;
    std::string category;
    std::uint64_t bytes = 0;
    std::int64_t last_accessed_at = 0;
};

struct CleanupPlan {
    std::string plan_id;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::uint64_t estimated_bytes = 0;
    Json protected_counts;
    std::vector<CleanupCandidate> candidates;
};

struct CleanupResult {
    std::string plan_id;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
};

inline constexpr std::int64_t cleanup_plan_seconds = 600;

// An empty list means the default categories.
CleanupPlan build_cleanup_plan(Connection& connection, std::vector<std::string> categories, Clock& clock);
std::optional<CleanupPlan> find_cleanup_plan(const std::string& plan_id, Clock& clock);
// Files are removed holding no connection; their rows go in short batches through
// `session`, so other writers never wait long.
CleanupResult execute_cleanup_plan(const DbSession& session, const std::string& plan_id, Clock& clock);
CleanupResult execute_cleanup_plan(Connection& connection, const std::string& plan_id, Clock& clock);

Json to_json(const CleanupPlan& plan);
Json to_json(const CleanupResult& result);

// Old activity into daily roll-ups; superseded drafts and decided proposals past 30 days.
// In batches of about a quarter second each, each its own transaction through `session`.
void compact_storage_history(const DbSession& session, Clock& clock);
void compact_storage_history(Connection& connection, Clock& clock);

}  // namespace qalo::backup
