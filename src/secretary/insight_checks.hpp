#pragma once
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qalo {

struct ProposalContract;

// A kol_insight proposal against the snapshot document: the expert named in the
// user's own words, the quoted record among the proposal's references, an update
// naming exactly one listed insight. Stamps the expert's (and the insight's) revision
// and keeps an updated insight's title. A null document means the conversion failed.
std::optional<std::string> validate_insight_proposal(ProposalContract& proposal, const Json* document);

}  // namespace qalo
