#include "util/local_time.hpp"

#include <ctime>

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
    fields.tm_isdst = -1;
    std::int64_t at = static_cast<std::int64_t>(::mktime(&fields));
    std::tm check = local_fields(at);
    if (check.tm_mday != noon.tm_mday) {
        // Resolved into the day before: walk forward to the date's first instant.
        while (check.tm_mday != noon.tm_mday) {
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
    const int from_monday = (fields.tm_wday + 6) % 7;
    return midnight_of(fields, -from_monday);
}

}  // namespace qalo
