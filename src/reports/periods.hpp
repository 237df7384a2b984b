#pragma once
#include <cstdint>
#include <optional>

namespace qalo {

struct ReportPeriod {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The local calendar month before the instant's: [1st 00:00, next 1st 00:00).
std::optional<ReportPeriod> previous_month_period(std::int64_t unix_seconds);

}  // namespace qalo
