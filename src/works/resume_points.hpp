#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// Where the user left a work. The newest by created_at, then id, is the work's latest.
struct ResumePoint {
    std::int64_t id = 0;
    std::int64_t work_id = 0;
    std::string current_state;
    std::string next_step;
    std::string remember;
    std::string source;  // manual, ai_draft_confirmed
    std::int64_t created_at = 0;
};

Json to_json(const ResumePoint& point);

// Newest first; empty for a work without points or an id of no work.
std::vector<ResumePoint> query_resume_points_for_work(Connection& connection, std::int64_t work_id);
std::optional<ResumePoint> get_latest_resume_point(Connection& connection, std::int64_t work_id);
// For per-work readers that treat a failed read like a missing point.
std::optional<ResumePoint> query_latest_resume_point(Connection& connection, std::int64_t work_id) noexcept;
// NotFound "resume_point" when the read-back fails.
ResumePoint insert_resume_point(Connection& connection, std::int64_t work_id, std::string_view current_state,
                                std::string_view next_step, std::string_view remember, std::string_view source);
std::vector<ResumePoint> search_resume_points(Connection& connection, std::string_view pattern, std::int64_t limit,
    const std::optional<std::string>& match = std::nullopt);

}  // namespace qalo
