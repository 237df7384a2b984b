#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "analysis/schedule_state.hpp"
#include "reports/schedule_state.hpp"
#include "util/local_time.hpp"

// Pure answers to "is a scheduled analysis or report due now?" and the marks that
// record a run; the caller reads the clock and stores the marked rows.
namespace qalo {

enum class DueAnalysis { Interval, Daily };

std::optional<DueAnalysis> due_analysis_kind(const AnalysisSchedule& schedule, const LocalDateTime& now);
void mark_analysis_ran(AnalysisSchedule& schedule, bool daily, const LocalDateTime& now);

struct DueReport {
    std::string kind;        // weekly, monthly
    std::string period_key;  // "weekly:2025-06-08T17:00", "monthly:2025-06"
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
};

// The monthly report first, then the weekly one.
std::optional<DueReport> due_report(const ReportSchedule& schedule, const LocalDateTime& now);
void mark_report_ran(ReportSchedule& schedule, const DueReport& report);

}  // namespace qalo
