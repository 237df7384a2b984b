#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The focused works: sorted, without repeats, at most 20, each an existing work.
// Throws DbError (migration for too many, not found for a missing one).
std::vector<std::int64_t> validate_project_ids(Connection& connection, std::vector<std::int64_t> ids);

struct ExpertInput {
    std::optional<std::int64_t> id;        // none creates
    std::optional<std::int64_t> revision;  // the revision the user edited
    std::string name;
    std::string institution;
    std::optional<std::string> department;  // none keeps the stored one on update
    std::string specialty;
    std::vector<std::int64_t> projects;
    bool archived = false;
};

// Creates or changes an expert and replaces its project links; answers the listed row.
Json upsert_kol_expert(Connection& connection, const ExpertInput& input);

// Every expert with note_count, last_contact and project_ids_json; active ones first.
std::vector<Json> query_kol_experts(Connection& connection);

// Whether a quote names `candidate` among the catalogue experts whose names occur in it.
bool expert_identified_in_text(const Json& candidate, const std::vector<Json>& candidates, std::string_view text);

}  // namespace qalo
