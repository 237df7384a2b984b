/*
 * Moves one schedule record between JSON, memory and the row with id 1 in
 * `analysis_schedule_state`. Parsing checks the shape of the front end's record and leaves the
 * ranges to the settings writer, so a record that was read can still be refused on saving. The two
 * writers update separate columns, one the settings with `updated_at`, the other the run stamps.
 * Both are plain updates, so the row must already exist for them to have an effect.
 */
#include "analysis/schedule_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace qalo {

Json to_json(const AnalysisSchedule& schedule) {
    Json out = Json::object();
    out["id"] = 1;
    out["enabled"] = schedule.enabled;
    out["interval_minutes"] = schedule.interval_minutes;
    out["daily_enabled"] = schedule.daily_enabled;
    out["daily_hour"] = schedule.daily_hour;
    out["daily_minute"] = schedule.daily_minute;
    out["last_interval_run_at"] = json_or_null(schedule.last_interval_run_at);
    out["last_daily_local_date"] = json_or_null(schedule.last_daily_local_date);
    out["updated_at"] = schedule.updated_at;
    return out;
}

AnalysisSchedule read_analysis_schedule(const Json& value) {
    // The positions here tie to the indices of `m` below: `m[3]` is "daily_enabled". A key added
    // in the middle shifts those after it, so both places change together.
    static constexpr std::array<std::string_view, 9> names{
        "id",          "enabled",      "interval_minutes",     "daily_enabled",         "daily_hour",
        "daily_minute", "last_interval_run_at", "last_daily_local_date", "updated_at"};
    const auto m = RecordReader{nullptr, RecordMode::lenient}.fields(value, names);
    // Called for its check alone; the value is dropped because the row is fixed.
    json_int64_field(m[0], "id");
    AnalysisSchedule out;
    out.enabled = json_bool(m[1], "enabled");
    out.interval_minutes = json_int64_field(m[2], "interval_minutes");
    out.daily_enabled = json_bool(m[3], "daily_enabled");
    out.daily_hour = json_int64_field(m[4], "daily_hour");
    out.daily_minute = json_int64_field(m[5], "daily_minute");
    out.last_interval_run_at = json_opt_int64(m[6], "last_interval_run_at");
    out.last_daily_local_date = json_opt_text(m[7], "last_daily_local_date");
    out.updated_at = json_int64_field(m[8], "updated_at");
    return out;
}

void save_analysis_schedule_settings(Connection& connection, const AnalysisSchedule& s) {
    const auto within = [](std::int64_t value, std::uint64_t low, std::uint64_t high) {
        const auto v = static_cast<std::uint64_t>(value);  // a negative value wraps and fails
        return v >= low && v <= high;
    };
    // Checked before the write, so a refusal leaves the row as it was. Both ends are allowed: 30
    // and 1440 minutes pass, 29 and 1441 do not.
    if (!within(s.interval_minutes, 30, 1440) || !within(s.daily_hour, 0, 23) || !within(s.daily_minute, 0, 59)) {
        throw Refusal("analysis.schedule_invalid", "invalid schedule");
    }
    connection.execute(
        "UPDATE analysis_schedule_state SET enabled=?1,interval_minutes=?2,daily_enabled=?3,daily_hour=?4,"
        "daily_minute=?5,updated_at=?6 WHERE id=1",
        s.enabled, s.interval_minutes, s.daily_enabled, s.daily_hour, s.daily_minute, unix_now());
}

std::optional<AnalysisSchedule> get_analysis_schedule_state(Connection& connection) {
    Statement row = connection.query(
        "SELECT enabled, interval_minutes, daily_enabled, daily_hour, daily_minute, last_interval_run_at, "
        "last_daily_local_date, updated_at FROM analysis_schedule_state WHERE id = 1");
    if (!row.step()) return std::nullopt;
    // Filled by position, so the SELECT columns must follow the member order of the struct; hour
    // and minute swapped would still compile.
    return AnalysisSchedule{row.get_bool(0),    row.get_int(1),      row.get_bool(2),      row.get_int(3),
                            row.get_int(4),     row.get_opt_int(5),  row.get_opt_text(6),  row.get_int(7)};
}

// Both stamps are written from the struct, so a caller that advances one must pass the current
// value of the other.
void save_analysis_schedule_marks(Connection& connection, const AnalysisSchedule& schedule) {
    connection.execute(
        "UPDATE analysis_schedule_state SET last_interval_run_at = ?1, last_daily_local_date = ?2 WHERE id = 1",
        schedule.last_interval_run_at, schedule.last_daily_local_date);
}

}  // namespace qalo
