/*
 * Checks that days and weeks follow the local calendar and not blocks of 86400 seconds. The zone
 * is switched through TZ within one process, so the functions have to take up the current zone at
 * each call. The moments lie around daylight saving changes, where a day has 23 or 25 hours.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/local_time.hpp"

namespace qalo {
namespace {

// Bounds worked out independently from the tz database.
TEST(LocalTime, DayBoundsFollowTheLocalCalendar) {
    struct Case {
        const char* zone;
        const char* when;
        std::int64_t at, start, end;
    };
    // Each end is the next day's start. In New York 1710129600 - 1710046800 = 82800 s, or 23
    // hours, and in autumn 1730696400 - 1730606400 = 90000 s, or 25 hours.
    const Case cases[] = {
        {"Asia/Shanghai", "23:30", 1710084600, 1710000000, 1710086400},
        {"Asia/Shanghai", "00:30 next day", 1710088200, 1710086400, 1710172800},
        {"UTC", "23:30", 1710113400, 1710028800, 1710115200},
        {"America/New_York", "00:30, spring forward (23 h)", 1710048600, 1710046800, 1710129600},
        {"America/New_York", "23:30, spring forward", 1710127800, 1710046800, 1710129600},
        {"America/New_York", "00:30, fall back (25 h)", 1730608200, 1730606400, 1730696400},
        {"America/New_York", "23:30, fall back", 1730694600, 1730606400, 1730696400},
        {"Europe/Berlin", "23:30, spring forward", 1711920600, 1711839600, 1711922400},
        {"Europe/Berlin", "00:30, fall back", 1729981800, 1729980000, 1730070000},
        // Daylight saving began at midnight: the day starts at 01:00.
        {"America/Sao_Paulo", "noon, midnight skipped", 1541340000, 1541300400, 1541383200},
    };
    testing::EnvGuard env;
    for (const Case& c : cases) {
        env.set("TZ", c.zone);
        const LocalDay day = local_day_of(c.at);
        EXPECT_EQ(day.start, c.start) << c.zone << " " << c.when;
        EXPECT_EQ(day.end, c.end) << c.zone << " " << c.when;
        // The first second and the last one, end - 1, must lead back to the same day; end itself
        // already belongs to the next.
        EXPECT_EQ(local_day_of(day.start).start, day.start) << c.zone << " " << c.when;
        EXPECT_EQ(local_day_of(day.end - 1).start, day.start) << c.zone << " " << c.when;
    }
}

TEST(LocalTime, DaysAndWeeksStepByCalendarDate) {
    testing::EnvGuard env;
    env.set("TZ", "America/New_York");
    const std::int64_t saturday_noon = 1710003600;  // 2024-03-09 12:00 EST
    // Zero days gives the start of the day, here 43200 s before noon, so the time of day is
    // dropped.
    EXPECT_EQ(add_local_days(saturday_noon, 0), 1709960400);
    EXPECT_EQ(add_local_days(saturday_noon, 1), 1710046800);  // Sunday, 23 hours long
    EXPECT_EQ(add_local_days(saturday_noon, 2), 1710129600);
    // A step back over the short Sunday covers 82800 s; subtracting 86400 would land on Saturday
    // at 23:00.
    EXPECT_EQ(add_local_days(1710129600, -1), 1710046800);
    // Weeks start on Monday, so a Sunday belongs to the week begun six days earlier.
    EXPECT_EQ(local_week_start(1710086400), 1709528400);  // Sunday 2024-03-10 → Monday 2024-03-04
    EXPECT_EQ(local_week_start(1709528400), 1709528400);
}

}  // namespace
}  // namespace qalo
