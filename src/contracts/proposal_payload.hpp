#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

// The payload rules of one proposal by kind; the same checks run when a model answer
// is read, when a pending proposal is reclassified and when one is confirmed.
namespace qalo {

// None when the payload passes, else the first fault's text.
std::optional<std::string> validate_proposal_payload(std::string_view kind, const Json& payload);

// The expert-insight members of a kol_insight payload, by themselves.
std::optional<std::string> validate_insight_fields(const Json& payload);

}  // namespace qalo
