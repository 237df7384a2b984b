#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_reader.hpp"

// One finding of a weekly or monthly report as the model writes it; what its texts may
// say is the report contract's business.
namespace qalo {

struct Finding {
    std::string category;
    std::optional<std::int64_t> project_id;
    std::string headline;
    std::string change;
    std::string impact;
    std::string next_action;
    std::string certainty;
    std::string horizon;
    std::vector<Json> evidence_refs;  // held unchanged
};

// Strict: nine named members (project_id may be absent), or an array of all nine.
// Throws JsonReadError.
Finding read_finding(const Json& value, const JsonDocument* document);

// All nine members in ascending byte order of their names.
Json to_json(const Finding& finding);

}  // namespace qalo
