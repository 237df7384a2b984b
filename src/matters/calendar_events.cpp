/*
 * Reads and writes rows of calendar_events and turns them into records or JSON. The reads share
 * one column list, which the row reader and the JSON member table address by position. The range
 * and per-work reads each have one statement builder behind both their record and JSON forms, so
 * the two give the same rows in the same order. Insert and update store the fields as given; the
 * kind and span checks are separate calls that belong before them.
 */
#include "matters/calendar_events.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// The column order is a contract: calendar_event_from_row and calendar_event_members read columns
// 0 to 10 by number, so moving a column here means changing both. The trailing space lets the
// caller's clause follow directly.
std::string event_sql(std::string_view rest) {
    std::string text =
        "SELECT id, work_id, title, start_at, end_at, all_day, location, notes, kind, created_at, updated_at "
        "FROM calendar_events ";
    text += rest;
    return text;
}

Statement for_work_statement(Connection& connection, std::int64_t work_id) {
    // There is no index on work_id; walking the start index instead would cost one
    // table lookup per event of every work, so scan the table and sort the few rows.
    return connection.query(event_sql("NOT INDEXED WHERE work_id = ?1 ORDER BY start_at, id"), work_id);
}

// The members of to_json(calendar_event_from_row(row)) and their columns.
constexpr JsonColumn calendar_event_members[] = {
    {"id", 0, ColumnAs::integer},
    {"work_id", 1, ColumnAs::optional_integer},
    {"title", 2, ColumnAs::text},
    {"start_at", 3, ColumnAs::integer},
    {"end_at", 4, ColumnAs::optional_integer},
    {"all_day", 5, ColumnAs::flag},
    {"location", 6, ColumnAs::optional_text},
    {"notes", 7, ColumnAs::optional_text},
    {"kind", 8, ColumnAs::text},
    {"created_at", 9, ColumnAs::integer},
    {"updated_at", 10, ColumnAs::integer},
};

}  // namespace

bool is_calendar_kind(std::string_view kind) {
    static constexpr std::string_view kinds[] = {"meeting", "kol_visit", "deadline", "travel", "work_block", "other"};
    for (const std::string_view k : kinds) {
        if (k == kind) return true;
    }
    return false;
}

// Only an absent kind becomes "other"; an empty string counts as given and is refused, as is a
// different letter case such as "Meeting".
std::string checked_kind(const std::optional<std::string>& kind) {
    std::string value = kind.value_or("other");
    if (!is_calendar_kind(value)) throw Refusal("matters.event_kind_invalid", fmt::format("日程类型 非法：{}", value), {{"value", value}});
    return value;
}

void check_event_span(std::int64_t start_at, std::optional<std::int64_t> end_at) {
    // Equal times pass, so an event may have zero length.
    if (end_at && *end_at < start_at) throw Refusal("matters.event_end_before_start", "结束时间不能早于开始时间");
}

Json to_json(const CalendarEvent& e) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    // Members are appended without a lookup for an existing key, so each key must be written once,
    // and their order is the output order. It has to match calendar_event_members for both JSON
    // forms to agree.
    o.reserve(11);
    o.emplace_back("id", e.id);
    o.emplace_back("work_id", json_or_null(e.work_id));
    o.emplace_back("title", e.title);
    o.emplace_back("start_at", e.start_at);
    o.emplace_back("end_at", json_or_null(e.end_at));
    o.emplace_back("all_day", e.all_day);
    o.emplace_back("location", json_or_null(e.location));
    o.emplace_back("notes", json_or_null(e.notes));
    o.emplace_back("kind", e.kind);
    o.emplace_back("created_at", e.created_at);
    o.emplace_back("updated_at", e.updated_at);
    return j;
}

Json calendar_event_to_json_value(const CalendarEvent& e) { return with_sorted_keys(to_json(e)); }

CalendarEvent calendar_event_from_row(const Statement& r) {
    // Positional initialisation: the values must follow the field order of CalendarEvent as well
    // as the selected columns.
    return CalendarEvent{r.get_int(0),      r.get_opt_int(1),  r.get_text(2), r.get_int(3),
                         r.get_opt_int(4),  r.get_int(5) != 0, r.get_opt_text(6), r.get_opt_text(7),
                         r.get_text(8),     r.get_int(9),      r.get_int(10)};
}

// The branches must stay disjoint, because UNION ALL keeps duplicates. They split on start_at
// against ?1, then on a missing end, then on length class. An open-ended event does fall into
// class 4, since its comparisons are NULL, but end_at >= ?1 drops it there, leaving it to the
// second branch. The start_at <= ?2 beside start_at < ?1 matters only when the range end lies
// before its start.
std::string calendar_events_in_range_sql() {
    // Written as the migration indexes it (idx_calendar_span): a finite event's length
    // class, under a day, a week, 31 days, 366 days, or longer.
    constexpr std::string_view span_class =
        "CASE WHEN end_at - start_at < 86400 THEN 0 WHEN end_at - start_at < 604800 THEN 1 "
        "WHEN end_at - start_at < 2678400 THEN 2 WHEN end_at - start_at < 31622400 THEN 3 ELSE 4 END";
    // What starts in the range, the open-ended events before it, then per length class
    // the finite events that start before it no further back than the class allows.
    std::string sql =
        event_sql("WHERE start_at >= ?1 AND start_at <= ?2 AND (end_at IS NULL OR end_at >= ?1)") +
        " UNION ALL " + event_sql("WHERE end_at IS NULL AND start_at < ?1 AND start_at <= ?2");
    for (int span = 0; span < 5; ++span) {
        // Classes 0 to 3 take ?3 to ?6 as their lower bound; class 4 has no maximum length and so
        // no bound. The bound loses nothing: a class 1 event is shorter than 604800 seconds, so
        // one starting before ?1 - 604800 has ended before ?1.
        const std::string lower = span < 4 ? fmt::format("start_at >= ?{} AND ", span + 3) : std::string();
        sql += fmt::format(" UNION ALL {}", event_sql(fmt::format("WHERE ({}) = {} AND {}start_at < ?1 AND start_at <= "
                                                                  "?2 AND end_at >= ?1",
                                                                  span_class, span, lower)));
    }
    // In a compound select this orders the combined result, not just the last branch.
    return sql + " ORDER BY start_at, id";
}

namespace {

// The statement of the range read; the records and the JSON text come from the same.
Statement in_range_statement(Connection& connection, std::int64_t range_start, std::int64_t range_end) {
    const auto back = [&](std::int64_t seconds) {
        constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
        // Subtracting first could overflow, which is undefined for signed integers. With
        // range_start at lowest + 10 and 86400 seconds, the result is lowest, which still excludes
        // no event because no start can be smaller.
        return range_start < lowest + seconds ? lowest : range_start - seconds;
    };
    // The text does not depend on the arguments, so it is built once. The lookbacks must be bound
    // in ascending class order to match ?3 to ?6.
    static const std::string sql = calendar_events_in_range_sql();
    return connection.query(sql, range_start, range_end, back(86400), back(604800), back(2678400), back(31622400));
}

}  // namespace

std::vector<CalendarEvent> query_calendar_events_in_range(Connection& connection, std::int64_t range_start,
                                                          std::int64_t range_end) {
    Statement statement = in_range_statement(connection, range_start, range_end);
    return collect_rows(statement, calendar_event_from_row);
}

std::vector<CalendarEvent> query_calendar_events_for_work(Connection& connection, std::int64_t work_id) {
    Statement statement = for_work_statement(connection, work_id);
    return collect_rows(statement, calendar_event_from_row);
}

JsonText query_calendar_events_in_range_json(Connection& connection, std::int64_t range_start,
                                             std::int64_t range_end) {
    Statement statement = in_range_statement(connection, range_start, range_end);
    return json_array_of_rows(statement, calendar_event_members);
}

JsonText query_calendar_events_for_work_json(Connection& connection, std::int64_t work_id) {
    Statement statement = for_work_statement(connection, work_id);
    return json_array_of_rows(statement, calendar_event_members);
}

std::optional<CalendarEvent> get_calendar_event(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(event_sql("WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return calendar_event_from_row(statement);
}

// Both timestamps bind ?9, so a new event has equal created_at and updated_at. The row is read
// back by the connection's last rowid, so no other insert may run on this connection in between.
CalendarEvent insert_calendar_event(Connection& connection, const CalendarFields& f) {
    connection.execute(
        "INSERT INTO calendar_events (work_id, title, start_at, end_at, all_day, kind, location, notes, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
        f.work_id, f.title, f.start_at, f.end_at, f.all_day, f.kind, f.location, f.notes, unix_now());
    auto event = get_calendar_event(connection, connection.last_insert_rowid());
    if (!event) throw DbError::not_found("calendar_event");
    return std::move(*event);
}

void update_calendar_event(Connection& connection, std::int64_t id, const CalendarFields& f) {
    const int changed = connection.execute(
        "UPDATE calendar_events SET work_id = ?1, title = ?2, start_at = ?3, end_at = ?4, all_day = ?5, kind = ?6, "
        "location = ?7, notes = ?8, updated_at = ?9 WHERE id = ?10",
        f.work_id, f.title, f.start_at, f.end_at, f.all_day, f.kind, f.location, f.notes, unix_now(), id);
    // SQLite counts the rows matched by the WHERE, even when the new values equal the old ones, so
    // zero means that no event has this id.
    if (changed == 0) throw DbError::not_found("calendar_event");
}

std::vector<CalendarEvent> search_calendar_events(Connection& connection, std::string_view pattern,
                                                  std::int64_t limit, const IndexMatch& match) {
    constexpr std::string_view order = "start_at, id";
    // The search helper calls this with an extra row condition, placed before the text match. The
    // parentheses around the three LIKE tests make that condition apply to all of them; without
    // them it would bind to the title test alone. A literal % or _ in the pattern must arrive
    // escaped with a backslash.
    const auto run = [&](const std::string& rows, const std::optional<std::string>& bound) {
        const std::string text =
            event_sql("WHERE " + rows + "(title LIKE +?1 ESCAPE '\\'"
                     " OR (location IS NOT NULL AND location LIKE +?1 ESCAPE '\\')"
                     " OR (notes IS NOT NULL AND notes LIKE +?1 ESCAPE '\\'))"
                     " ORDER BY " + std::string(order) + " LIMIT ?2");
        Statement statement = leg_query(connection, text, pattern, limit, bound);
        return collect_rows(statement, calendar_event_from_row);
    };
    // The helper gets the same order string that the statement sorts by, so a change to the
    // ordering reaches both.
    return search_in_order_then_index(connection, "calendar_events", "calendar_events_search", order, limit, match, run);
}

}  // namespace qalo
