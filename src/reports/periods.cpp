/*
 * Turns an instant into the bounds of the local month before it, or nothing if they don't ascend.
 */
#include "reports/periods.hpp"

#include "util/local_time.hpp"

namespace qalo {

std::optional<ReportPeriod> previous_month_period(std::int64_t unix_seconds) {
    const ReportPeriod period{local_month_start(unix_seconds, -1), local_month_start(unix_seconds, 0)};
    if (period.start >= period.end) return std::nullopt;
    return period;
}

}  // namespace qalo
