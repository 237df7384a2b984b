/*
 * Stores generated briefs in the daily_briefs table, finds them again and turns them into JSON.
 * Every read joins the shared column list with its own WHERE or ORDER BY clause and passes each
 * row through one mapper, so lookups by date, by id and in a list yield the same DailyBrief. An
 * insert goes back through the lookup by id, and the caller receives the row as the database holds
 * it. Single-row reads give an empty optional when nothing matches, while insert and keep throw
 * instead.
 */
#include "reports/daily_briefs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// daily_brief_from_row reads these columns by position, so both must change together. The trailing
// space lets a clause be appended directly.
constexpr std::string_view brief_columns =
    "SELECT id,brief_date,generated_at,provider_id,content,source_snapshot_hash,period_start,period_end,locale,"
    "source_snapshot_json,ai_used,warning,retention_state,analysis_run_id,superseded_at FROM daily_briefs ";

// Index n is the nth name in brief_columns, and the values also follow the field order of
// DailyBrief, because aggregate initialisation goes by position.
DailyBrief daily_brief_from_row(const Statement& r) {
    return DailyBrief{r.get_int(0),      r.get_text(1),      r.get_int(2),      r.get_opt_text(3),  r.get_text(4),
                      r.get_opt_text(5), r.get_opt_int(6),   r.get_opt_int(7),  r.get_opt_text(8), r.get_opt_text(9),
                      r.get_int(10) != 0, r.get_opt_text(11), r.get_text(12),   r.get_opt_int(13), r.get_opt_int(14)};
}

std::optional<DailyBrief> first(std::vector<DailyBrief> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

Json to_json(const DailyBrief& b) {
    return Json{{"id", b.id},
                {"brief_date", b.brief_date},
                {"generated_at", b.generated_at},
                {"provider_id", json_or_null(b.provider_id)},
                {"content", b.content},
                {"source_snapshot_hash", json_or_null(b.source_snapshot_hash)},
                {"period_start", json_or_null(b.period_start)},
                {"period_end", json_or_null(b.period_end)},
                {"locale", json_or_null(b.locale)},
                {"source_snapshot_json", json_or_null(b.source_snapshot_json)},
                {"ai_used", b.ai_used},
                {"warning", json_or_null(b.warning)},
                {"retention_state", b.retention_state},
                {"analysis_run_id", json_or_null(b.analysis_run_id)},
                {"superseded_at", json_or_null(b.superseded_at)}};
}

// Content, ai_used, warning, period and locale appear twice: at the top level from the result, and
// inside "brief" from the row, where period and locale may be null.
Json to_json(const BriefResult& r) {
    return Json{{"brief", to_json(r.brief)},
                {"content", r.content},
                {"source_counts", to_json(r.source_counts)},
                {"source_preview", json_array_of(r.source_preview)},
                {"ai_used", r.ai_used},
                {"warning", json_or_null(r.warning)},
                {"period_start", r.period_start},
                {"period_end", r.period_end},
                {"locale", r.locale}};
}

// When two briefs of a date share generated_at, the higher id wins, so the choice is stable.
std::optional<DailyBrief> latest_brief_for_date(Connection& connection, const std::string& date) {
    return first(connection.query_rows(
        daily_brief_from_row,
        std::string(brief_columns) +
            "WHERE brief_date=?1 AND retention_state<>'superseded' ORDER BY generated_at DESC,id DESC LIMIT 1",
        date));
}

std::optional<DailyBrief> get_daily_brief(Connection& connection, std::int64_t id) {
    return first(connection.query_rows(daily_brief_from_row, std::string(brief_columns) + "WHERE id=?1", id));
}

std::vector<DailyBrief> query_daily_briefs(Connection& connection, std::uint32_t limit) {
    return connection.query_rows(daily_brief_from_row,
                                 std::string(brief_columns) + "ORDER BY generated_at DESC,id DESC LIMIT ?1",
                                 static_cast<std::int64_t>(limit));
}

DailyBrief insert_daily_brief(Connection& connection, const DailyBriefFields& row) {
    connection.execute(
        "INSERT INTO daily_briefs(brief_date,generated_at,provider_id,content,source_snapshot_hash,period_start,"
        "period_end,locale,source_snapshot_json,ai_used,warning,retention_state) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'kept')",
        row.brief_date, unix_now(), row.provider_id, row.content, row.source_snapshot_hash, row.period_start,
        row.period_end, row.locale, row.source_snapshot_json, std::int64_t{row.ai_used ? 1 : 0}, row.warning);
    // The rowid is that of the latest insert on this connection, so it is read before anything
    // else can insert there.
    auto stored = get_daily_brief(connection, connection.last_insert_rowid());
    if (!stored) throw DbError::not_found("daily_brief");
    return std::move(*stored);
}

void keep_daily_brief(Connection& connection, std::int64_t id) {
    // Zero affected rows means no such id. A row that is already 'kept' still matches, so
    // repeating the call succeeds.
    if (connection.execute("UPDATE daily_briefs SET retention_state='kept', superseded_at=NULL WHERE id=?1", id) == 0) {
        throw DbError::not_found("daily_brief");
    }
}

// No limit gives 20, 0 gives 1 and 200 gives 50.
std::uint32_t brief_list_limit(std::optional<std::uint32_t> limit) {
    return std::clamp<std::uint32_t>(limit.value_or(20), 1, 50);
}

}  // namespace qalo
