/*
 * Stores a model's answer for a run and turns its validated proposals into queued ones. The answer
 * is written before the transaction opens, so a later rollback does not remove it. Inside the
 * transaction the run's status, its round tickets and the readability of the answer are checked in
 * that order, and the first failing check ends the work. Otherwise proposals, their scopes,
 * warnings, summary and final status are committed together. Each path that commits also releases
 * the rounds held by the run.
 */
#include "analysis/persist_result.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/brief_bullets.hpp"
#include "analysis/proposal_validation.hpp"
#include "analysis/snapshot.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "secretary/closed_proposals.hpp"
#include "secretary/proposals.hpp"
#include "secretary/rounds.hpp"
#include "secretary/scopes.hpp"
#include "util/clock.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// A notice with a coded form is stored as that value, otherwise as plain text, so one array can
// hold both.
Json warnings_value(const std::vector<AnswerNotice>& warnings) {
    Json out = Json::array();
    for (const AnswerNotice& w : warnings) out.push_back(w.coded.is_null() ? Json(w.text) : w.coded);
    return out;
}

// Needed because notices are still added after the answer was stored with the first set.
void replace_warnings(Connection& c, std::int64_t run_id, const std::vector<AnswerNotice>& warnings) {
    c.execute("UPDATE analysis_outputs SET warnings_json=?1 WHERE run_id=?2", warnings_value(warnings).dump(), run_id);
}

void release_rounds(Connection& c, std::int64_t run_id) {
    c.execute("UPDATE secretary_rounds SET active_run=NULL WHERE active_run=?1", run_id);
}

// Serialising throws on text that is not valid UTF-8; the proposal is then saved without
// references instead of failing the run.
std::string refs_text(const std::vector<Json>& refs) {
    try {
        Json out = Json::array();
        for (const Json& ref : refs) out.push_back(ref);
        return out.dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

Json refs_value(const std::vector<Json>& refs) {
    Json out = Json::array();
    for (const Json& ref : refs) out.push_back(ref);
    return out;
}

// A create whose title is already a record of its kind (same work for tasks and
// waiting items), letters and digits compared.
bool record_title_exists(Connection& c, const ProposalContract& p) {
    if (p.operation != "create") return false;
    if (p.kind != "work" && p.kind != "task" && p.kind != "waiting") return false;
    // Titles are compared here and not in the query because the normalisation is a C++ function.
    // The queries use IS so that a proposal without a work matches records whose work_id is null,
    // which "=" would not.
    const std::string wanted = normalized_proposal_title(p.title);
    Statement rows = p.kind == "work"   ? c.query("SELECT title FROM works")
                     : p.kind == "task" ? c.query("SELECT title FROM tasks WHERE work_id IS ?1", p.work_id)
                                        : c.query("SELECT title FROM waiting_items WHERE work_id IS ?1", p.work_id);
    while (rows.step()) {
        if (normalized_proposal_title(rows.get_text_view(0)) == wanted) return true;
    }
    return false;
}

// A proposal equal to one the user completed, resolved or deleted (titles trimmed and
// lower-cased by the database); without a work the earlier one must share a scope.
bool closed_duplicate(Connection& c, const ProposalContract& p, const ScopeSet& scopes) {
    // The scopes travel as one JSON array, which json_each expands in the query, so a single
    // parameter serves a set of any size.
    Json scope_list = Json::array();
    for (const std::string& s : scopes) scope_list.push_back(s);
    return c.query_int("SELECT EXISTS(SELECT 1 FROM ai_proposals p WHERE p.work_id IS ?1 AND p.kind=?2 AND "
                       "lower(trim(p.title))=lower(trim(?3)) AND p.status IN ('completed','resolved','deleted') AND "
                       "(?1 IS NOT NULL OR EXISTS(SELECT 1 FROM secretary_proposal_scopes s WHERE s.proposal_id=p.id "
                       "AND s.scope IN (SELECT value FROM json_each(?4)))))",
                       p.work_id, p.kind, p.title, scope_list.dump())
               .value_or(0) != 0;
}

}  // namespace

// The condition on 'running' lets the first ending win: a later call changes nothing and returns
// false. Without an error both error columns are set to null; a message is cut to 300 characters.
bool update_analysis_run_status(Connection& c, std::int64_t run_id, std::string_view status,
                                const std::optional<std::string>& summary, const std::optional<RunError>& error,
                                Clock& clock) {
    std::optional<std::string> code, message;
    if (error) {
        code = error->code;
        message = std::string(take_chars(error->message, 300));
    }
    return c.execute("UPDATE analysis_runs SET status=?1,summary=?2,error_code=?3,error_message=?4,finished_at=?5 "
                     "WHERE id=?6 AND status='running'",
                     status, summary, code, message, clock.now(), run_id) > 0;
}

// Writes the snapshot's figures as they stand, so source counts and hash must be final before the
// call.
void update_analysis_run_inputs(Connection& c, std::int64_t run_id, std::optional<std::int64_t> provider_model_id,
                                const AnalysisSnapshot& snapshot) {
    c.execute("UPDATE analysis_runs SET period_start=?1,period_end=?2,provider_model_id=?3,source_counts_json=?4,"
              "snapshot_hash=?5 WHERE id=?6",
              snapshot.period_start, snapshot.period_end, provider_model_id, snapshot.source_counts.dump(),
              snapshot.snapshot_hash, run_id);
}

// Gives an id when the stored proposal belongs to this run and is not deferred. None is no
// failure: the proposal matched a closed one or an existing record, or the save gave nothing, a
// row of another run or a deferred one. Database errors leave as exceptions.
std::optional<std::int64_t> save_run_proposals(Connection& c, std::int64_t run_id, const ProposalContract& p,
                                               const std::string& dedupe_key, Clock& clock) {
    ModelProposal m;
    m.run_id = run_id;
    m.kind = p.kind;
    m.operation = p.operation;
    m.target_id = p.target_id;
    m.work_id = p.work_id;
    m.workspace_id = p.workspace_id;
    m.dedupe_key = dedupe_key;
    m.title = p.title;
    m.payload_json = p.payload.dump();
    m.reason = p.reason;
    m.source_refs_json = refs_text(p.source_refs);
    // Without a stated confidence the field keeps the default of ModelProposal.
    if (p.confidence) m.confidence = *p.confidence;
    m.related_proposal_id = p.related_proposal_id;
    if (check_against_closed_proposals(c, m)) return std::nullopt;
    if (record_title_exists(c, p)) return std::nullopt;
    const auto saved = save_model_proposal(c, m, clock);
    if (!saved || saved->analysis_run_id != run_id || saved->deferred_at) return std::nullopt;
    return saved->id;
}

namespace {

// The answer stays; the run ends failed with the cause of the lost proposal write.
[[noreturn]] void fail_proposal_write(Connection& c, std::int64_t run_id, std::string_view cause, Clock& clock) {
    const std::string message = fmt::format("回答已保留，但建议队列保存失败：{}；请在整理记录中查看回答。", cause);
    try {
        // The rollback comes first, because a status written inside the transaction would be
        // undone with it. It also takes back the proposals this run had already saved. Errors of
        // either step are swallowed so that the caller still gets the message with the original
        // cause.
        c.execute("ROLLBACK");
    } catch (const DbError&) {
    }
    try {
        update_analysis_run_status(c, run_id, "failed", std::nullopt, RunError{"proposal_write_failed", message}, clock);
    } catch (const DbError&) {
    }
    throw CommandError(message);
}

}  // namespace

std::int64_t persist_analysis_result(Connection& c, std::int64_t run_id, const AnalysisSnapshot& snapshot,
                                     std::string_view answer, Clock& clock) {
    return persist_validated_result(c, run_id, snapshot, answer, validate_analysis_answer(snapshot, answer), clock);
}

std::int64_t persist_validated_result(Connection& c, std::int64_t run_id, const AnalysisSnapshot& snapshot,
                                      std::string_view answer, ValidatedAnswer validated, Clock& clock) {
    // A reference into `validated`, so notices added below count in the final warning total.
    std::vector<AnswerNotice>& warnings = validated.warnings;
    try {
        // If the run already has a stored answer, that one is kept.
        c.execute("INSERT INTO analysis_outputs(run_id,raw_output,warnings_json,created_at) VALUES(?1,?2,?3,?4) "
                  "ON CONFLICT(run_id) DO NOTHING",
                  run_id, answer, warnings_value(warnings).dump(), clock.now());
    } catch (const DbError& e) {
        throw CommandError(fmt::format("模型已返回，但回答保存失败：{}", e.what()));
    }
    // Takes the write lock before the status is read, so no other connection can end the run
    // between the check and the writes.
    WriteTransaction transaction = begin_immediate(c);
    // A run that already ended (failed as stale meanwhile) keeps its outcome and gets
    // no proposals; the answer stays readable.
    if (c.query_text("SELECT status FROM analysis_runs WHERE id=?1", run_id).value_or("") != "running") {
        release_rounds(c, run_id);
        // Committed before the throw, so the release of the rounds outlasts the exception.
        transaction.commit();
        throw CommandError("分析已结束，回答已保留供查看；未写入建议。");
    }
    // Tested ahead of readability, so an unreadable answer about changed items ends as "reused".
    // This ending returns 0 and does not throw, and the rounds are released without being
    // finished.
    if (!round_tickets_still_current(c, run_id, snapshot.round_tickets)) {
        warnings.push_back(notice_of(
            Refusal("analysis.items_changed_during_run", "分析期间事项已变化。旧回答已保留供参考，未据此覆盖当前建议。")));
        replace_warnings(c, run_id, warnings);
        update_analysis_run_status(c, run_id, "reused", "分析期间事项已变化，回答已保留供参考；当前建议未改动。",
                                   RunError{"output_needs_review", "事项已变化，已保留旧回答供查看。"}, clock);
        release_rounds(c, run_id);
        transaction.commit();
        return 0;
    }
    if (validated.unreadable) {
        // Chatter or an error page sent as an answer: no round is spent on it, the
        // baselines stay and the run can be retried; the answer stays readable.
        update_analysis_run_status(c, run_id, "failed", std::nullopt,
                                   RunError{std::string(unreadable_output_code), std::string(unreadable_output_text)},
                                   clock);
        release_rounds(c, run_id);
        transaction.commit();
        throw CommandError(std::string(unreadable_output_text));
    }
    std::set<std::string> admitted;
    // A run without tickets leaves this set empty, and the scope checks below are then skipped.
    for (const RoundTicket& ticket : snapshot.round_tickets) admitted.insert(ticket.scope);
    std::set<std::string> saved_keys;
    std::int64_t saved = 0;
    for (const ProposalContract& p : validated.proposals) {
        ScopeSet scopes = proposal_round_scopes(c, p.kind, p.target_id, p.work_id, refs_value(p.source_refs));
        if (!admitted.empty()) {
            const bool admitted_inbox = std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
                return s.starts_with("inbox:") && admitted.contains(s);
            });
            // A new record made from an admitted inbox item may touch a work outside the round.
            // With scopes inbox:5 and work:9 and just inbox:5 admitted, work:9 is dropped and the
            // proposal goes on; another operation with the same scopes is turned away below.
            if (p.operation == "create" && admitted_inbox) {
                std::erase_if(scopes, [&](const std::string& s) { return s.starts_with("work:") && !admitted.contains(s); });
            }
            if (scopes.empty()) {
                warnings.push_back(notice_of(Refusal("analysis.proposal_outside_round",
                                                     fmt::format("「{}」未对应到本轮可整理事项，保留原文供查看。", p.title),
                                                     {{"title", p.title}})));
                continue;
            }
            // One scope outside the round is enough to refuse: work:1 and work:2 with just work:1
            // admitted gives a notice and no proposal.
            if (std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return !admitted.contains(s); })) {
                warnings.push_back(notice_of(Refusal("analysis.proposal_beyond_round",
                                                     fmt::format("「{}」涉及本轮范围之外或尚待响应的事项，保留原文供查看。", p.title),
                                                     {{"title", p.title}})));
                continue;
            }
        }
        // Skipped without a notice, as are the repeats and the proposals without an id below. It
        // compares the scopes left after the removal above.
        if (closed_duplicate(c, p, scopes)) continue;
        const std::string key =
            proposal_dedupe_key(p.payload, p.kind, p.operation, p.target_id, p.title, p.work_id, p.workspace_id);
        // The same proposal twice in one answer is one proposal.
        if (saved_keys.contains(key)) continue;
        std::optional<std::int64_t> id;
        // Both handlers end in a function that does not return, so a write error stops the whole
        // loop and not just this proposal.
        try {
            id = save_run_proposals(c, run_id, p, key, clock);
        } catch (const Refusal& e) {
            fail_proposal_write(c, run_id, e.message(), clock);
        } catch (const DbError& e) {
            fail_proposal_write(c, run_id, e.what(), clock);
        }
        if (!id) continue;
        for (const std::string& scope : scopes) {
            // A pair that is already stored is ignored, so a proposal that has the scope keeps it
            // once.
            c.execute("INSERT OR IGNORE INTO secretary_proposal_scopes(proposal_id,scope) VALUES(?1,?2)", *id, scope);
        }
        // Recorded after a successful save, so a proposal that gave no id does not block an equal
        // one later in the answer.
        saved_keys.insert(key);
        ++saved;
    }
    // The fallback text counts the proposals saved, not those the answer contained.
    const std::string summary = normalize_brief_bullets(
        validated.summary ? *validated.summary : fmt::format("已生成 {} 条待确认建议", saved), snapshot.locale);
    replace_warnings(c, run_id, warnings);
    std::optional<RunError> review;
    // Notices do not fail the run: it ends "completed" but carries an error code and a message.
    // Two notices and three saved proposals put 2 and 3 into the text.
    if (!warnings.empty()) {
        review = RunError{"output_needs_review",
                          fmt::format("回答已保留，{} 项提示待核对；可确认的建议有 {} 条。请打开整理记录查看。",
                                      warnings.size(), saved)};
    }
    update_analysis_run_status(c, run_id, "completed", summary, review, clock);
    // Reached on the completed path alone; the endings above release the rounds without this step.
    finish_round_run(c, run_id, snapshot.round_tickets);
    release_rounds(c, run_id);
    transaction.commit();
    return saved;
}

}  // namespace qalo
