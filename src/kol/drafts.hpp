#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/expert_organization.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;

// Drafts with the expert's name: pending first, then newest first. An expert id
// leaves out the cross-expert drafts.
std::vector<Json> query_kol_drafts(Connection& connection, std::optional<std::int64_t> expert_id);

// Follow-ups whose record is still open (task not done, waiting item open, event not
// over, inbox item unprocessed), ordered by their time, untimed first.
std::vector<Json> query_kol_followups(Connection& connection, std::optional<std::int64_t> expert_id, std::int64_t now);

// The expert a follow-up belongs to: the draft's, or else the one expert of the
// cited notes; none for a shared follow-up.
std::optional<std::int64_t> resolve_action_expert(std::optional<std::int64_t> draft_expert,
                                                  const std::vector<Citation>& citations, const EvidencePack& pack);

// Stores a pending draft after checking its evidence is still undeleted; answers its id.
std::int64_t insert_kol_draft(Connection& connection, std::optional<std::int64_t> expert_id, std::string_view purpose,
                              const KolOutput& payload, const EvidencePack& pack);

// "save" keeps the checked payload pending; "confirm" turns it into insights and
// follow-up records; "reject" closes it. One transaction; answers the draft row.
Json review_kol_draft(Connection& connection, std::int64_t id, std::int64_t revision, std::string_view decision,
                      std::string_view payload);

bool is_kol_purpose(std::string_view purpose);

}  // namespace qalo
