#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qalo {

class Connection;

// The single row of `analysis_schedule_state`.
struct AnalysisSchedule {
    bool enabled = true;
    std::int64_t interval_minutes = 180;
    bool daily_enabled = true;
    std::int64_t daily_hour = 6;
    std::int64_t daily_minute = 0;
    std::optional<std::int64_t> last_interval_run_at;
    std::optional<std::string> last_daily_local_date;  // "2025-06-08"
    std::int64_t updated_at = 0;
};

// None when the row is missing.
std::optional<AnalysisSchedule> get_analysis_schedule_row(Connection& connection);

// Writes the two run marks only, so a schedule saved meanwhile keeps its settings.
void save_analysis_schedule_marks(Connection& connection, const AnalysisSchedule& schedule);

}  // namespace qalo
