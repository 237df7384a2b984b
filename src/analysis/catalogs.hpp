#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The linked record of a clinical link as JSON (task, inbox item, waiting item or
// calendar event); none for another kind or a record that is gone.
std::optional<Json> linked_record_json(Connection& connection, const std::string& kind, std::int64_t id);

// The 100 most recently updated works that are not archived, each with a few related
// terms, its clinical links and up to 20 linked items as context only.
std::vector<Json> build_project_catalog(Connection& connection);

// The unarchived experts (at most 201, by name) with up to 20 of their live insights
// each: not dismissed, not closed by a resolved or deleted proposal, every citation
// still available.
std::vector<Json> collect_expert_insight_catalog(Connection& connection);

}  // namespace qalo
