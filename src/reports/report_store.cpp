/*
 * Keeps reports as rows of a SQLite table and guards their move from running to a final status. A
 * row is inserted as running, and both the completing and the failing UPDATE match on that status,
 * so whichever comes second is refused. Evidence is JSON naming the records a report rests on;
 * these are looked up again before completion and when a report is read through get_report or
 * query_reports, where the refreshed copy stays in memory. Clearing weekly history takes two
 * calls: a preview that returns a token, and a delete that recomputes it and compares.
 */
#include "reports/report_store.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "knowledge/deleted_sources.hpp"
#include "knowledge/source_location.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/hash.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// The order here, the column indexes in report_from_row and the member order of Report must agree,
// because the struct is filled by position. A new column has to go into all three.
constexpr std::string_view report_columns =
    "id, kind, period_start, period_end, status, provider_model_id, content, snapshot_hash, source_counts_json, "
    "source_report_ids_json, error_code, error_message, retention_state, generated_at, created_at, updated_at, "
    "structured_json, evidence_json";

Report report_from_row(const Statement& r) {
    return Report{r.get_int(0),       r.get_text(1),      r.get_int(2),       r.get_int(3),       r.get_text(4),
                  r.get_opt_int(5),   r.get_opt_text(6),  r.get_opt_text(7),  r.get_text(8),      r.get_text(9),
                  r.get_opt_text(10), r.get_opt_text(11), r.get_text(12),     r.get_opt_int(13),  r.get_int(14),
                  r.get_int(15),      r.get_opt_text(16), r.get_opt_text(17)};
}

// where_and_order is spliced into the SQL as text, so callers pass literals and hand their values
// over as args, which fill ?1, ?2 and so on.
std::vector<Report> select_reports(Connection& c, std::string_view where_and_order, auto... args) {
    return c.query_rows(report_from_row, fmt::format("SELECT {} FROM reports {}", report_columns, where_and_order),
                        args...);
}

std::optional<Report> stored_report(Connection& c, std::int64_t id) {
    auto rows = select_reports(c, "WHERE id = ?1", id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Goes through get_report, so the row comes back with its evidence locations refreshed, which
// stored_report alone would not do.
Report stored_report_or_not_found(Connection& c, std::int64_t id) {
    auto report = get_report(c, id);
    if (!report) throw DbError::not_found("report");
    return std::move(*report);
}

std::string source_type_of(const Json& source) {
    const auto type = source.find("source_type");
    return type != source.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// Without a usable id the result is 0, so a source of type "task" that lacks entity_id gets the
// key "task:0".
std::int64_t entity_id_of(const Json& source) {
    const auto id = source.find("entity_id");
    if (id == source.end()) return 0;
    return json_int64(*id).value_or(0);
}

bool trust_deleted(const Json& source) {
    const auto trust = source.find("trust");
    return trust != source.end() && *trust == "deleted";
}

bool remote_only(const Json& source) {
    const auto location = source.find("location");
    if (location == source.end() || !location->is_object()) return false;
    const auto flag = location->find("remote_only");
    return flag != location->end() && flag->is_boolean() && flag->get<bool>();
}

// Null means the evidence is not an object or has no sources array. The pointer leads into
// evidence itself and holds only while that value lives unchanged.
const Json* sources_of(const Json& evidence) {
    if (!evidence.is_object()) return nullptr;
    const auto sources = evidence.find("sources");
    return sources != evidence.end() && sources->is_array() ? &*sources : nullptr;
}

// The history SQL has 'weekly' written into it, so another kind must be stopped here or the call
// would act on weekly rows.
void require_weekly(std::string_view kind) {
    if (kind != "weekly") throw Refusal("reports.clear_weekly_only", "only weekly report history can be cleared");
}

}  // namespace

// source_counts_json and source_report_ids_json go out as strings holding JSON text, not as nested
// values, so a reader has to parse them separately.
Json to_json(const Report& r) {
    return Json{{"id", r.id},
                {"kind", r.kind},
                {"period_start", r.period_start},
                {"period_end", r.period_end},
                {"status", r.status},
                {"provider_model_id", json_or_null(r.provider_model_id)},
                {"content", json_or_null(r.content)},
                {"snapshot_hash", json_or_null(r.snapshot_hash)},
                {"source_counts_json", r.source_counts_json},
                {"source_report_ids_json", r.source_report_ids_json},
                {"error_code", json_or_null(r.error_code)},
                {"error_message", json_or_null(r.error_message)},
                {"retention_state", r.retention_state},
                {"generated_at", json_or_null(r.generated_at)},
                {"created_at", r.created_at},
                {"updated_at", r.updated_at},
                {"structured_json", json_or_null(r.structured_json)},
                {"evidence_json", json_or_null(r.evidence_json)}};
}

Report create_running_report(Connection& c, std::string_view kind, std::int64_t period_start, std::int64_t period_end) {
    if ((kind != "weekly" && kind != "monthly") || period_start >= period_end) {
        throw Refusal("reports.period_invalid", "invalid report period or kind");
    }
    const std::int64_t now = unix_now();
    c.execute("INSERT INTO reports (kind, period_start, period_end, status, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, 'running', ?4, ?4)",
              kind, period_start, period_end, now);
    // last_insert_rowid belongs to the connection, so this must follow the INSERT on the same one
    // with no other insert between.
    return stored_report_or_not_found(c, c.last_insert_rowid());
}

std::vector<std::string> unavailable_report_sources(Connection& c, const Json& evidence) {
    std::vector<std::string> out;
    const Json* sources = sources_of(evidence);
    if (!sources) return out;
    for (const Json& source : *sources) {
        const std::string type = source_type_of(source);
        const std::int64_t id = entity_id_of(source);
        std::string key = fmt::format("{}:{}", type, id);
        // Only failing keys are in the list, so a healthy source cited twice is looked up twice,
        // and a later entry marked deleted still adds its key.
        if (std::find(out.begin(), out.end(), key) != out.end()) continue;
        bool bad = trust_deleted(source) || is_knowledge_source_deleted(c, key);
        if (!bad) {
            const Json location = locate_knowledge_source(c, type, id);
            const auto available = location.find("available");
            // Only an explicit false counts against the source; a location with no boolean
            // "available" passes.
            bad = available != location.end() && available->is_boolean() && !available->get<bool>();
        }
        if (bad) out.push_back(std::move(key));
    }
    return out;
}

Report complete_report_with_evidence(Connection& c, std::int64_t id, const ReportCompletion& done) {
    // run_report_generation already has a write transaction open when it calls this, and SQLite
    // rejects a BEGIN inside another, hence the joining form.
    JoinOrBeginTransaction transaction(c);
    if (!unavailable_report_sources(c, done.evidence).empty()) {
        throw Refusal("reports.sources_gone", "报告来源已删除或失效，请根据当前资料重新生成");
    }
    const std::int64_t now = unix_now();
    c.execute("UPDATE reports SET status = 'completed', provider_model_id = ?2, content = ?3, snapshot_hash = ?4, "
              "source_counts_json = ?5, source_report_ids_json = ?6, error_code = NULL, error_message = NULL, "
              "generated_at = ?7, updated_at = ?7 WHERE id = ?1 AND status = 'running'",
              id, done.provider_model_id, done.content, done.snapshot_hash, done.source_counts_json,
              done.source_report_ids_json, now);
    // No changed row means the id is unknown or the report has already ended; both give the same
    // refusal. The count must be read before another statement runs on the connection.
    if (c.changes() == 0) throw Refusal("reports.not_running", "report is no longer running");
    // The refresh edits in place and done is const, so it works on a copy. The UPDATE after it
    // needs no status test, as the row was matched as running earlier in this transaction.
    Json evidence = done.evidence;
    refresh_evidence_sources(c, evidence);
    c.execute("UPDATE reports SET structured_json = ?2, evidence_json = ?3 WHERE id = ?1", id, done.structured.dump(),
              evidence.dump());
    Report report = stored_report_or_not_found(c, id);
    transaction.commit();
    return report;
}

// generated_at is stamped here as well, so it tells when the run ended, not that there is content.
// The status test keeps a late failure from overwriting a completed report.
Report fail_report(Connection& c, std::int64_t id, std::string_view code, std::string_view message) {
    const std::string cut(take_chars(message, 500));
    c.execute("UPDATE reports SET status = 'failed', error_code = ?2, error_message = ?3, generated_at = ?4, "
              "updated_at = ?4 WHERE id = ?1 AND status = 'running'",
              id, code, cut, unix_now());
    if (c.changes() == 0) throw Refusal("reports.not_running", "report is no longer running");
    return stored_report_or_not_found(c, id);
}

// Applies to a report of any status. The new updated_at feeds the history token, so a preview
// taken earlier can stop matching.
void mark_report_kept(Connection& c, std::int64_t id) {
    c.execute("UPDATE reports SET retention_state = 'kept', updated_at = ?2 WHERE id = ?1", id, unix_now());
    if (c.changes() == 0) throw DbError::not_found("report");
}

ReportHistoryPreview preview_report_history(Connection& c, std::string_view kind) {
    require_weekly(kind);
    // Rows 3 and 5 updated at 100 and 120 give the text "3@100,5@120", so a row added, removed or
    // restamped changes the hash. IFNULL covers an empty history, where group_concat yields NULL.
    Statement row = c.query("SELECT COUNT(*), IFNULL(group_concat(id || '@' || updated_at, ','), '') FROM "
                            "(SELECT id, updated_at FROM reports WHERE kind = 'weekly' AND status != 'running' "
                            "ORDER BY id)");
    row.step();
    return ReportHistoryPreview{row.get_int(0), sha256_hex("weekly|" + row.get_text(1)).substr(0, 32)};
}

std::int64_t delete_report_history(Connection& c, std::string_view kind, std::string_view token) {
    require_weekly(kind);
    // The write lock is taken before the token is recomputed, so no other connection can change
    // the rows between the comparison and the DELETE. Both statements must keep the same WHERE
    // condition.
    WriteTransaction transaction = begin_immediate(c);
    if (preview_report_history(c, kind).token != token) {
        throw Refusal("reports.history_changed", "历史周报已变化，请重新确认后再清理");
    }
    const std::int64_t removed = c.execute("DELETE FROM reports WHERE kind = 'weekly' AND status != 'running'");
    commit_transaction(transaction);
    return removed;
}

std::vector<Report> query_reports(Connection& c, const std::optional<std::string>& kind, std::uint32_t limit) {
    const std::int64_t effective = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 200);
    std::vector<Report> rows = kind ? select_reports(c, "WHERE kind = ?1 ORDER BY id DESC LIMIT ?2", *kind, effective)
                                    : select_reports(c, "ORDER BY id DESC LIMIT ?1", effective);
    for (Report& report : rows) refresh_report_evidence(c, report);
    return rows;
}

std::optional<Report> get_report(Connection& c, std::int64_t id) {
    auto report = stored_report(c, id);
    if (report) refresh_report_evidence(c, *report);
    return report;
}

std::vector<Report> query_weekly_source_reports(Connection& c, std::int64_t period_start, std::int64_t period_end,
                                                std::uint32_t limit) {
    // A limit of 0 becomes 1 and 250 becomes 100.
    const std::int64_t effective = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 100);
    // The overlap is half-open: for 100 to 200, a report over 50 to 100 is left out and one over
    // 90 to 110 is taken. The CASE guards keep json_extract away from malformed evidence and from
    // sources that are not objects, where it could raise an error and fail the whole query. A row
    // with null or invalid evidence yields no sources and stays in. Evidence is returned as
    // stored, without a refresh.
    return select_reports(c,
                          "WHERE kind = 'weekly' AND status = 'completed' AND period_start < ?2 AND period_end > ?1 "
                          "AND NOT EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(evidence_json) THEN "
                          "json_extract(evidence_json, '$.sources') END) s WHERE CASE WHEN s.type = 'object' THEN "
                          "json_extract(s.value, '$.trust') END = 'deleted') ORDER BY period_start ASC, id ASC LIMIT ?3",
                          period_start, period_end, effective);
}

void refresh_evidence_sources(Connection& c, Json& evidence) {
    // This check must come first: evidence["sources"] would add the key to an object that lacks it
    // and throw on an array or a string.
    if (!sources_of(evidence)) return;
    for (Json& source : evidence["sources"]) {
        if (!source.is_object() || remote_only(source)) continue;
        Json location = locate_knowledge_source(c, source_type_of(source), entity_id_of(source));
        // The deletion mark outranks the lookup, even if a record can still be found under that
        // type and id.
        if (trust_deleted(source)) location["available"] = false;
        source["location"] = std::move(location);
    }
}

void refresh_report_evidence(Connection& c, Report& report) {
    if (!report.evidence_json) return;
    Json evidence;
    try {
        evidence = parse_outside_json(*report.evidence_json);
    } catch (const JsonReadError&) {
        // Evidence that cannot be parsed keeps its stored text, so one bad row does not make the
        // report, or a list containing it, unreadable.
        return;
    }
    refresh_evidence_sources(c, evidence);
    report.evidence_json = evidence.dump();
}

}  // namespace qalo
