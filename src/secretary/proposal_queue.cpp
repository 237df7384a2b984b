/*
 * Changes stored AI proposals on the user's behalf, with `updated_at` serving as an optimistic
 * lock token. A caller hands back the token it last read, the write goes through only while the
 * row still carries it, and the row that comes back holds the new token for the next call. Saving,
 * deferring, reclassifying and rejecting need a pending proposal, resolving needs a confirmed one,
 * and deletion takes whatever is not yet deleted. Deferral is no status of its own: the row stays
 * pending and `deferred_at` marks it.
 */
#include "secretary/proposal_queue.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "contracts/proposal_payload.hpp"
#include "db/connection.hpp"
#include "knowledge/classification_memory.hpp"
#include "secretary/json_values.hpp"
#include "secretary/record_snapshot.hpp"
#include "util/clock.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// Shared by guarded updates that end with zero changed rows, which can mean a missing id, a
// proposal already decided or an outdated token; the count alone does not tell them apart.
constexpr std::string_view stale_pending = "proposal is stale or no longer pending";
constexpr std::string_view changed_record = "这条记录已变化，请刷新后操作";
constexpr std::size_t note_limit = 2000;

// The kinds a proposal can be moved to; the match is exact and case-sensitive.
constexpr std::string_view proposal_kinds[] = {"work", "task", "inbox", "waiting", "calendar", "kol_insight",
                                               "resume_point"};
// Stored as codes in review_decisions; reject_proposal files any other reason text under
// "unspecified".
constexpr std::string_view reject_reasons[] = {"not_now",      "duplicate",     "unspecified",
                                               "already_done", "misunderstood", "wrong_category"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// A negative clock reading counts as 0, so no negative time is written from here.
std::int64_t now_of(Clock& clock) { return std::max<std::int64_t>(clock.now(), 0); }

// The row after a guarded write; one that vanished meanwhile is NotFound "proposal".
AiProposal reread(Connection& connection, std::int64_t id) {
    auto proposal = get_ai_proposal(connection, id);
    if (!proposal) throw DbError::not_found("proposal");
    return std::move(*proposal);
}

// Callers run this inside the transaction that changes the proposal, so the decision and the new
// state are stored together.
void insert_review_decision(Connection& connection, std::int64_t id, std::string_view code, std::string_view note,
                            std::int64_t at) {
    connection.execute("INSERT INTO review_decisions(proposal_id,reason_code,note,created_at) VALUES(?1,?2,?3,?4)", id,
                       code, note, at);
}

}  // namespace

std::int64_t next_proposal_token(std::int64_t now, std::int64_t expected_updated_at) {
    // With now at 100, an expected token of 100 gives 101, one of 250 gives 251 and one of 40
    // gives 100. The largest value is kept as it is because adding one would overflow a signed
    // integer, which is undefined behaviour.
    const std::int64_t bumped =
        expected_updated_at == std::numeric_limits<std::int64_t>::max() ? expected_updated_at : expected_updated_at + 1;
    return std::max(now, bumped);
}

std::optional<std::string> normalize_correction_note(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*note);
    if (trimmed.empty()) return std::nullopt;
    // Counted after trimming, so surrounding blanks do not use up the limit; exactly 2000
    // characters still pass.
    if (char_count(trimmed) > note_limit) throw Refusal("secretary.note_too_long", "补充意见请控制在 2000 字以内");
    return std::string(trimmed);
}

// Stores the title and payload text as given, with neither the trimming nor the payload check of
// reclassify_ai_proposal. Setting `user_edited` records that the content is no longer purely the
// model's.
AiProposal save_ai_proposal_draft(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                  std::string_view title, std::string_view payload_json, Clock& clock) {
    const int changed = connection.execute(
        "UPDATE ai_proposals SET title=?1,payload_json=?2,user_edited=1,updated_at=?3 WHERE id=?4 AND "
        "status='pending' AND updated_at=?5",
        title, payload_json, next_proposal_token(now_of(clock), expected_updated_at), id, expected_updated_at);
    if (changed == 0) throw Refusal("secretary.proposal_stale", std::string(stale_pending));
    return reread(connection, id);
}

AiProposal mark_ai_proposal_deferred(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                     Clock& clock) {
    // The token also serves as the deferral time, so `deferred_at` can lie past the clock when the
    // old token was not behind it. Deferring an already deferred proposal is accepted and moves
    // the time forward.
    const int changed = connection.execute(
        "UPDATE ai_proposals SET deferred_at=?1,updated_at=?1 WHERE id=?2 AND status='pending' AND updated_at=?3",
        next_proposal_token(now_of(clock), expected_updated_at), id, expected_updated_at);
    if (changed == 0) throw Refusal("secretary.proposal_stale", std::string(stale_pending));
    return reread(connection, id);
}

// Kind, work, title and payload are replaced together, since a payload is only valid for its own
// kind. `suggested_kind` and `suggested_work_id` stay untouched, which keeps the model's first
// choice available as feedback when the proposal is rejected.
AiProposal reclassify_ai_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                  std::string_view kind, std::optional<std::int64_t> work_id, std::string_view title,
                                  std::string_view payload_json, Clock& clock) {
    if (!is_one_of(kind, proposal_kinds)) throw Refusal("secretary.proposal_kind_invalid", "invalid proposal kind");
    const std::string_view trimmed_title = trim_white_space(title);
    if (trimmed_title.empty()) throw Refusal("secretary.proposal_title_required", "proposal title is required");
    const Json payload = Json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) throw Refusal("secretary.proposal_payload_not_json", "proposal payload must be valid json");
    if (auto fault = validate_proposal_payload(kind, payload)) throw Refusal("secretary.proposal_payload_invalid", *fault, {{"detail", *fault}});
    // Sees the work id as the caller passed it, before the next line drops it for kinds stored
    // without one.
    check_item_work_target(connection, kind, work_id);
    // Proposals of kind "work" and "inbox" are stored without a work, even when the caller names
    // one.
    const std::optional<std::int64_t> stored_work = kind == "work" || kind == "inbox" ? std::nullopt : work_id;

    JoinOrBeginTransaction transaction(connection);
    // SQLite evaluates every right-hand side against the old row, so `kind<>?1` compares the
    // previous kind although `kind` is assigned in the same statement. A changed kind turns an
    // update into a create without target, because the old target id belongs to another table; an
    // unchanged kind keeps both. Clearing `deferred_at` brings a deferred proposal back among the
    // open ones.
    const int changed = connection.execute(
        "UPDATE ai_proposals SET operation=CASE WHEN kind<>?1 THEN 'create' ELSE operation END,target_id=CASE WHEN "
        "kind<>?1 THEN NULL ELSE target_id END,kind=?1,work_id=?2,title=?3,payload_json=?4,user_edited=1,"
        "deferred_at=NULL,updated_at=?5 WHERE id=?6 AND status='pending' AND updated_at=?7",
        kind, stored_work, trimmed_title, payload_json, next_proposal_token(now_of(clock), expected_updated_at), id,
        expected_updated_at);
    if (changed == 0) throw Refusal("secretary.proposal_stale", std::string(stale_pending));
    // The round logic files the proposal again under its new kind and work.
    connection.execute("DELETE FROM secretary_proposal_scopes WHERE proposal_id=?1", id);
    AiProposal proposal = reread(connection, id);
    transaction.commit();
    return proposal;
}

AiProposal defer_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                          const std::optional<std::string>& note, Clock& clock) {
    // Checked before the transaction begins, so a note that is too long is refused without taking
    // the write lock.
    const auto checked_note = normalize_correction_note(note);
    WriteTransaction transaction = begin_immediate(connection);
    AiProposal proposal = mark_ai_proposal_deferred(connection, id, expected_updated_at, clock);
    // Without a note no decision row is written; the deferral then shows only on the proposal
    // itself.
    if (checked_note) insert_review_decision(connection, id, "not_now", *checked_note, now_of(clock));
    commit_transaction(transaction);
    return proposal;
}

AiProposal clear_proposal_deferral(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                   Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    // A pending proposal that is not deferred is refused too, so a repeated call does not move the
    // token again.
    const int changed = connection.execute(
        "UPDATE ai_proposals SET deferred_at=NULL,updated_at=?1 WHERE id=?2 AND status='pending' AND updated_at=?3 AND "
        "deferred_at IS NOT NULL",
        next_proposal_token(now_of(clock), expected_updated_at), id, expected_updated_at);
    if (changed == 0) throw Refusal("secretary.proposal_changed", "建议已变化或已处理，请刷新后再查看");
    AiProposal proposal = reread(connection, id);
    commit_transaction(transaction);
    return proposal;
}

void reject_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                     const std::optional<std::string>& reason, const std::optional<std::string>& note, Clock& clock) {
    const auto checked_note = normalize_correction_note(note);
    const auto proposal = get_ai_proposal(connection, id);
    if (!proposal) throw DbError::not_found("proposal");
    // Answers an outdated request before the write lock is taken. The row can still change between
    // this read and the transaction, so the update below repeats both conditions and is the check
    // that decides.
    if (proposal->status != "pending" || proposal->updated_at != expected_updated_at) {
        throw Refusal("secretary.proposal_stale", std::string(stale_pending));
    }
    const std::int64_t now = now_of(clock);
    WriteTransaction transaction = begin_immediate(connection);
    const int changed = connection.execute(
        "UPDATE ai_proposals SET status='rejected',decided_at=?1,updated_at=?1 WHERE id=?2 AND status='pending' AND "
        "updated_at=?3",
        now, id, expected_updated_at);
    if (changed == 0) throw Refusal("secretary.proposal_stale", std::string(stale_pending));
    const bool known_reason = reason && is_one_of(*reason, reject_reasons);
    const std::string code = known_reason ? *reason : "unspecified";
    // The user's note wins; otherwise an unknown reason is kept as the note. Reason "too vague"
    // without a note is stored as code "unspecified" with note "too vague", while "duplicate"
    // without a note gets an empty one.
    const std::string decision_note = checked_note ? *checked_note : (reason && !known_reason ? *reason : "");
    insert_review_decision(connection, id, code, decision_note, now);
    // Only these two reasons say that the classification itself was wrong. The feedback carries
    // the suggested kind and work rather than the current ones, as the user may have reclassified
    // the proposal since. A payload that does not parse is passed on as an empty object.
    if (code == "misunderstood" || code == "wrong_category") {
        const Json payload = Json::parse(proposal->payload_json, nullptr, false);
        record_classification_feedback(connection,
                                       {proposal->id, proposal->title, proposal->suggested_kind,
                                        proposal->suggested_work_id, proposal->source_refs_json},
                                       std::nullopt, std::nullopt, payload.is_discarded() ? Json::object() : payload,
                                       ClassificationFeedback::rejected);
    }
    // Written in the same transaction as the rejection, so the activity log has no entry for a
    // rejection that was not committed.
    connection.execute(
        "INSERT INTO activity_events(timestamp,event_type,entity_type,entity_id,display_text) "
        "VALUES(?1,'ai.proposal.rejected','proposal',?2,'AI proposal rejected')",
        now, id);
    commit_transaction(transaction);
}

// Accepts every status but "deleted", so callers that need a particular one check it themselves.
// The answer holds only as long as nobody else can write, which is why the deleting and resolving
// functions call it inside their immediate transaction.
AiProposal get_current_proposal(Connection& connection, std::int64_t id, std::int64_t expected_updated_at) {
    auto proposal = get_ai_proposal(connection, id);
    if (!proposal) throw DbError::not_found("建议记录");
    if (proposal->updated_at != expected_updated_at || proposal->status == "deleted") {
        throw Refusal("secretary.record_changed", std::string(changed_record));
    }
    return std::move(*proposal);
}

void delete_proposal_checked(Connection& connection, std::int64_t id, std::int64_t expected_updated_at, Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    get_current_proposal(connection, id, expected_updated_at);
    // Needs no token condition: the immediate transaction has held the write lock since the check
    // above. The row stays in the table with a new status, and the list queries filter it out.
    connection.execute(
        "UPDATE ai_proposals SET status='deleted',decided_at=?1,updated_at=MAX(updated_at+1,?1) WHERE id=?2",
        now_of(clock), id);
    commit_transaction(transaction);
}

AiProposal resolve_proposal_target(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                   Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    const AiProposal proposal = get_current_proposal(connection, id, expected_updated_at);
    if (proposal.status != "confirmed") throw Refusal("secretary.resolve_before_confirm", "请先采纳建议，再标记已解决");
    const std::int64_t now = now_of(clock);
    // A confirmed proposal without a recorded outcome skips this step and is still resolved, as is
    // one whose outcome is of another kind; that item is left as it is.
    if (proposal.applied_kind && proposal.applied_id) {
        if (*proposal.applied_kind == "waiting") {
            // COALESCE keeps the time of an item that was already resolved. The token rises by at
            // least one: 100 becomes 101 when now is 100 or less, and 200 when now is 200.
            connection.execute(
                "UPDATE waiting_items SET status='resolved',resolved_at=COALESCE(resolved_at,?1),"
                "updated_at=MAX(updated_at+1,?1) WHERE id=?2",
                now, *proposal.applied_id);
        } else if (*proposal.applied_kind == "task") {
            // Same rule as for a waiting item: an earlier completion time survives. The number of
            // changed rows is not looked at, so a task deleted meanwhile does not stop the
            // proposal from being resolved.
            connection.execute(
                "UPDATE tasks SET status='done',completed_at=COALESCE(completed_at,?1),updated_at=MAX(updated_at+1,?1) "
                "WHERE id=?2",
                now, *proposal.applied_id);
        }
    }
    connection.execute(
        "UPDATE ai_proposals SET status='resolved',decided_at=?1,updated_at=MAX(updated_at+1,?1) WHERE id=?2 AND "
        "status='confirmed'",
        now, id);
    AiProposal resolved = reread(connection, id);
    commit_transaction(transaction);
    return resolved;
}

Json get_proposal_current_record(Connection& connection, std::int64_t id) {
    const auto proposal = get_ai_proposal(connection, id);
    if (!proposal) throw DbError::not_found("proposal");
    if (proposal->operation != "update" || !proposal->target_id) return nullptr;
    // The current kind fits the target id because reclassify_ai_proposal drops the target whenever
    // the kind changes.
    auto snapshot = snapshot_entity_json(connection, proposal->kind, *proposal->target_id);
    return snapshot ? std::move(*snapshot) : Json(nullptr);
}

}  // namespace qalo
