#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "confirmation/apply_proposal.hpp"
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

class Connection;

// One proposal of a confirmation as the user reviewed it.
struct ConfirmationItem {
    std::int64_t id = 0;
    std::int64_t expected_updated_at = 0;
    std::optional<std::string> correction_note;
    std::optional<std::string> current_record_token;
    std::optional<Json> edited_payload;
};

struct GroupConfirmation {
    std::string receipt_id;
    std::vector<ProposalApplyResult> results;
};

Json to_json(const GroupConfirmation& confirmation);

inline constexpr std::size_t max_confirmation_items = 20;

// All items applied in one BEGIN IMMEDIATE transaction whose row changes become one
// undoable receipt, or nothing at all.
GroupConfirmation confirm_proposals_with_receipt(Connection& connection, const std::vector<ConfirmationItem>& items);

ProposalApplyResult confirm_single_proposal(Connection& connection, ConfirmationItem item);

}  // namespace qalo
