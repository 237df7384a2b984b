#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/events.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "util/json.hpp"
#include "works/resume_points.hpp"
#include "works/works.hpp"

// One text looked for literally in every kind of record, a few hits of each.
namespace qalo {

class Connection;

struct SearchFileHit {
    std::string path;
    std::optional<std::string> label;
    std::optional<std::int64_t> work_id;
};

struct SearchResults {
    std::vector<Work> works;
    std::vector<SearchFileHit> files;
    std::vector<Task> tasks;
    std::vector<WaitingItem> waiting;
    std::vector<CalendarEvent> calendar;
    std::vector<InboxItem> inbox;
    std::vector<ResumePoint> resume_points;
    std::vector<ActivityEvent> activity;
};

Json to_json(const SearchResults& results);

// A palette query is a few words; a longer text is refused before it reaches SQL,
// whose LIKE patterns have a length limit of their own.
inline constexpr std::size_t search_query_max_chars = 200;
inline constexpr std::string_view search_query_too_long = "搜索内容不能超过 200 个字符，请缩短后再试";

// "%" + the query with backslash, "%" and "_" escaped by a backslash + "%". The legs
// bind it as ?1 and compare with LIKE +?1: against a bare parameter SQLite prepares the
// statement again at each new binding, looking for a leading text an index could seek
// to, and a pattern that starts with "%" has none.
std::string like_contains_pattern(std::string_view query);

// `query` is trimmed and not empty; at most 8 rows of each kind.
SearchResults global_search(Connection& connection, std::string_view query);

}  // namespace qalo
