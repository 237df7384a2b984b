#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Clock;
class Connection;

// One row of `ai_proposals` as the front end receives it, with its outcome.
struct AiProposal {
    std::int64_t id = 0;
    std::optional<std::int64_t> analysis_run_id;
    std::string kind;
    std::string suggested_kind;
    std::string operation;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> suggested_work_id;
    std::optional<std::int64_t> workspace_id;
    std::string dedupe_key;
    std::string title;
    std::string payload_json;
    std::string reason;
    std::string source_refs_json;
    std::optional<double> confidence;
    bool user_edited = false;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> decided_at;
    std::optional<std::int64_t> deferred_at;
    std::optional<std::string> applied_kind;
    std::optional<std::int64_t> applied_id;
};

Json to_json(const AiProposal& proposal);

// A model proposal that passed the output contract, as the persisting step stores it.
struct ModelProposal {
    std::int64_t run_id = 0;
    std::string kind;
    std::string operation;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::int64_t> workspace_id;
    std::string dedupe_key;
    std::string title;
    std::string payload_json;
    std::string reason;
    std::string source_refs_json;
    std::optional<double> confidence;
    std::optional<std::int64_t> related_proposal_id;  // read by check_against_closed_proposals
};

// "ai:" and the digest of what the proposal is about, independent of its wording.
std::string proposal_dedupe_key(const Json& payload, std::string_view kind, std::string_view operation,
                                std::optional<std::int64_t> target_id, std::string_view title,
                                std::optional<std::int64_t> work_id, std::optional<std::int64_t> workspace_id);

// The digest of the proposal's payload and evidence; member order, white space and
// the order of the references do not count.
std::string proposal_input_signature(std::string_view payload_json, std::string_view source_refs_json);

// None when the user already closed this very content (confirmed, rejected or
// superseded with the same signature); the pending proposal of the key unchanged when
// there is one; else the new pending proposal.
std::optional<AiProposal> save_model_proposal(Connection& connection, const ModelProposal& proposal, Clock& clock);

std::optional<AiProposal> get_ai_proposal(Connection& connection, std::int64_t id);

// The limit bounds of the three lists.
inline constexpr std::uint64_t proposal_list_max = 500;
inline constexpr std::uint64_t recent_proposal_list_max = 500;
inline constexpr std::uint64_t latest_proposal_list_max = 100;

// Every status but "deleted" (or one exact status), newest change first; the limit is
// clamped to 1..proposal_list_max so that a review of every pending proposal is served.
std::vector<AiProposal> query_ai_proposals(Connection& connection, const std::optional<std::string>& status,
                                           std::uint64_t limit);
// Created at or after the cutoff, newest first, never "deleted"; limit 1..500.
std::vector<AiProposal> query_recent_ai_proposals(Connection& connection, std::int64_t cutoff,
                                                  const std::optional<std::string>& status, std::uint64_t limit);
// The open (pending, not deferred) proposals of the newest completed run that still has
// some, highest confidence first; limit 1..100.
std::vector<AiProposal> query_latest_analysis_proposals(Connection& connection, std::uint64_t limit);

}  // namespace qalo
