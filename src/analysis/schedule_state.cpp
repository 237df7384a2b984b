#include "analysis/schedule_state.hpp"

#include "db/connection.hpp"

namespace qalo {

std::optional<AnalysisSchedule> get_analysis_schedule_row(Connection& connection) {
    Statement row = connection.query(
        "SELECT enabled, interval_minutes, daily_enabled, daily_hour, daily_minute, last_interval_run_at, "
        "last_daily_local_date, updated_at FROM analysis_schedule_state WHERE id = 1");
    if (!row.step()) return std::nullopt;
    return AnalysisSchedule{row.get_bool(0),    row.get_int(1),      row.get_bool(2),      row.get_int(3),
                            row.get_int(4),     row.get_opt_int(5),  row.get_opt_text(6),  row.get_int(7)};
}

void save_analysis_schedule_marks(Connection& connection, const AnalysisSchedule& schedule) {
    connection.execute(
        "UPDATE analysis_schedule_state SET last_interval_run_at = ?1, last_daily_local_date = ?2 WHERE id = 1",
        schedule.last_interval_run_at, schedule.last_daily_local_date);
}

}  // namespace qalo
