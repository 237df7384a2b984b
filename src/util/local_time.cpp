/*
 * Converts between Unix seconds and local calendar values through the C library's time zone rules.
 * Each conversion from an instant goes through local_fields, which reads the zone again on every
 * call. Day, week and month starts adjust a broken-down date and leave the rest to midnight_of,
 * which lets mktime settle dates that run past a month's end. local_instant goes the other way and
 * accepts a wall time only if converting it back shows the same fields.
 */
#include "util/local_time.hpp"

#include <ctime>
#include <set>

#include <fmt/format.h>

namespace qalo {
namespace {

std::tm local_fields(std::int64_t unix_seconds) {
    // localtime_r need not notice a changed TZ by itself.
    ::tzset();
    const std::time_t at = static_cast<std::time_t>(unix_seconds);
    std::tm fields{};
    ::localtime_r(&at, &fields);
    return fields;
}

// The first instant of the calendar date `day_offset` days after the given one. A
// midnight skipped by a daylight-saving change falls to the first local time that
// exists on that date.
std::int64_t midnight_of(const std::tm& date, int day_offset) {
    // Noon is far enough from midnight that an hour's shift cannot move the date. A day past the
    // month's end is carried over: 31 January plus 1 is day 32, which mktime turns into 1
    // February.
    std::tm noon{};
    noon.tm_year = date.tm_year;
    noon.tm_mon = date.tm_mon;
    noon.tm_mday = date.tm_mday + day_offset;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    ::mktime(&noon);  // normalises the date itself
    std::tm fields{};
    fields.tm_year = noon.tm_year;
    fields.tm_mon = noon.tm_mon;
    fields.tm_mday = noon.tm_mday;
    // A negative value makes mktime work out for itself whether daylight saving applies at that
    // midnight.
    fields.tm_isdst = -1;
    std::int64_t at = static_cast<std::int64_t>(::mktime(&fields));
    std::tm check = local_fields(at);
    if (check.tm_mday != noon.tm_mday) {
        // Resolved into the day before: walk forward to the date's first instant.
        while (check.tm_mday != noon.tm_mday) {
            // Half-hour steps, so the date may be reached partway into an hour; the minutes and
            // seconds are taken off afterwards.
            at += 1800;
            check = local_fields(at);
        }
        at -= check.tm_min * 60 + check.tm_sec;
    }
    return at;
}

}  // namespace

LocalDay local_day_of(std::int64_t unix_seconds) {
    const std::tm fields = local_fields(unix_seconds);
    return LocalDay{midnight_of(fields, 0), midnight_of(fields, 1)};
}

std::int64_t add_local_days(std::int64_t unix_seconds, int days) {
    return midnight_of(local_fields(unix_seconds), days);
}

std::int64_t local_week_start(std::int64_t unix_seconds) {
    const std::tm fields = local_fields(unix_seconds);
    // tm_wday counts from Sunday as 0, so this turns Monday (1) into 0, Wednesday (3) into 2 and
    // Sunday (0) into 6.
    const int from_monday = (fields.tm_wday + 6) % 7;
    return midnight_of(fields, -from_monday);
}

LocalDateTime local_date_time(std::int64_t unix_seconds) {
    const std::tm fields = local_fields(unix_seconds);
    return LocalDateTime{unix_seconds,         fields.tm_year + 1900, fields.tm_mon + 1,
                         fields.tm_mday,       fields.tm_hour,        fields.tm_min,
                         fields.tm_sec,        (fields.tm_wday + 6) % 7};
}

std::optional<std::int64_t> local_instant(int year, int month, int day, int hour, int minute) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return std::nullopt;
    }
    // A set, because both attempts may resolve to the same instant, which then counts once.
    std::set<std::int64_t> found;
    for (const int dst : {0, 1}) {
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_isdst = dst;
        const std::int64_t at = static_cast<std::int64_t>(::mktime(&fields));
        const LocalDateTime back = local_date_time(at);
        // mktime shifts times that do not exist instead of refusing them, so 30 February comes
        // back as a day in March and is dropped here. An hour repeated in autumn passes under both
        // flags and leaves two instants, hence no answer.
        if (back.year == year && back.month == month && back.day == day && back.hour == hour &&
            back.minute == minute && back.second == 0) {
            found.insert(at);
        }
    }
    if (found.size() != 1) return std::nullopt;
    return *found.begin();
}

std::int64_t local_month_start(std::int64_t unix_seconds, int months) {
    std::tm fields = local_fields(unix_seconds);
    // May leave 0 to 11; midnight_of normalises it, so November (10) plus 3 gives 13, February of
    // the next year.
    fields.tm_mon += months;
    // Without the 1st, 31 January plus one month would roll over into March.
    fields.tm_mday = 1;
    return midnight_of(fields, 0);
}

std::string local_rfc3339(std::int64_t unix_seconds) {
    const std::tm at = local_fields(unix_seconds);
    const long offset = at.tm_gmtoff;
    // The sign is printed separately, so the division works on the magnitude: -12600 seconds gives
    // 210 minutes, printed as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                       at.tm_hour, at.tm_min, at.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string local_minute_text(std::int64_t unix_seconds) {
    const LocalDateTime at = local_date_time(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", at.year, at.month, at.day, at.hour, at.minute);
}

}  // namespace qalo
