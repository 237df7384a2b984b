#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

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

// The nine members in column order, `id` always 1.
Json to_json(const AnalysisSchedule& schedule);

// The record as the front end sends it: the nine keys (others skipped), the two
// stamps optional, `id` and `updated_at` required but unused. Throws JsonReadError.
AnalysisSchedule read_analysis_schedule(const Json& value);

// None when the row is missing.
std::optional<AnalysisSchedule> get_analysis_schedule_state(Connection& connection);

// The user's settings with `updated_at` now; refuses "invalid schedule" outside
// 30..1440 minutes, hour 0..23, minute 0..59. The stored stamps stay: only the
// scheduler writes them, so a front end holding an older read cannot roll them back.
void save_analysis_schedule_settings(Connection& connection, const AnalysisSchedule& schedule);

// Writes the two run marks only, so a schedule saved meanwhile keeps its settings.
void save_analysis_schedule_marks(Connection& connection, const AnalysisSchedule& schedule);

}  // namespace qalo
