#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

struct ProposalReceipt {
    std::string id;
    std::vector<std::int64_t> proposal_ids;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> undone_at;
};

Json to_json(const ProposalReceipt& receipt);

inline constexpr int receipt_list_limit = 30;

// The newest receipts, undone ones included.
std::vector<ProposalReceipt> query_proposal_receipts(Connection& connection);

// Plays the receipt's changes backwards in one BEGIN IMMEDIATE transaction while every
// row is still as the confirmation left it and nothing later depends on what it
// created; a refusal names the record and leaves everything as it was.
void undo_proposal_receipt(Connection& connection, std::string_view receipt_id);

}  // namespace qalo
