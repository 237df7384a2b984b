#pragma once
#include <cstdint>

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

}  // namespace qalo
