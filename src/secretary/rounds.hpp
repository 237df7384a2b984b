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
struct ScopeLookupCache;

// The state of one scope's round: "running", "waiting_review", "ready" or
// "waiting_progress".
struct RoundStatus {
    std::string scope;
    std::string state;
    std::int64_t pending = 0;
    std::optional<std::int64_t> last_run;
    std::int64_t epoch = 0;
};

// {"scope", "state", "pending", "last_run", "epoch"}.
Json to_json(const RoundStatus& status);

// The admission of one scope to one analysis run.
struct RoundTicket {
    std::string scope;
    std::int64_t epoch = 0;
    std::string fingerprint;
};

// {"scope", "epoch", "fingerprint"}.
Json to_json(const RoundTicket& ticket);

// An admitted run holds its scopes this long after its start at most.
inline constexpr std::int64_t round_run_hold_seconds = 1800;

// Files every proposal without scope rows, or filed under "loose", under its scopes
// (its workspace's works or the workspace itself, else "loose" when it has none).
void assign_loose_proposals(Connection& connection);

// Files loose proposals first; the proposal's scopes in byte order.
std::vector<std::string> proposal_round_scope_list(Connection& connection, std::int64_t proposal_id);

// Creates the scope's round row on first sight (settled when the scope already has
// proposals, or for a record scope while the loose round is settled and unchanged;
// ready otherwise) and brings a baseline of the earlier fingerprint form up to date.
void ensure_round_row(Connection& connection, std::string_view scope, ScopeLookupCache* cache = nullptr);

// True when the baseline is non-empty and equals the current fingerprint of "loose".
bool loose_baseline_is_current(Connection& connection, std::string_view baseline, ScopeLookupCache* cache = nullptr);

// Derives the state in the caller's transaction (the round row may be created).
RoundStatus round_state(Connection& connection, std::string_view scope, Clock& clock, ScopeLookupCache* cache = nullptr);

// round_state in its own BEGIN IMMEDIATE transaction, loose proposals filed first.
RoundStatus read_round_status(Connection& connection, std::string_view scope, Clock& clock);

// Admits the run to every ready scope of the list, in list order, in one BEGIN
// IMMEDIATE transaction. No ready scope closes the run as reused without a model call.
std::vector<RoundTicket> start_round_run(Connection& connection, std::int64_t run_id,
                                         const std::vector<std::string>& scopes, Clock& clock);

// In the persisting transaction: every ticket still holds its round at its epoch for
// this run, its scope kept its fingerprint and no other run's proposal waits there.
bool round_tickets_still_current(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets);

// Settles each ticket's round at the scope's fingerprint now: the ticket's own, as
// round_tickets_still_current confirmed it earlier in the same transaction, with only
// proposal, run and output rows written since.
void finish_round_run(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets);

// The user's completion of a round seen at `expected_epoch`: its pending proposals
// become "completed" and the scope is ready again. A stale epoch, or a round that is
// neither waiting state, fails with "项目状态已变化，请刷新后再完成本轮".
void complete_round(Connection& connection, std::string_view scope, std::int64_t expected_epoch, Clock& clock);

// After a confirmation: every scope of the proposal settles at its fingerprint now.
void reset_proposal_rounds(Connection& connection, std::int64_t proposal_id);

// A confirmed proposal and the record it produced.
struct AppliedRecord {
    std::int64_t proposal_id = 0;
    std::string kind;
    std::int64_t record_id = 0;
};

// Files each applied proposal also under the scope of the record it produced, then
// resets the rounds of every scope they touch, each once, after all are filed.
void link_applied_proposal_scopes(Connection& connection, const std::vector<AppliedRecord>& applied);

// A proposal the user moved to another work makes that work's round ready.
void reset_proposal_work_round(Connection& connection, std::int64_t proposal_id);

// The statuses of a work's round (the work must exist, else NotFound "work"), else of
// a proposal's rounds, else none; each read in its own transaction.
std::vector<RoundStatus> read_secretary_round_status(Connection& connection, std::optional<std::int64_t> work_id,
                                                     std::optional<std::int64_t> proposal_id, Clock& clock);

// The admission steps of the two analysis runs.
std::vector<RoundTicket> admit_global_secretary_round(Connection& connection, std::optional<std::int64_t> inbox_id,
                                                      std::int64_t run_id, Clock& clock);
std::vector<RoundTicket> admit_workspace_secretary_round(Connection& connection, std::optional<std::int64_t> work_id,
                                                         std::optional<std::int64_t> workspace_id, std::int64_t run_id,
                                                         Clock& clock);

}  // namespace qalo
