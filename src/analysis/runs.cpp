/*
 * Keeps the database rows of analysis runs: it creates a run together with its request scope,
 * reads both back, ends runs as failed or reused, and lists them. Creating writes the run and its
 * request in one transaction, and the three functions that end a single run change its status and
 * release its rounds in one transaction. For a retry, the scope is first read and checked by
 * get_analysis_run_request, then checked again while the new run is created. The listing also ends
 * runs that have been running for too long.
 */
#include "analysis/runs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/persist_result.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/json_rows.hpp"
#include "db/recovery.hpp"
#include "matters/inbox_items.hpp"
#include "secretary/rounds.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "works/works.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// A macro, so that the literals join at compile time and the listing can append a column of its
// own. The sixteen columns are read by position, 0 to 15, in run_from_row; a new one means
// changing that function and the listing's index 16 too. The subquery gives the id of the run that
// retried this one, or NULL.
#define QALO_RUN_COLUMNS                                                                                       \
    "SELECT id,trigger,status,period_start,period_end,provider_model_id,started_at,finished_at,source_counts_json," \
    "snapshot_hash,summary,brief_id,error_code,error_message,created_at,"                                        \
    "(SELECT q.run_id FROM analysis_run_requests q WHERE q.retry_of=analysis_runs.id)"
// Ends in a space so that a WHERE clause can be appended directly.
constexpr std::string_view run_columns = QALO_RUN_COLUMNS " FROM analysis_runs ";

// Opens no transaction: callers run it inside theirs, so the release is committed together with
// the run's new status. It does nothing when no round names this run.
void free_run_rounds(Connection& connection, std::int64_t run_id) {
    connection.execute("UPDATE secretary_rounds SET active_run=NULL WHERE active_run=?1", run_id);
}

AnalysisRun run_from_row(const Statement& row) {
    return AnalysisRun{row.get_int(0),       row.get_text(1),      row.get_text(2),      row.get_opt_int(3),
                       row.get_opt_int(4),   row.get_opt_int(5),   row.get_int(6),       row.get_opt_int(7),
                       row.get_opt_text(8),  row.get_opt_text(9),  row.get_opt_text(10), row.get_opt_int(11),
                       row.get_opt_text(12), row.get_opt_text(13), row.get_int(14),      row.get_opt_int(15)};
}

// Used for both the listed copy and the stored row, so the two read alike.
constexpr std::string_view interrupted_message = "应用中断或旧版本未执行该分析";

// A run can be retried once. If run 9 retried run 7, another retry of 7 is refused with a pointer
// to 9; should 9 fail, it can be retried in its turn.
void refuse_second_retry(Connection& connection, std::int64_t run_id) {
    const auto retry = connection.query_int("SELECT run_id FROM analysis_run_requests WHERE retry_of=?1", run_id);
    if (retry) throw Refusal("analysis.already_retried", fmt::format("这次分析已经重试过，请查看重试的分析 #{}", *retry), {{"id", std::to_string(*retry)}});
}

}  // namespace

// Absent values are written as null instead of being left out, so the set of keys does not depend
// on how far the run got.
Json to_json(const AnalysisRun& run) {
    Json out = Json::object();
    out["id"] = run.id;
    out["trigger"] = run.trigger;
    out["status"] = run.status;
    out["period_start"] = json_or_null(run.period_start);
    out["period_end"] = json_or_null(run.period_end);
    out["provider_model_id"] = json_or_null(run.provider_model_id);
    out["started_at"] = run.started_at;
    out["finished_at"] = json_or_null(run.finished_at);
    out["source_counts_json"] = json_or_null(run.source_counts_json);
    out["snapshot_hash"] = json_or_null(run.snapshot_hash);
    out["summary"] = json_or_null(run.summary);
    out["brief_id"] = json_or_null(run.brief_id);
    out["error_code"] = json_or_null(run.error_code);
    out["error_message"] = json_or_null(run.error_message);
    out["created_at"] = run.created_at;
    out["retried_by"] = json_or_null(run.retried_by);
    return out;
}

// An unknown id gives nullopt, not an error; the callers here turn that into not_found themselves.
std::optional<AnalysisRun> get_analysis_run(Connection& connection, std::int64_t id) {
    Statement row = connection.query(std::string(run_columns) + "WHERE id=?1", id);
    if (!row.step()) return std::nullopt;
    return run_from_row(row);
}

AnalysisRun insert_analysis_run(Connection& connection, std::string_view trigger, std::optional<std::int64_t> period_start,
                                std::optional<std::int64_t> period_end) {
    // The time is bound once for two columns, so a new run's started_at equals its created_at.
    connection.execute(
        "INSERT INTO analysis_runs (trigger,status,period_start,period_end,started_at,created_at) "
        "VALUES (?1,'running',?2,?3,?4,?4)",
        trigger, period_start, period_end, unix_now());
    // last_insert_rowid belongs to this connection, so no other insert may come between the two
    // statements.
    auto run = get_analysis_run(connection, connection.last_insert_rowid());
    if (!run) throw DbError::not_found("analysis_run");
    return *run;
}

// The global scope matches neither branch and passes unchecked. A workspace scope needs a folder,
// a work or both; each id given is checked on its own, and whether the two belong together is not
// looked at here.
void validate_analysis_scope(Connection& connection, const AnalysisRequestScope& scope) {
    if (const auto* inbox = std::get_if<InboxScope>(&scope)) {
        const auto item = get_inbox_item(connection, inbox->inbox_id);
        if (!item) throw Refusal("analysis.inbox_item_gone", "原收件箱记录已不存在，请从当前事项重新整理");
        if (item->processed_at) throw Refusal("analysis.inbox_item_processed", "原收件箱记录已处理，请查看已有事项");
    } else if (const auto* workspace = std::get_if<WorkspaceScope>(&scope)) {
        if (!workspace->workspace_id && !workspace->work_id) throw Refusal("analysis.scope_empty", "原项目整理范围为空，请重新选择项目或目录");
        if (workspace->workspace_id) {
            const auto row = get_workspace(connection, *workspace->workspace_id);
            if (!row) throw Refusal("analysis.workspace_gone", "原工作目录已不存在，请从当前项目重新整理");
            if (!row->enabled) throw Refusal("analysis.workspace_disabled", "原工作目录已停用，请核对后重新整理");
        }
        if (workspace->work_id) {
            const auto work = get_work(connection, *workspace->work_id);
            if (!work) throw Refusal("analysis.work_gone", "原项目已不存在，请重新选择项目");
            if (work->status == "archived") throw Refusal("analysis.work_archived", "原项目已归档，请核对后重新整理");
        }
    }
}

AnalysisRun create_analysis_run_with_request(Connection& connection, std::string_view trigger,
                                             std::optional<std::int64_t> period_start,
                                             std::optional<std::int64_t> period_end, const AnalysisRequestScope& scope,
                                             std::optional<std::int64_t> retry_of) {
    // An immediate transaction takes SQLite's write lock before the checks, so no other connection
    // can add a retry or change the scope between check and insert. If a check throws, the commit
    // is not reached, and a run is not left without its request.
    WriteTransaction transaction = begin_immediate(connection);
    if (retry_of) refuse_second_retry(connection, *retry_of);
    validate_analysis_scope(connection, scope);
    AnalysisRun run = insert_analysis_run(connection, trigger, period_start, period_end);
    connection.execute(
        "INSERT INTO analysis_run_requests(run_id,task_kind,scope_json,created_at,retry_of) VALUES(?1,?2,?3,?4,?5)",
        run.id, request_scope_task_kind(scope), request_scope_json_text(scope), unix_now(), retry_of);
    commit_transaction(transaction);
    return run;
}

AnalysisRequestScope get_analysis_run_request(Connection& connection, std::int64_t run_id) {
    const auto run = get_analysis_run(connection, run_id);
    if (!run) throw DbError::not_found("analysis_run");
    // Refuses every status but failed, so a reused run cannot be retried either.
    if (run->status != "failed") throw Refusal("analysis.run_not_failed", "此分析仍在进行或已有结果，请先查看已有建议");
    refuse_second_retry(connection, run_id);
    Statement row = connection.query("SELECT task_kind,scope_json FROM analysis_run_requests WHERE run_id=?1", run_id);
    if (!row.step()) throw Refusal("analysis.scope_not_kept", "旧分析未保存可恢复的原始范围，请回到原项目、目录或收件箱重新整理");
    const std::string task_kind = row.get_text(0);
    AnalysisRequestScope scope;
    // Whatever goes wrong while reading the stored text becomes one refusal that asks the user to
    // choose the scope again.
    try {
        scope = read_request_scope(row.get_text_view(1));
    } catch (const std::exception&) {
        throw Refusal("analysis.scope_unverifiable", "原分析范围无法验证，请重新选择整理范围");
    }
    // The kind is stored beside the scope and can also be worked out from it; if the two differ,
    // neither is used.
    if (task_kind != request_scope_task_kind(scope)) throw Refusal("analysis.task_scope_mismatch", "原分析任务与范围不一致，请重新选择整理范围");
    // The scope was valid when the run was made, but since then the inbox item may have been
    // processed, the folder disabled or the work archived.
    validate_analysis_scope(connection, scope);
    return scope;
}

bool fail_analysis_run(Connection& connection, std::int64_t run_id, std::string_view code, std::string_view message,
                       Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    // The returned flag says whether the status update took effect. The rounds are released in
    // either case, so a run that had already ended does not keep holding them.
    const bool ended = update_analysis_run_status(connection, run_id, "failed", std::nullopt,
                                                  RunError{std::string(code), std::string(message)}, clock);
    free_run_rounds(connection, run_id);
    commit_transaction(transaction);
    return ended;
}

bool close_reused_analysis_run(Connection& connection, std::int64_t run_id, const std::vector<RoundTicket>& tickets,
                               Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    const bool ended =
        update_analysis_run_status(connection, run_id, "reused", std::string(reused_summary), std::nullopt, clock);
    // The rounds count as finished only if this call ended the run and the tickets are still
    // current. This has to come before free_run_rounds, which clears active_run on those rounds.
    if (ended && round_tickets_still_current(connection, run_id, tickets)) finish_round_run(connection, run_id, tickets);
    free_run_rounds(connection, run_id);
    commit_transaction(transaction);
    return ended;
}

// Stores the same status as a reuse, told apart by its summary. It takes no tickets and finishes
// no round: the rounds are only released, so their work remains to be done.
bool close_backed_off_analysis_run(Connection& connection, std::int64_t run_id, Clock& clock) {
    WriteTransaction transaction = begin_immediate(connection);
    const bool ended = update_analysis_run_status(connection, run_id, "reused", std::string(unreadable_backoff_summary),
                                                  std::nullopt, clock);
    free_run_rounds(connection, run_id);
    commit_transaction(transaction);
    return ended;
}

std::vector<AnalysisRun> query_analysis_runs(Connection& connection, std::optional<std::uint64_t> limit,
                                             std::int64_t now) {
    // No limit means 50, 0 becomes 1 and 500 becomes 200. Clamping happens before the cast, so a
    // huge unsigned value cannot turn negative.
    const std::int64_t bound = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit.value_or(50), 1, 200));
    // A run started exactly at the cutoff is not yet stale, as the comparison is strict.
    const std::int64_t cutoff = now - round_run_hold_seconds;
    // The runs that outlived the round hold here are read as interrupted; the round
    // hold also lets another run take their scopes, so nothing of theirs may persist.
    const std::string stale = "status='running' AND started_at<?2" + own_rows("analysis_runs");
    std::vector<AnalysisRun> runs;
    bool any_stale = false;
    // The stale condition refers to ?2, so each statement that includes it must bind the cutoff
    // second. Here its result comes back as column 16, after the run's own columns.
    Statement rows = connection.query(
        std::string(QALO_RUN_COLUMNS ",(") + stale + ") FROM analysis_runs ORDER BY id DESC LIMIT ?1", bound, cutoff);
    while (rows.step()) {
        AnalysisRun run = run_from_row(rows);
        // Changes only the copy being returned, so the caller sees the run as interrupted even if
        // the write below does not succeed.
        if (rows.get_bool(16)) {
            any_stale = true;
            run.status = "failed";
            run.error_code = "interrupted";
            run.error_message = std::string(interrupted_message);
            run.finished_at = now;
        }
        runs.push_back(std::move(run));
    }
    // The page may not reach every stale run: with limit 1 and newest run 9, a stale run 4 is
    // found only by this query. It is skipped when the page already showed one. The nullptr fills
    // the unused ?1 so that the cutoff lands on ?2.
    if (!any_stale && connection.query_int("SELECT EXISTS(SELECT 1 FROM analysis_runs WHERE " + stale + ")", nullptr,
                                           cutoff) != 1) {
        return runs;
    }
    // Apart from the read: a writer on another connection may hold the database for
    // long, and the list must not wait for it.
    connection.set_busy_timeout_ms(0);
    // The update repeats the condition instead of using the ids read above, so a run that ended in
    // the meantime keeps its result.
    try {
        connection.execute("UPDATE analysis_runs SET status='failed',error_code='interrupted',error_message=?3,"
                           "finished_at=?1 WHERE " + stale,
                           now, cutoff, interrupted_message);
    } catch (const DbError&) {
        // Busy now: the next listing writes it.
    }
    // The zero wait must not stay on the connection, or later statements on it would fail at once
    // whenever another writer is active.
    connection.set_busy_timeout_ms(5000);
    return runs;
}

// Gives JSON null both for an unknown run and for one without a stored output. The status comes
// from the run's row, so it is the current one.
Json get_analysis_output(Connection& connection, std::int64_t run_id) {
    const std::vector<Json> rows = query_json_rows(
        connection,
        "SELECT o.run_id,o.raw_output,o.warnings_json,o.created_at,r.status FROM analysis_outputs o "
        "JOIN analysis_runs r ON r.id=o.run_id WHERE o.run_id=?1",
        {run_id});
    return rows.empty() ? Json(nullptr) : rows.front();
}

}  // namespace qalo
