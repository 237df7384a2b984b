#include "activity/events.hpp"

#include <algorithm>
#include <unordered_set>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/shared_connection.hpp"
#include "util/substring_search.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::string_view event_columns =
    "SELECT id, timestamp, event_type, workspace_id, work_id, entity_type, entity_id, path, display_text, "
    "metadata_json, dedupe_key FROM activity_events ";

ActivityEvent event_from_row(const Statement& row) {
    ActivityEvent event;
    event.id = row.get_int(0);
    event.timestamp = row.get_int(1);
    event.event_type = row.get_text(2);
    event.workspace_id = row.get_opt_int(3);
    event.work_id = row.get_opt_int(4);
    event.entity_type = row.get_opt_text(5);
    event.entity_id = row.get_opt_int(6);
    event.path = row.get_opt_text(7);
    event.display_text = row.get_text(8);
    event.metadata_json = row.get_opt_text(9);
    event.dedupe_key = row.get_opt_text(10);
    return event;
}

}  // namespace

Json to_json(const ActivityEvent& event) {
    return Json{{"id", event.id},
                {"timestamp", event.timestamp},
                {"event_type", event.event_type},
                {"workspace_id", json_or_null(event.workspace_id)},
                {"work_id", json_or_null(event.work_id)},
                {"entity_type", json_or_null(event.entity_type)},
                {"entity_id", json_or_null(event.entity_id)},
                {"path", json_or_null(event.path)},
                {"display_text", event.display_text},
                {"metadata_json", json_or_null(event.metadata_json)},
                {"dedupe_key", json_or_null(event.dedupe_key)}};
}

ActivityEvent insert_activity_event(Connection& connection, const ActivityFields& event) {
    connection.execute(
        "INSERT INTO activity_events (timestamp, event_type, workspace_id, work_id, entity_type, entity_id, path, "
        "display_text, metadata_json, dedupe_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        unix_now(), event.event_type, event.workspace_id, event.work_id, event.entity_type, event.entity_id,
        event.path, event.display_text, event.metadata_json, event.dedupe_key);
    auto stored = get_activity_event(connection, connection.last_insert_rowid());
    if (!stored) throw DbError::not_found("activity_event");
    return std::move(*stored);
}

std::optional<ActivityEvent> get_activity_event(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(std::string(event_columns) + "WHERE id = ?1", id);
    if (!statement.step()) return std::nullopt;
    return event_from_row(statement);
}

std::vector<ActivityEvent> query_activity_events(Connection& connection, const ActivityQuery& query) {
    std::string sql = std::string(event_columns) + "WHERE 1=1";
    if (query.since) sql += " AND timestamp >= ?";
    if (query.until) sql += " AND timestamp <= ?";
    if (query.work_id) sql += " AND work_id = ?";
    if (query.event_type) sql += " AND event_type = ?";
    if (query.path) sql += " AND path = ?";
    sql += " ORDER BY timestamp DESC, id DESC";
    if (query.limit) sql += fmt::format(" LIMIT {}", *query.limit);
    Statement statement = connection.prepare(sql);
    int index = 0;
    if (query.since) statement.bind(++index, *query.since);
    if (query.until) statement.bind(++index, *query.until);
    if (query.work_id) statement.bind(++index, *query.work_id);
    if (query.event_type) statement.bind(++index, *query.event_type);
    if (query.path) statement.bind(++index, *query.path);
    return collect_rows(statement, event_from_row);
}

std::vector<ActivityEvent> recent_file_digest(Connection& connection, std::uint32_t limit) {
    const std::uint64_t window = std::min<std::uint64_t>(std::uint64_t{limit} * 20, 4294967295ULL);
    ActivityQuery query;
    query.limit = static_cast<std::uint32_t>(window);
    std::vector<ActivityEvent> kept;
    std::unordered_set<std::string> seen_paths;
    for (ActivityEvent& event : query_activity_events(connection, query)) {
        if (kept.size() >= limit) break;
        if (event.event_type.size() < 5 || !event.event_type.starts_with("file.") || !event.path) continue;
        if (!seen_paths.insert(*event.path).second) continue;
        kept.push_back(std::move(event));
    }
    return kept;
}

std::vector<ActivityEvent> query_file_activity_in_range(Connection& connection, std::optional<std::int64_t> since,
                                                        std::optional<std::int64_t> until, std::uint32_t limit) {
    std::string sql = std::string(event_columns) + "WHERE event_type LIKE 'file.%'";
    if (since) sql += " AND timestamp >= ?";
    if (until) sql += " AND timestamp <= ?";
    sql += " ORDER BY timestamp DESC, id DESC LIMIT ?";
    Statement statement = connection.prepare(sql);
    int index = 0;
    if (since) statement.bind(++index, *since);
    if (until) statement.bind(++index, *until);
    statement.bind(++index, static_cast<std::int64_t>(limit));
    return collect_rows(statement, event_from_row);
}

namespace {

// The newest rows a search reads by time before it turns to the substring index: a
// query found often is answered from them, a rare one from the index.
constexpr std::int64_t newest_window = 4096;
// Before a short text is looked up among the index's terms: a common one is answered here.
constexpr std::int64_t newest_probe = 32;
constexpr std::string_view newest_first = "timestamp DESC, id DESC";

constexpr std::string_view activity_matches =
    "(display_text LIKE +?1 ESCAPE '\\' OR (path IS NOT NULL AND path LIKE +?1 ESCAPE '\\') OR event_type LIKE +?1 "
    "ESCAPE '\\')";

bool newer_first(const ActivityEvent& a, const ActivityEvent& b) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.id > b.id;
}

// Rows mostly come in time order, and the table read by id costs a third of the walk by
// time (no lookup from the time index per row): the last matches by id among the
// `window` newest ids, when no row at least as new as the oldest of them has
// a lower id than theirs (each such row was then read). None otherwise, and when a
// match's time is no integer (the database orders it before every number).
std::optional<std::vector<ActivityEvent>> newest_by_id(Connection& connection, std::string_view pattern,
                                                       std::int64_t limit, std::int64_t window) {
    const std::string_view columns = event_columns.substr(0, event_columns.find(" FROM "));
    Statement found = connection.query(
        fmt::format("{}, typeof(timestamp) = 'integer' FROM activity_events WHERE id > (SELECT MAX(id) FROM "
                    "activity_events) - ?3 AND {} ORDER BY id DESC LIMIT ?2",
                    columns, activity_matches),
        pattern, limit, window);
    std::vector<ActivityEvent> events;
    while (found.step()) {
        if (found.get_int(11) == 0) return std::nullopt;
        events.push_back(event_from_row(found));
    }
    if (events.empty() || static_cast<std::int64_t>(events.size()) < limit) return std::nullopt;
    const std::int64_t lowest_read = events.back().id;
    std::sort(events.begin(), events.end(), newer_first);
    // +id: the time index walks the rows at least as new, not the table those below the id.
    const bool passed_over =
        connection.query_int("SELECT 1 FROM activity_events WHERE timestamp >= ?1 AND +id < ?2 LIMIT 1",
                             events.back().timestamp, lowest_read)
            .has_value();
    if (passed_over) return std::nullopt;
    return events;
}

// How many rows the index names for `match`, as far as the leg needs to know, and how
// many of the newest ids to read for the matches needed. The first hits by id tell how
// dense the hits lie: as dense among the newest ids, that many of them hold twice the
// matches needed, and the rest of the hits are never counted. No more ids than that are
// read: hits dense only among the oldest rows then cost a short walk, not the window.
struct NamedRows {
    IndexRows rows;
    std::int64_t window = newest_window;
    bool counted = false;  // by the full count, not only by the first hits
};
NamedRows named_rows(Connection& connection, const std::string& match, std::int64_t limit) {
    Statement first = connection.query(
        "SELECT COUNT(*), MAX(hit) FROM (SELECT rowid AS hit FROM activity_text_search WHERE "
        "activity_text_search MATCH ?1 LIMIT ?2)",
        match, probe_index_rows);
    const std::int64_t hits = first.step() ? first.get_int(0) : 0;
    if (hits == 0) return {IndexRows::none};
    if (hits < probe_index_rows) return {IndexRows::few};
    const std::int64_t span = 2 * limit * first.get_int(1) / hits;  // ids that hold twice `limit` hits
    if (span <= newest_window) return {IndexRows::many, std::max(span, limit)};
    return {index_rows(connection, "activity_text_search", match), newest_window, true};
}

}  // namespace

std::vector<ActivityEvent> search_activity_events(Connection& connection, std::string_view pattern,
                                                  std::int64_t limit, const IndexMatch& lookup) {
    if (!lookup.found()) {
        if (auto newest = newest_by_id(connection, pattern, limit, newest_probe)) return std::move(*newest);
    }
    const std::optional<std::string>& match = lookup.text();
    if (match && match->empty()) return {};
    const std::string columns(event_columns.substr(0, event_columns.find(" FROM ")));
    // The index finds every row that may hold the query (it also folds case more widely
    // than LIKE), the LIKE then keeps exactly the rows it matches; CROSS JOIN keeps the
    // index hits as the outer loop.
    const auto through_index = [&] {
        Statement found = connection.query(
            fmt::format("{} FROM (SELECT rowid AS hit FROM activity_text_search WHERE activity_text_search MATCH ?3) "
                        "CROSS JOIN activity_events ON id = hit WHERE {} ORDER BY {} LIMIT ?2",
                        columns, activity_matches, newest_first),
            pattern, limit, *match);
        return collect_rows(found, event_from_row);
    };
    const NamedRows named = match ? named_rows(connection, *match, limit) : NamedRows{IndexRows::many};
    if (named.rows == IndexRows::none) return {};
    if (named.rows == IndexRows::few) return through_index();
    if (auto newest = newest_by_id(connection, pattern, limit, named.window)) return std::move(*newest);
    // Dense first hits are no promise of many.
    if (match && !named.counted && index_rows(connection, "activity_text_search", *match) == IndexRows::few) {
        return through_index();
    }
    // One walk down the newest rows that stops at the last match it needs.
    Statement newest = connection.query(
        fmt::format("{0} FROM activity_events WHERE id IN (SELECT id FROM (SELECT id, {1} AS hit FROM activity_events "
                    "ORDER BY {2} LIMIT {3}) WHERE hit LIMIT ?2) ORDER BY {2}",
                    columns, activity_matches, newest_first, newest_window),
        pattern, limit);
    std::vector<ActivityEvent> events = collect_rows(newest, event_from_row);
    if (static_cast<std::int64_t>(events.size()) >= limit) return events;
    if (match) return through_index();
    // A query the index cannot narrow reads every row.
    Statement every = connection.query(
        fmt::format("{}WHERE {} ORDER BY {} LIMIT ?2", event_columns, activity_matches, newest_first), pattern, limit);
    return collect_rows(every, event_from_row);
}

void record_activity(SharedConnection& shared, std::string_view event_type, std::optional<std::int64_t> work_id,
                     std::string_view entity_type, std::optional<std::int64_t> entity_id,
                     std::string_view display_text) {
    try {
        shared.with_db([&](Connection& connection) {
            ActivityFields event;
            event.event_type = std::string(event_type);
            event.work_id = work_id;
            event.entity_type = std::string(entity_type);
            event.entity_id = entity_id;
            event.display_text = std::string(display_text);
            insert_activity_event(connection, event);
        });
    } catch (const DbNotInitialized&) {
        // No database, no history: the caller's change stands on its own.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[activity] failed to record %.*s: %s\n", static_cast<int>(event_type.size()),
                     event_type.data(), e.what());
    }
}

}  // namespace qalo
