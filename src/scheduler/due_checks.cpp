/*
 * Decides from a schedule and the current local time whether an analysis or a report is due, and
 * records in the schedule that one has run. The checks change nothing themselves; until the
 * matching mark function is called, the same work can come up as due again. Report periods are
 * measured from the scheduled slot, so a late check yields the same period as a punctual one.
 */
#include "scheduler/due_checks.hpp"

#include <fmt/format.h>

#include "reports/periods.hpp"

namespace qalo {
namespace {

constexpr std::int64_t week_seconds = 604'800;

bool at_or_after(const LocalDateTime& now, std::int64_t hour, std::int64_t minute) {
    return now.hour > hour || (now.hour == hour && now.minute >= minute);
}

std::string local_date_text(const LocalDateTime& now) {
    return fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day);
}

// The slot's instant today. A wall time that a daylight-saving change skips or shows
// twice still has its slot: the first minute after it that exists exactly once.
std::optional<std::int64_t> slot_today(const LocalDateTime& now, std::int64_t hour, std::int64_t minute) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    // If clocks jump from 02:00 to 03:00, a slot at 02:30 starts at m = 150 and moves on to 180,
    // which is 03:00. The search ends with the day.
    for (int m = static_cast<int>(hour * 60 + minute); m < 24 * 60; ++m) {
        if (auto at = local_instant(now.year, now.month, now.day, m / 60, m % 60)) return at;
    }
    return std::nullopt;
}

// "weekly:2025-06-08": the day part of a weekly key, so a time moved on the due day
// after that day's report does not claim a second one.
std::string weekly_day_key(const LocalDateTime& now) {
    return fmt::format("weekly:{:04}-{:02}-{:02}", now.year, now.month, now.day);
}

std::optional<DueReport> due_weekly(const ReportSchedule& schedule, const LocalDateTime& now) {
    if (!schedule.weekly_enabled || now.weekday != schedule.weekly_weekday ||
        !at_or_after(now, schedule.weekly_hour, schedule.weekly_minute)) {
        return std::nullopt;
    }
    const std::string day = weekly_day_key(now);
    if (schedule.last_weekly_period_key && schedule.last_weekly_period_key->starts_with(day)) return std::nullopt;
    const auto slot = slot_today(now, schedule.weekly_hour, schedule.weekly_minute);
    if (!slot) return std::nullopt;
    std::string key = fmt::format("{}T{:02}:{:02}", day, schedule.weekly_hour, schedule.weekly_minute);
    // The period ends at the slot, not at now: a 17:00 slot noticed at 19:20 still covers the
    // seven days up to 17:00.
    return DueReport{"weekly", std::move(key), *slot - week_seconds, *slot};
}

}  // namespace

std::optional<DueAnalysis> due_analysis_kind(const AnalysisSchedule& schedule, const LocalDateTime& now) {
    if (!schedule.enabled) return std::nullopt;
    // A schedule that has never run is due at once. With an interval of 60 minutes and a last run
    // at 1,000, the next is due from 4,600.
    const bool interval_due = !schedule.last_interval_run_at ||
                              now.unix_seconds - *schedule.last_interval_run_at >= schedule.interval_minutes * 60;
    // Daily is tested first and wins when both are due.
    if (schedule.daily_enabled && at_or_after(now, schedule.daily_hour, schedule.daily_minute) &&
        schedule.last_daily_local_date != local_date_text(now)) {
        return DueAnalysis::Daily;
    }
    if (interval_due) return DueAnalysis::Interval;
    return std::nullopt;
}

void mark_analysis_ran(AnalysisSchedule& schedule, bool daily, const LocalDateTime& now) {
    // A daily run restarts the interval as well, so an interval run does not follow right behind
    // it.
    schedule.last_interval_run_at = now.unix_seconds;
    if (daily) schedule.last_daily_local_date = local_date_text(now);
}

std::optional<DueReport> due_report(const ReportSchedule& schedule, const LocalDateTime& now) {
    // Only the due day itself matches, so a month whose day passes without a check is not made up
    // later.
    if (schedule.monthly_enabled && now.day == schedule.monthly_day &&
        at_or_after(now, schedule.monthly_hour, schedule.monthly_minute)) {
        const auto slot = slot_today(now, schedule.monthly_hour, schedule.monthly_minute);
        if (!slot) return std::nullopt;
        std::string key = fmt::format("monthly:{:04}-{:02}", now.year, now.month);
        // An empty mark differs from any key, so a first report is due. The key names the current
        // month while the period is the one before: "monthly:2025-06" covers May.
        if (key != schedule.last_monthly_period_key) {
            const auto period = previous_month_period(*slot);
            if (!period) return std::nullopt;
            return DueReport{"monthly", std::move(key), period->start, period->end};
        }
    }
    // Reached on a shared due day once the monthly key is marked, so the weekly report comes up at
    // the next check.
    return due_weekly(schedule, now);
}

// Changes the struct alone; save_report_schedule_marks is what writes the keys to the table.
void mark_report_ran(ReportSchedule& schedule, const DueReport& report) {
    if (report.kind == "monthly") {
        schedule.last_monthly_period_key = report.period_key;
    } else {
        schedule.last_weekly_period_key = report.period_key;
    }
}

}  // namespace qalo
