#pragma once
#include <cstdint>
#include <string>

#include "analysis/snapshot.hpp"

namespace qalo {

class Connection;

// The period's facts every snapshot embeds: works not archived with their latest
// progress point, open tasks due by the end of today, tasks completed in the period,
// open waiting items, today's calendar, unprocessed inbox items, the period's activity
// and file changes. Each list keeps its first 200 facts and counts the rest in
// `truncated` under the list's name.
BriefSnapshot collect_brief_snapshot(Connection& connection, const std::string& date, std::int64_t period_start,
                                     std::int64_t period_end, std::int64_t today_start, std::int64_t today_end,
                                     const std::string& locale);

// A task as a fact of `type` with only its due time among the three task times.
BriefFact task_fact(const char* type, std::int64_t id, std::optional<std::int64_t> work_id, std::string title,
                    std::string status, std::string priority, std::optional<std::int64_t> due_at,
                    std::optional<std::string> notes, std::int64_t updated_at);

}  // namespace qalo
