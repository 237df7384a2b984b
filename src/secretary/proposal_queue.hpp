#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secretary/proposals.hpp"
#include "util/json.hpp"

namespace qalo {

class Clock;
class Connection;

// The token a changed proposal receives: the later of now and the expected token plus
// one (held at the largest value), so it rises even twice within a second.
std::int64_t next_proposal_token(std::int64_t now, std::int64_t expected_updated_at);

// A trimmed note, none when blank; more than 2000 characters fails with
// "补充意见请控制在 2000 字以内".
std::optional<std::string> normalize_correction_note(const std::optional<std::string>& note);

// Edits of a pending proposal; each refuses a changed or decided one with
// "proposal is stale or no longer pending" and answers the row as stored.
AiProposal save_ai_proposal_draft(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                  std::string_view title, std::string_view payload_json, Clock& clock);
AiProposal mark_ai_proposal_deferred(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                     Clock& clock);
// Checks kind, title, payload and work first; the row update and the removal of its
// scope links share one transaction (the caller's, or its own).
AiProposal reclassify_ai_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                  std::string_view kind, std::optional<std::int64_t> work_id, std::string_view title,
                                  std::string_view payload_json, Clock& clock);

// The user's decisions short of confirming; each in its own BEGIN IMMEDIATE transaction.
AiProposal defer_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                          const std::optional<std::string>& note, Clock& clock);
AiProposal clear_proposal_deferral(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                   Clock& clock);
void reject_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                     const std::optional<std::string>& reason, const std::optional<std::string>& note, Clock& clock);

// The proposal at the expected token and not deleted (NotFound "建议记录", else
// "这条记录已变化，请刷新后操作").
AiProposal get_current_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at);
void delete_proposal_checked(Connection& connection, std::int64_t id, std::int64_t expected_updated_at, Clock& clock);
// A confirmed proposal becomes resolved and so do the task or waiting item it created.
AiProposal resolve_proposal_target(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                   Clock& clock);

// For an update proposal with a target, {record, token} of the target as it is now, or
// null when it is gone; null for every other proposal. A missing proposal is NotFound
// "proposal".
Json get_proposal_current_record(Connection& connection, std::int64_t id);

}  // namespace qalo
