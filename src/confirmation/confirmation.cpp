/*
 * Applies a batch of reviewed proposals in one transaction and stores the row changes as a single
 * receipt. confirm_proposals_with_receipt checks the selection, applies the items in order while a
 * ChangeCapture records them, then links scopes, resets work rounds, writes the receipt and
 * commits. An exception at any step before the commit abandons the whole batch. A single
 * confirmation takes the same path as a batch of one.
 */
#include "confirmation/confirmation.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "confirmation/change_capture.hpp"
#include "db/connection.hpp"
#include "secretary/proposal_queue.hpp"
#include "secretary/proposals.hpp"
#include "secretary/record_snapshot.hpp"
#include "secretary/rounds.hpp"
#include "util/coded_error.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// An update proposal confirmed against the record the user compared it with.
void check_record_token(Connection& c, const AiProposal& proposal, const ConfirmationItem& item) {
    // The comparison is optional: an item without a token, or a proposal that is not an update,
    // passes unchecked here.
    if (proposal.operation != "update" || !item.current_record_token) return;
    if (!proposal.target_id) throw Refusal("confirmation.update_record_missing", "更新建议缺少原记录");
    const auto snapshot = snapshot_entity_json(c, proposal.kind, *proposal.target_id);
    // A missing snapshot and a missing or non-string token are treated like a differing token, so
    // a deleted record is refused as changed.
    const Json* token = snapshot && snapshot->contains("token") ? &(*snapshot)["token"] : nullptr;
    if (!token || !token->is_string() || token->get_ref<const std::string&>() != *item.current_record_token) {
        throw Refusal("confirmation.record_changed", "原记录已被修改，请刷新变更对照后重新确认。未覆盖现有内容。");
    }
}

}  // namespace

Json to_json(const GroupConfirmation& confirmation) {
    Json out = Json::object();
    out["receipt_id"] = confirmation.receipt_id;
    out["results"] = Json::array();
    for (const ProposalApplyResult& result : confirmation.results) out["results"].push_back(to_json(result));
    return out;
}

GroupConfirmation confirm_proposals_with_receipt(Connection& c, const std::vector<ConfirmationItem>& items) {
    // The size and duplicate checks run before the transaction begins, so a bad selection never
    // takes the write lock.
    if (items.empty() || items.size() > max_confirmation_items) {
        throw Refusal("confirmation.batch_size", "请选择 1 到 20 条已审阅建议");
    }
    std::set<std::int64_t> ids;
    for (const ConfirmationItem& item : items) {
        if (!ids.insert(item.id).second) throw Refusal("confirmation.batch_duplicate", "选择中有重复建议");
    }
    // The round bookkeeping reads each touched work's rows, spread over every page of the
    // large tables, once per work: with the default cache each work reads them from disk again.
    const ScopedPageCache pages(c, 32 * 1024);
    WriteTransaction transaction = begin_immediate(c);
    GroupConfirmation confirmation;
    std::vector<Change> changes;
    {
        ChangeCapture capture(c);
        confirmation.receipt_id = new_uuid_v4();
        for (const ConfirmationItem& item : items) {
            const auto proposal = get_ai_proposal(c, item.id);
            if (!proposal) throw DbError::not_found("proposal");
            // Runs inside the write transaction, so no other connection can alter the record
            // between check and apply. It sees the record as earlier items of this batch left it.
            check_record_token(c, *proposal, item);
            const auto note = normalize_correction_note(item.correction_note);
            ProposalApplyResult result = apply_proposal(c, item.id, item.expected_updated_at, item.edited_payload);
            if (note) {
                // review_decisions is a captured table and the capture is still active, so this
                // row becomes part of the receipt.
                c.execute("INSERT INTO review_decisions(proposal_id,reason_code,note,created_at) VALUES "
                          "(?1,'corrected',?2,?3)",
                          item.id, *note, unix_now());
            }
            result.receipt_id = confirmation.receipt_id;
            confirmation.results.push_back(std::move(result));
        }
        // Draining removes the triggers, so the scope links and round resets that follow are not
        // recorded in the receipt.
        changes = capture.drain();
    }
    std::vector<AppliedRecord> applied;
    for (const ProposalApplyResult& result : confirmation.results) {
        applied.push_back({result.proposal_id, result.kind, result.target_id});
    }
    link_applied_proposal_scopes(c, applied);
    for (const ProposalApplyResult& result : confirmation.results) reset_proposal_work_round(c, result.proposal_id);

    Json proposal_ids = Json::array();
    for (const ConfirmationItem& item : items) proposal_ids.push_back(item.id);
    // Written in the same transaction as the changes it describes, so neither is stored without
    // the other.
    c.execute("INSERT INTO proposal_receipts(id,proposal_ids_json,changes_json,created_at) VALUES (?1,?2,?3,?4)",
              confirmation.receipt_id, proposal_ids.dump(), changes_to_json_text(changes), unix_now());
    commit_transaction(transaction);
    return confirmation;
}

// front() is valid because a successful batch holds one result per item.
ProposalApplyResult confirm_single_proposal(Connection& c, ConfirmationItem item) {
    GroupConfirmation confirmation = confirm_proposals_with_receipt(c, {std::move(item)});
    return std::move(confirmation.results.front());
}

}  // namespace qalo
