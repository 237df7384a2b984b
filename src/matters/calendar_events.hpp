#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/index_match.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class Connection;
class Statement;

// A dated appointment. It has no status and no concurrency token.
struct CalendarEvent {
    std::int64_t id = 0;
    std::optional<std::int64_t> work_id;
    std::string title;
    std::int64_t start_at = 0;
    std::optional<std::int64_t> end_at;  // none: open-ended
    bool all_day = false;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::string kind;  // meeting, kol_visit, deadline, travel, work_block, other
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Every field an insert or a full update writes.
struct CalendarFields {
    std::optional<std::int64_t> work_id;
    std::string title;
    std::int64_t start_at = 0;
    std::optional<std::int64_t> end_at;
    bool all_day = false;
    std::string kind;
    std::optional<std::string> location;
    std::optional<std::string> notes;
};

// The six kinds the commands accept.
bool is_calendar_kind(std::string_view kind);
// Absent means "other"; a given kind must be one of the six (CommandError otherwise).
std::string checked_kind(const std::optional<std::string>& kind);
// An end, when given, is not before the start (CommandError otherwise).
void check_event_span(std::int64_t start_at, std::optional<std::int64_t> end_at);

// Keys in field order.
Json to_json(const CalendarEvent& event);
// The in-memory value of the analysis snapshots: keys in ascending byte order.
Json calendar_event_to_json_value(const CalendarEvent& event);
CalendarEvent calendar_event_from_row(const Statement& row);

// Events that start by the range end and do not end before its start (both bounds
// inclusive; an event without end counts as open-ended), by start then id.
std::vector<CalendarEvent> query_calendar_events_in_range(Connection& connection, std::int64_t range_start,
                                                          std::int64_t range_end);
// The statement behind it (?1 range start, ?2 range end, ?3..?6 the lookbacks of the
// length classes): index ranges only, so its cost follows the answer.
std::string calendar_events_in_range_sql();
std::vector<CalendarEvent> query_calendar_events_for_work(Connection& connection, std::int64_t work_id);
// The same rows as the two above, as the JSON array of their to_json records, written
// straight from the rows.
JsonText query_calendar_events_in_range_json(Connection& connection, std::int64_t range_start, std::int64_t range_end);
JsonText query_calendar_events_for_work_json(Connection& connection, std::int64_t work_id);
std::optional<CalendarEvent> get_calendar_event(Connection& connection, std::int64_t id);
// NotFound "calendar_event" when the read-back fails.
CalendarEvent insert_calendar_event(Connection& connection, const CalendarFields& fields);
// Replaces every field; updated_at becomes now. NotFound "calendar_event".
void update_calendar_event(Connection& connection, std::int64_t id, const CalendarFields& fields);
std::vector<CalendarEvent> search_calendar_events(Connection& connection, std::string_view pattern,
                                                  std::int64_t limit,
                                                  const IndexMatch& match = {});

}  // namespace qalo
