#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qalo {

class Connection;

// The single row of `report_schedule_state`.
struct ReportSchedule {
    bool weekly_enabled = true;
    std::int64_t weekly_weekday = 6;  // 0 = Monday ... 6 = Sunday
    std::int64_t weekly_hour = 17;
    std::int64_t weekly_minute = 0;
    std::optional<std::string> last_weekly_period_key;
    bool monthly_enabled = true;
    std::int64_t monthly_day = 1;
    std::int64_t monthly_hour = 9;
    std::int64_t monthly_minute = 0;
    std::optional<std::string> last_monthly_period_key;
    std::int64_t updated_at = 0;
};

// With its `id` (always 1) first, the twelve fields in table order.
Json to_json(const ReportSchedule& schedule);

// An object with the twelve fields in any order (others ignored) or an array of the
// twelve values in order; the two keys may be missing or null. Throws JsonReadError.
ReportSchedule read_report_schedule(const Json& value);

// None when the row is missing.
std::optional<ReportSchedule> get_report_schedule_state(Connection& connection);

// Checks the ranges ("invalid report schedule"), then rewrites every field but `id`,
// stamping `updated_at`; the row read back. Throws DbError.
ReportSchedule store_report_schedule(Connection& connection, const ReportSchedule& schedule);

// Writes the two period keys only, so a schedule saved meanwhile keeps its settings.
void save_report_schedule_marks(Connection& connection, const ReportSchedule& schedule);

}  // namespace qalo
