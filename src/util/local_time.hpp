#pragma once
#include <cstdint>
#include <optional>
#include <string>

// Local calendar days by the C library's time zone rules (the TZ environment
// variable, else the system zone). A local day is not always 86,400 seconds long:
// across a daylight-saving change it has 23 or 25 hours, so day bounds are always
// computed from the calendar, never by adding a fixed length.
namespace qalo {

struct LocalDay {
    std::int64_t start = 0;  // the day's local midnight, Unix seconds
    std::int64_t end = 0;    // the next day's local midnight
};

// The local day holding the instant.
LocalDay local_day_of(std::int64_t unix_seconds);

// The local midnight `days` calendar days after (or before) the day holding the instant.
std::int64_t add_local_days(std::int64_t unix_seconds, int days);

// The local midnight of the Monday of the instant's week.
std::int64_t local_week_start(std::int64_t unix_seconds);

// The local calendar fields of an instant.
struct LocalDateTime {
    std::int64_t unix_seconds = 0;
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 3;  // 0 = Monday ... 6 = Sunday
};

LocalDateTime local_date_time(std::int64_t unix_seconds);

// The one instant showing this local wall time; none when a daylight-saving change
// skips it or shows it twice, or a field is out of range.
std::optional<std::int64_t> local_instant(int year, int month, int day, int hour, int minute);

// Local midnight of the 1st of the month `months` months after the instant's month.
std::int64_t local_month_start(std::int64_t unix_seconds, int months);

// "2025-06-08T17:00:05+08:00": local time with its UTC offset.
std::string local_rfc3339(std::int64_t unix_seconds);

// "2025-06-08 17:00" in local time.
std::string local_minute_text(std::int64_t unix_seconds);

}  // namespace qalo
