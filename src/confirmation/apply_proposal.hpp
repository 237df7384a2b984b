#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct AiProposal;

// One applied proposal; the confirmation fills in the receipt id.
struct ProposalApplyResult {
    std::int64_t proposal_id = 0;
    std::string kind;
    std::int64_t target_id = 0;
    std::string receipt_id;
};

Json to_json(const ProposalApplyResult& result);

// Readers of the effective payload's members.
std::optional<std::string> payload_text(const Json& payload, std::string_view member);
std::optional<std::int64_t> payload_int(const Json& payload, std::string_view member);
bool payload_has(const Json& payload, std::string_view member);
// The first member holding a string that is not blank, as stored.
std::optional<std::string> first_filled_text(const Json& payload, std::initializer_list<std::string_view> members);
// Ids of the inbox items the references cite, in order, repeats kept.
std::vector<std::int64_t> cited_inbox_ids(std::string_view source_refs_json);

// Applies one pending proposal inside the caller's open transaction: the record of its
// kind, the shared bookkeeping, the proposal marked confirmed with its outcome and
// activity. Never begins, commits or rolls back.
ProposalApplyResult apply_proposal(Connection& connection, std::int64_t proposal_id, std::int64_t expected_updated_at,
                                   const std::optional<Json>& edited_payload);

// The expert insight of a kol_insight proposal, created or updated; its id.
std::int64_t apply_insight_proposal(Connection& connection, const AiProposal& proposal, const Json& payload,
                                    std::int64_t now);

// Ties a confirmed work to its proposal's folder and cited documents; adds, never removes.
void link_work_sources(Connection& connection, const AiProposal& proposal, std::int64_t work_id, std::int64_t now);

}  // namespace qalo
