/*
 * Pins down when an analysis or a report counts as due, given a schedule with its stored stamps
 * and a local time chosen by the test. The table tests turn each answer into text and compare it
 * with the expected text; the others hand a due result to the matching mark function and ask
 * again, so that the stamps written by one step decide the next answer. Wall times become instants
 * under the TZ variable, which the fixture sets before each test body runs.
 */
#include <gtest/gtest.h>

#include "scheduler/due_checks.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

LocalDateTime at(int year, int month, int day, int hour, int minute, int second = 0) {
    // The seconds are added to the instant, since local_instant is given whole minutes: 08:59:59
    // is the instant of 08:59 plus 59. The dereference needs a wall time that local_instant can
    // resolve in the current zone.
    return local_date_time(*local_instant(year, month, day, hour, minute) + second);
}

class DueChecks : public ::testing::Test {
protected:
    void SetUp() override { env.set("TZ", "Asia/Shanghai"); }
    testing::EnvGuard env;
};

// Returning std::string lets EXPECT_EQ compare characters with the table's const char*, not two
// pointers.
std::string kind_text(std::optional<DueAnalysis> due) {
    if (!due) return "none";
    return *due == DueAnalysis::Daily ? "daily" : "interval";
}

TEST_F(DueChecks, AnalysisByClockAndStamps) {
    const LocalDateTime six = at(2025, 6, 8, 6, 0);
    // Each schedule names just the fields that differ from the defaults, so the rows also fix
    // those defaults: daily analysis at 06:00 and an interval of three hours. With a run stamped
    // at 06:00, 09:00 is due (10,800 seconds) and 08:59:59 is not (10,799). Where a row tests the
    // daily rule, a recent interval stamp keeps the interval from answering instead. In the
    // set-back row the stamp lies 22 hours ahead of now, and such a negative age must not count as
    // elapsed.
    const struct {
        const char* name;
        AnalysisSchedule schedule;
        LocalDateTime now;
        const char* due;
    } cases[] = {
        {"never run, before the daily time", {}, at(2025, 6, 8, 5, 59), "interval"},
        {"daily time reached, not run today", {.last_interval_run_at = six.unix_seconds - 60}, six, "daily"},
        {"daily run done today", {.last_interval_run_at = six.unix_seconds, .last_daily_local_date = "2025-06-08"},
         at(2025, 6, 8, 6, 1), "none"},
        {"interval elapsed exactly", {.last_interval_run_at = six.unix_seconds, .last_daily_local_date = "2025-06-08"},
         at(2025, 6, 8, 9, 0), "interval"},
        {"interval one second short",
         {.last_interval_run_at = six.unix_seconds, .last_daily_local_date = "2025-06-08"},
         at(2025, 6, 8, 8, 59, 59), "none"},
        {"clock set back", {.daily_enabled = false, .last_interval_run_at = six.unix_seconds},
         at(2025, 6, 7, 8, 0), "none"},
        {"switched off", {.enabled = false}, at(2025, 6, 8, 7, 0), "none"},
        {"daily switched off", {.daily_enabled = false, .last_interval_run_at = six.unix_seconds}, six, "none"},
        {"daily 06:30 at 06:29:59", {.daily_minute = 30, .last_interval_run_at = six.unix_seconds},
         at(2025, 6, 8, 6, 29, 59), "none"},
        {"daily 06:30 at 06:30", {.daily_minute = 30, .last_interval_run_at = six.unix_seconds},
         at(2025, 6, 8, 6, 30), "daily"},
        {"a new day before its daily time", {.last_interval_run_at = six.unix_seconds, .last_daily_local_date = "2025-06-08"},
         at(2025, 6, 9, 5, 0), "interval"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_text(due_analysis_kind(c.schedule, c.now)), c.due) << c.name;
}

TEST_F(DueChecks, MarkingADailyRunRestartsTheInterval) {
    AnalysisSchedule schedule;
    // An interval run leaves the daily date empty, so it cannot use up the day's daily run. It
    // also stamps 05:59, which leaves the interval only 60 seconds old at 06:00; the answer there
    // can come from the daily rule alone.
    mark_analysis_ran(schedule, false, at(2025, 6, 8, 5, 59));
    EXPECT_EQ(schedule.last_daily_local_date, std::nullopt);
    const LocalDateTime six = at(2025, 6, 8, 6, 0);
    ASSERT_EQ(kind_text(due_analysis_kind(schedule, six)), "daily");
    // A daily run writes both stamps. Without the interval stamp, an interval run could fall due
    // right after the daily one.
    mark_analysis_ran(schedule, true, six);
    EXPECT_EQ(schedule.last_interval_run_at, six.unix_seconds);
    EXPECT_EQ(schedule.last_daily_local_date, "2025-06-08");
}

std::string report_text(const std::optional<DueReport>& due) {
    if (!due) return "none";
    return due->period_key + " " + std::to_string(due->period_start) + " " + std::to_string(due->period_end);
}

TEST_F(DueChecks, ReportsByClockAndStamps) {
    const std::int64_t sunday_five = at(2025, 6, 8, 17, 0).unix_seconds;
    // Builds the same "key start end" text as report_text, so one string comparison covers the
    // period key and both bounds.
    const auto key = [](std::int64_t start, std::int64_t end, const char* k) {
        return std::string(k) + " " + std::to_string(start) + " " + std::to_string(end);
    };
    const std::int64_t may = at(2025, 5, 1, 0, 0).unix_seconds;
    const std::int64_t june = at(2025, 6, 1, 0, 0).unix_seconds;
    const std::int64_t sunday_first_five = at(2025, 6, 1, 17, 0).unix_seconds;
    // A weekly period is the 604,800 seconds up to the slot, while a monthly one is the whole
    // calendar month before the month in its key: "monthly:2025-06" covers 1 May to 1 June,
    // whatever monthly_day is. A slot is due only on its own day, so 9 June does not make up for a
    // missed Sunday. After a move from 17:00 to 18:00 the new key differs from the stored one, yet
    // the same Sunday must not be reported twice; comparing whole keys for equality would not be
    // enough.
    const struct {
        const char* name;
        ReportSchedule schedule;
        LocalDateTime now;
        std::string due;
    } cases[] = {
        {"weekly slot reached", {}, at(2025, 6, 8, 17, 0),
         key(sunday_five - 604'800, sunday_five, "weekly:2025-06-08T17:00")},
        {"weekly slot already reported", {.last_weekly_period_key = "weekly:2025-06-08T17:00"}, at(2025, 6, 8, 17, 5),
         "none"},
        {"weekly before its time", {}, at(2025, 6, 8, 16, 59), "none"},
        {"not the weekday", {}, at(2025, 6, 9, 17, 0), "none"},
        {"weekly moved to 18:00 after the 17:00 report",
         {.weekly_hour = 18, .last_weekly_period_key = "weekly:2025-06-08T17:00"}, at(2025, 6, 8, 18, 0), "none"},
        {"weekly moved to 18:00, last week's report on record",
         {.weekly_hour = 18, .last_weekly_period_key = "weekly:2025-06-01T17:00"}, at(2025, 6, 8, 18, 0),
         key(sunday_five + 3'600 - 604'800, sunday_five + 3'600, "weekly:2025-06-08T18:00")},
        {"monthly first on a Sunday the 1st", {}, at(2025, 6, 1, 17, 30), key(may, june, "monthly:2025-06")},
        {"weekly after the monthly mark", {.last_monthly_period_key = "monthly:2025-06"}, at(2025, 6, 1, 17, 30),
         key(sunday_first_five - 604'800, sunday_first_five, "weekly:2025-06-01T17:00")},
        {"monthly day 28 in February", {.weekly_enabled = false, .monthly_day = 28}, at(2026, 2, 28, 9, 0),
         key(at(2026, 1, 1, 0, 0).unix_seconds, at(2026, 2, 1, 0, 0).unix_seconds, "monthly:2026-02")},
        {"monthly in January reports December", {.weekly_enabled = false}, at(2026, 1, 1, 9, 0),
         key(at(2025, 12, 1, 0, 0).unix_seconds, at(2026, 1, 1, 0, 0).unix_seconds, "monthly:2026-01")},
        {"both off", {.weekly_enabled = false, .monthly_enabled = false}, at(2025, 6, 1, 17, 30), "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_text(due_report(c.schedule, c.now)), c.due) << c.name;
}

TEST_F(DueChecks, MarksReportsByKind) {
    ReportSchedule schedule;
    const auto monthly = due_report(schedule, at(2025, 6, 1, 17, 30));
    ASSERT_TRUE(monthly);
    mark_report_ran(schedule, *monthly);
    // One call gives at most one report, the monthly one first. Asking again for the same minute
    // yields the weekly report only because the monthly mark is now stored; each mark must land in
    // the field of its own kind.
    const auto weekly = due_report(schedule, at(2025, 6, 1, 17, 30));
    ASSERT_TRUE(weekly);
    mark_report_ran(schedule, *weekly);
    EXPECT_EQ(schedule.last_monthly_period_key, "monthly:2025-06");
    EXPECT_EQ(schedule.last_weekly_period_key, "weekly:2025-06-01T17:00");
    EXPECT_FALSE(due_report(schedule, at(2025, 6, 1, 17, 31)));
}

TEST_F(DueChecks, ASlotSkippedByDaylightSavingIsDueWhenTheClockResumes) {
    env.set("TZ", "America/New_York");
    // 2025-03-09 (a Sunday): 02:00 to 03:00 does not exist; 03:00 is the first minute after.
    const std::int64_t three = *local_instant(2025, 3, 9, 3, 0);
    // Both slots, 02:15 weekly and 02:30 monthly, fall inside the skipped hour, so neither matches
    // a real wall time that day.
    ReportSchedule schedule{.weekly_hour = 2, .weekly_minute = 15, .monthly_day = 9, .monthly_hour = 2,
                            .monthly_minute = 30};
    const auto monthly = due_report(schedule, at(2025, 3, 9, 3, 30));
    ASSERT_TRUE(monthly);
    EXPECT_EQ(report_text(monthly), "monthly:2025-03 " + std::to_string(*local_instant(2025, 2, 1, 0, 0)) + " " +
                                        std::to_string(*local_instant(2025, 3, 1, 0, 0)));
    mark_report_ran(schedule, *monthly);
    // The key keeps the configured 02:15, but the period ends at 03:00, when the clock resumes.
    // The start is a fixed 604,800 seconds earlier, which reads 02:00 on 2 March because that day
    // is still on standard time.
    EXPECT_EQ(report_text(due_report(schedule, at(2025, 3, 9, 3, 30))),
              "weekly:2025-03-09T02:15 " + std::to_string(three - 604'800) + " " + std::to_string(three));
}

}  // namespace
}  // namespace qalo
