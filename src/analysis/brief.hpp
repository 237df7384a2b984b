#pragma once
#include <cstdint>
#include <string>

#include "analysis/snapshot.hpp"

namespace qalo {

class Connection;
struct CalendarEvent;

// The facts of one reporting period and one today window: the period's activity, file
// changes and completed tasks; works not archived with their latest progress point;
// open tasks due by the end of today (high priority first); open waiting items; the
// calendar touching today; unprocessed inbox items; the user's directions and the
// experts' context. Lists keep their first facts up to their cap and count the rest in
// `truncated`. Only reads; a failing query ends the collection with its DbError.
// Without `with_context` the directions and the experts' context stay empty, for a
// caller that gathers its own.
BriefSnapshot collect_brief_snapshot(Connection& connection, const std::string& date, std::int64_t period_start,
                                     std::int64_t period_end, std::int64_t today_start, std::int64_t today_end,
                                     const std::string& locale, bool with_context = true);

// Cuts the list to `cap`, counting what it loses under `name`.
void cap_fact_list(std::vector<BriefFact>& facts, std::size_t cap, CounterMap& truncated, const char* name);

// A calendar event as a fact, without a timestamp; its notes, else its location, as summary.
BriefFact calendar_fact(CalendarEvent&& event);

// A task as a fact of `type` with only its due time among the three task times.
BriefFact task_fact(const char* type, std::int64_t id, std::optional<std::int64_t> work_id, std::string title,
                    std::string status, std::string priority, std::optional<std::int64_t> due_at,
                    std::optional<std::string> notes, std::int64_t updated_at);

}  // namespace qalo
