#include "reports/schedule_state.hpp"

#include "db/connection.hpp"

namespace qalo {

std::optional<ReportSchedule> get_report_schedule_row(Connection& connection) {
    Statement row = connection.query(
        "SELECT weekly_enabled, weekly_weekday, weekly_hour, weekly_minute, last_weekly_period_key, "
        "monthly_enabled, monthly_day, monthly_hour, monthly_minute, last_monthly_period_key, updated_at "
        "FROM report_schedule_state WHERE id = 1");
    if (!row.step()) return std::nullopt;
    return ReportSchedule{row.get_bool(0), row.get_int(1), row.get_int(2),      row.get_int(3),
                          row.get_opt_text(4), row.get_bool(5), row.get_int(6), row.get_int(7),
                          row.get_int(8),  row.get_opt_text(9), row.get_int(10)};
}

void save_report_schedule_marks(Connection& connection, const ReportSchedule& schedule) {
    connection.execute(
        "UPDATE report_schedule_state SET last_weekly_period_key = ?1, last_monthly_period_key = ?2 WHERE id = 1",
        schedule.last_weekly_period_key, schedule.last_monthly_period_key);
}

}  // namespace qalo
