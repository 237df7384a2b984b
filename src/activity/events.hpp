#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/index_match.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;
class SharedConnection;

// One row of the activity log.
struct ActivityEvent {
    std::int64_t id = 0;
    std::int64_t timestamp = 0;
    std::string event_type;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> entity_type;
    std::optional<std::int64_t> entity_id;
    std::optional<std::string> path;
    std::string display_text;
    std::optional<std::string> metadata_json;
    std::optional<std::string> dedupe_key;
};

Json to_json(const ActivityEvent& event);

struct ActivityFields {
    std::string event_type;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> entity_type;
    std::optional<std::int64_t> entity_id;
    std::optional<std::string> path;
    std::string display_text;
    std::optional<std::string> metadata_json;
    std::optional<std::string> dedupe_key;
};

// Runs on the caller's connection, inside its transaction if any.
ActivityEvent insert_activity_event(Connection& connection, const ActivityFields& event);
std::optional<ActivityEvent> get_activity_event(Connection& connection, std::int64_t id);

struct ActivityQuery {
    std::optional<std::int64_t> since, until;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> event_type;
    std::optional<std::string> path;
    std::optional<std::uint32_t> limit;
};
// Newest first.
std::vector<ActivityEvent> query_activity_events(Connection& connection, const ActivityQuery& query);
std::vector<ActivityEvent> query_file_activity_in_range(Connection& connection, std::optional<std::int64_t> since,
                                                        std::optional<std::int64_t> until, std::uint32_t limit);
// The newest event of each file path among the newest `limit` x 20 events, at most
// `limit` of them, newest first.
std::vector<ActivityEvent> recent_file_digest(Connection& connection, std::uint32_t limit);
// The newest `limit` events whose text, path or type matches `pattern` (an escaped
// LIKE pattern with its '%'): the newest few thousand rows first (by id while ids
// follow time), then the rows the substring index names for `match` (see
// util/substring_search.hpp), or every row.
std::vector<ActivityEvent> search_activity_events(Connection& connection, std::string_view pattern,
                                                  std::int64_t limit,
                                                  const IndexMatch& match = {});

// Best effort, after the caller's own write committed: never fails the caller.
void record_activity(SharedConnection& shared, std::string_view event_type, std::optional<std::int64_t> work_id,
                     std::string_view entity_type, std::optional<std::int64_t> entity_id,
                     std::string_view display_text);

}  // namespace qalo
