/*
 * Reads, checks and writes the one row that holds the report schedule, and converts it to and from
 * JSON. Reading JSON settles the shape of the fields, while their ranges are checked when the
 * schedule is stored. The row is updated and never inserted here, so it has to exist beforehand.
 * There are two ways to write: a full store for settings, and a narrow one for the period keys
 * that record which reports have run.
 */
#include "reports/schedule_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "util/coded_error.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

// read_report_schedule takes its values by position in this list, so changing the order means
// changing its indexes too.
constexpr std::array<std::string_view, 12> schedule_fields = {
    "id",          "weekly_enabled", "weekly_weekday", "weekly_hour",    "weekly_minute",
    "last_weekly_period_key", "monthly_enabled", "monthly_day", "monthly_hour", "monthly_minute",
    "last_monthly_period_key", "updated_at"};

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

}  // namespace

Json to_json(const ReportSchedule& s) {
    return Json{{"id", 1},
                {"weekly_enabled", s.weekly_enabled},
                {"weekly_weekday", s.weekly_weekday},
                {"weekly_hour", s.weekly_hour},
                {"weekly_minute", s.weekly_minute},
                {"last_weekly_period_key", json_or_null(s.last_weekly_period_key)},
                {"monthly_enabled", s.monthly_enabled},
                {"monthly_day", s.monthly_day},
                {"monthly_hour", s.monthly_hour},
                {"monthly_minute", s.monthly_minute},
                {"last_monthly_period_key", json_or_null(s.last_monthly_period_key)},
                {"updated_at", s.updated_at}};
}

ReportSchedule read_report_schedule(const Json& value) {
    // Only the array form has a fixed length. The 12 in the message is literal text and has to
    // follow the size of schedule_fields.
    if (value.is_array() && value.size() != schedule_fields.size()) {
        throw JsonReadError("invalid length " + std::to_string(value.size()) +
                            ", expected struct ReportSchedule with 12 elements");
    }
    const auto m = RecordReader{nullptr, RecordMode::lenient}.fields(value, schedule_fields, schedule_fields.size());
    // The id is read for its check alone and the value dropped, as ReportSchedule has no such
    // member; to_json writes 1.
    json_int64_field(m[0], "id");
    // Ranges are not tested here: an hour of 99 gets through and is refused by
    // store_report_schedule.
    ReportSchedule s;
    s.weekly_enabled = json_bool(m[1], "weekly_enabled");
    s.weekly_weekday = json_int64_field(m[2], "weekly_weekday");
    s.weekly_hour = json_int64_field(m[3], "weekly_hour");
    s.weekly_minute = json_int64_field(m[4], "weekly_minute");
    s.last_weekly_period_key = json_opt_text(m[5], "last_weekly_period_key");
    s.monthly_enabled = json_bool(m[6], "monthly_enabled");
    s.monthly_day = json_int64_field(m[7], "monthly_day");
    s.monthly_hour = json_int64_field(m[8], "monthly_hour");
    s.monthly_minute = json_int64_field(m[9], "monthly_minute");
    s.last_monthly_period_key = json_opt_text(m[10], "last_monthly_period_key");
    s.updated_at = json_int64_field(m[11], "updated_at");
    return s;
}

std::optional<ReportSchedule> get_report_schedule_state(Connection& connection) {
    Statement row = connection.query(
        "SELECT weekly_enabled, weekly_weekday, weekly_hour, weekly_minute, last_weekly_period_key, "
        "monthly_enabled, monthly_day, monthly_hour, monthly_minute, last_monthly_period_key, updated_at "
        "FROM report_schedule_state WHERE id = 1");
    if (!row.step()) return std::nullopt;
    // The query leaves out id, so each index is one lower than in schedule_fields. The struct is
    // filled by position, in member order.
    return ReportSchedule{row.get_bool(0), row.get_int(1), row.get_int(2),      row.get_int(3),
                          row.get_opt_text(4), row.get_bool(5), row.get_int(6), row.get_int(7),
                          row.get_int(8),  row.get_opt_text(9), row.get_int(10)};
}

ReportSchedule store_report_schedule(Connection& connection, const ReportSchedule& s) {
    // Both bounds are inclusive. The day stops at 28 because every month has one; a schedule on
    // the 31st would skip the shorter months.
    if (!within(s.weekly_weekday, 0, 6) || !within(s.weekly_hour, 0, 23) || !within(s.weekly_minute, 0, 59) ||
        !within(s.monthly_day, 1, 28) || !within(s.monthly_hour, 0, 23) || !within(s.monthly_minute, 0, 59)) {
        throw Refusal("reports.schedule_invalid", "invalid report schedule");
    }
    // The period keys are taken from s as well, so a caller changing settings has to carry over
    // the current keys. The updated_at in s is ignored in favour of the clock.
    connection.execute(
        "UPDATE report_schedule_state SET weekly_enabled = ?1, weekly_weekday = ?2, weekly_hour = ?3, "
        "weekly_minute = ?4, last_weekly_period_key = ?5, monthly_enabled = ?6, monthly_day = ?7, monthly_hour = ?8, "
        "monthly_minute = ?9, last_monthly_period_key = ?10, updated_at = ?11 WHERE id = 1",
        s.weekly_enabled, s.weekly_weekday, s.weekly_hour, s.weekly_minute, s.last_weekly_period_key,
        s.monthly_enabled, s.monthly_day, s.monthly_hour, s.monthly_minute, s.last_monthly_period_key, unix_now());
    // An UPDATE that matches no row is not an error in SQL, so the read back is what reveals a
    // missing row.
    auto stored = get_report_schedule_state(connection);
    if (!stored) throw DbError::no_row();
    return *stored;
}

// Leaves updated_at alone, so recording a run does not look like a change of settings. A missing
// row passes without an error.
void save_report_schedule_marks(Connection& connection, const ReportSchedule& schedule) {
    connection.execute(
        "UPDATE report_schedule_state SET last_weekly_period_key = ?1, last_monthly_period_key = ?2 WHERE id = 1",
        schedule.last_weekly_period_key, schedule.last_monthly_period_key);
}

}  // namespace qalo
