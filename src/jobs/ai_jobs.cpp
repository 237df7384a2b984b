/*
 * Keeps background jobs as rows of `ai_jobs`, from admission through finish to display.
 * begin_ai_job reads the running rows and then inserts, so it relies on a surrounding write
 * transaction; start_ai_job supplies one. finish_ai_job moves a running row to completed or
 * failed, and the later calls find nothing left to change. Rows come back through one shared
 * column list and ai_job_from_row, and to_json adds the in-memory progress that the table does not
 * hold.
 */
#include "jobs/ai_jobs.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "jobs/job_progress.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::int64_t finished_rows_kept_seconds = 604'800;

// The column order is a contract with ai_job_from_row, which reads by position: a column added in
// the middle shifts all later indexes there.
constexpr std::string_view job_columns =
    "SELECT id,command,args_json,status,result_json,error,created_at,finished_at,error_code,error_params FROM ai_jobs";

// The `false` turns off parse exceptions, so damaged text comes back as a discarded value and
// shows as null.
Json parsed_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    Json value = Json::parse(*text, nullptr, false);
    return value.is_discarded() ? Json(nullptr) : value;
}

// A completed analysis job whose run needs review carries the run's message; a report
// job whose answer was kept without passing its checks says so, so it is not read as done.
std::optional<std::string> review_note(Connection& connection, std::int64_t job_id, const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // A larger unsigned value would turn negative in the int64 conversion below and could not be a
    // row id.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    // The result is a bare integer that could match a run or a report, so the job's command
    // decides which table it refers to.
    if (auto note = connection.query_text(
            "SELECT r.error_message FROM analysis_runs r JOIN ai_jobs j ON j.id=?1 WHERE r.id=?2 AND "
            "r.error_code='output_needs_review' AND j.command IN "
            "('run_analysis_now','retry_analysis_run','start_workspace_work_draft','organize_inbox_item')",
            job_id, value.get<std::int64_t>())) {
        return note;
    }
    return connection.query_text(
        "SELECT '回答已保留，报告格式或依据待核对' FROM reports r JOIN ai_jobs j ON j.id=?1 WHERE r.id=?2 AND "
        "j.command IN ('generate_report','retry_report') AND json_valid(r.structured_json) AND "
        "json_extract(r.structured_json,'$.review_required')=1",
        job_id, value.get<std::int64_t>());
}

}  // namespace

Json to_json(const AiJob& job) {
    Json out{{"id", job.id},
             {"command", job.command},
             {"args", parsed_or_null(job.args_json)},
             {"status", job.status},
             {"result", parsed_or_null(job.result_json)},
             {"error", job.error ? Json(*job.error) : Json(nullptr)},
             {"created_at", job.created_at},
             {"finished_at", job.finished_at ? Json(*job.finished_at) : Json(nullptr)}};
    // Both parts are needed: a completed job may carry a review note in `error` without a code,
    // and that is no failure.
    if (job.error_code && job.error) {
        Json params = parsed_or_null(job.error_params);
        out["failure"] = {{"code", *job.error_code},
                          {"params", params.is_object() ? std::move(params) : Json::object()},
                          {"text", *job.error}};
    }
    if (job.status == "running") {
        if (auto progress = job_progress(job.id)) out["progress"] = std::move(*progress);
    }
    return out;
}

AiJob ai_job_from_row(const Statement& row) {
    return AiJob{row.get_int(0),      row.get_text(1),     row.get_text(2),  row.get_text(3),     row.get_opt_text(4),
                 row.get_opt_text(5), row.get_int(6),      row.get_opt_int(7), row.get_opt_text(8), row.get_opt_text(9)};
}

AdmittedJob begin_ai_job(Connection& connection, std::string_view command, const Json& args, std::int64_t now) {
    const std::string args_json = canonical_json_text(args);
    if (args_json.size() > max_job_args_bytes) throw Refusal("jobs.args_too_long", job_args_too_long);
    // Canonical text gives equal arguments the same key whatever order their members came in.
    const std::string request_key = sha256_hex(std::string(command) + ":" + args_json);
    // Looked up before the limit, so a repeated request still gets its running job when all slots
    // are taken. Finished rows do not match, so the same work can be run again.
    if (const auto equal = connection.query_int(
            "SELECT id FROM ai_jobs WHERE request_key=?1 AND status='running'", request_key)) {
        return AdmittedJob{get_ai_job(connection, *equal), false};
    }
    if (connection.query_int("SELECT COUNT(*) FROM ai_jobs WHERE status='running'").value_or(0) >= max_running_jobs) {
        throw Refusal("jobs.limit_reached", job_limit_reached);
    }
    connection.execute("DELETE FROM ai_jobs WHERE status!='running' AND finished_at<?1",
                       now - finished_rows_kept_seconds);
    // SQLite needs a LIMIT before OFFSET, and -1 means none. The newest 200 finished rows are
    // skipped and the rest go: of 250, the 50 with the lowest ids.
    connection.execute(
        "DELETE FROM ai_jobs WHERE id IN (SELECT id FROM ai_jobs WHERE status!='running' "
        "ORDER BY id DESC LIMIT -1 OFFSET 200)");
    connection.execute(
        "INSERT INTO ai_jobs(command,request_key,args_json,status,created_at) VALUES (?1,?2,?3,'running',?4)", command,
        request_key, args_json, now);
    return AdmittedJob{get_ai_job(connection, connection.last_insert_rowid()), true};
}

AdmittedJob start_ai_job(Connection& connection, std::string_view command, const Json& args, std::int64_t now,
                         const AdmissionStep& also) {
    // The write lock is taken before the checks, so two callers cannot both count three running
    // jobs and both insert.
    WriteTransaction transaction = begin_immediate(connection);
    AdmittedJob admitted = begin_ai_job(connection, command, args, now);
    if (also) also(connection, admitted);
    transaction.commit();
    return admitted;
}

int finish_ai_job(Connection& connection, std::int64_t id, const JobOutcome& outcome, std::int64_t now) {
    // The status condition lets one finish win; a second one changes 0 rows and leaves the stored
    // outcome alone.
    constexpr std::string_view update =
        "UPDATE ai_jobs SET status=?1,result_json=?2,error=?3,finished_at=?4,error_code=?6,error_params=?7 "
        "WHERE id=?5 AND status='running'";
    if (const auto* failure = std::get_if<UserFailure>(&outcome)) {
        const std::string error(take_chars(to_valid_utf8(failure->text), max_job_error_chars));
        if (failure->code.empty()) return connection.execute(update, "failed", nullptr, error, now, id, nullptr, nullptr);
        Json params = Json::object();
        // dump() throws on invalid UTF-8, so the values are repaired first.
        for (const auto& [name, value] : failure->params) params[name] = to_valid_utf8(value);
        return connection.execute(update, "failed", nullptr, error, now, id, failure->code, params.dump());
    }
    const Json& value = std::get<Json>(outcome);
    // Invalid bytes in a result are replaced instead of throwing, so they do not keep the job from
    // completing. The review note goes into the error column of a completed row.
    return connection.execute(update, "completed", value.dump(-1, ' ', false, Json::error_handler_t::replace),
                              review_note(connection, id, value), now, id, nullptr, nullptr);
}

AiJob get_ai_job(Connection& connection, std::int64_t id) {
    Statement row = connection.query(std::string(job_columns) + " WHERE id=?1", id);
    if (!row.step()) throw DbError::no_row();
    return ai_job_from_row(row);
}

std::vector<AiJob> query_ai_jobs(Connection& connection, std::int64_t limit, const std::optional<std::string>& command) {
    // A null ?2 switches the command filter off. The comparison yields 1 or 0, which puts running
    // rows first. A limit of 0 becomes 1, and 500 becomes 60.
    return connection.query_rows(
        ai_job_from_row,
        std::string(job_columns) + " WHERE ?2 IS NULL OR command=?2 ORDER BY (status='running') DESC,id DESC LIMIT ?1",
        std::clamp<std::int64_t>(limit, 1, listed_jobs_limit), command);
}

}  // namespace qalo
