/*
 * Reads and writes rows of waiting_items, as structs, as Json or as JSON text written from the
 * rows. The reads share one SELECT built by sql(), and its column positions tie together
 * waiting_item_from_row and the waiting_item_members table, so a change to the columns must be
 * made in all three. Writers name their columns themselves; an insert hands its result back by
 * reading the new row through get_waiting_item. Times are whole seconds, and the writers take the
 * present from unix_now.
 */
#include "matters/waiting_items.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "matters/list_filters.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// The caller supplies everything from WHERE on. Columns are read by position, so a new one belongs
// at the end unless the numbers in the row reader and the member table move with it.
std::string sql(std::string_view rest) {
    std::string text =
        "SELECT id, work_id, title, waiting_for, started_at, follow_up_at, status, notes, created_at, updated_at, "
        "resolved_at FROM waiting_items ";
    text += rest;
    return text;
}

Statement waiting_items_statement(Connection& connection, const std::optional<std::string>& status,
                                  std::optional<std::int64_t> work_id) {
    // The always-true WHERE lets a filter follow with AND whether or not the caller gives one. In
    // the order, status = 'resolved' is 0 or 1, which puts resolved rows last, and follow_up_at IS
    // NULL does the same for undated rows, which SQLite would otherwise sort first.
    return query_by_status_and_work(connection, sql("WHERE 1=1"),
                                    " ORDER BY (status = 'resolved'), follow_up_at IS NULL, follow_up_at, id", status,
                                    work_id);
}

// The members of to_json(waiting_item_from_row(row)) and their columns.
constexpr JsonColumn waiting_item_members[] = {
    {"id", 0, ColumnAs::integer},
    {"work_id", 1, ColumnAs::optional_integer},
    {"title", 2, ColumnAs::text},
    {"waiting_for", 3, ColumnAs::text},
    {"started_at", 4, ColumnAs::integer},
    {"follow_up_at", 5, ColumnAs::optional_integer},
    {"status", 6, ColumnAs::text},
    {"notes", 7, ColumnAs::optional_text},
    {"created_at", 8, ColumnAs::integer},
    {"updated_at", 9, ColumnAs::integer},
    {"resolved_at", 10, ColumnAs::optional_integer},
};

}  // namespace

// Members are appended in their fixed order: no key lookups, one allocation.
Json to_json(const WaitingItem& w) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    // Room for the eleven members below; a new member raises this number. emplace_back does not
    // look for an existing key, so a name given twice would be written twice.
    o.reserve(11);
    o.emplace_back("id", w.id);
    o.emplace_back("work_id", json_or_null(w.work_id));
    o.emplace_back("title", w.title);
    o.emplace_back("waiting_for", w.waiting_for);
    o.emplace_back("started_at", w.started_at);
    o.emplace_back("follow_up_at", json_or_null(w.follow_up_at));
    o.emplace_back("status", w.status);
    o.emplace_back("notes", json_or_null(w.notes));
    o.emplace_back("created_at", w.created_at);
    o.emplace_back("updated_at", w.updated_at);
    o.emplace_back("resolved_at", json_or_null(w.resolved_at));
    return j;
}

Json waiting_item_to_json_value(const WaitingItem& w) { return with_sorted_keys(to_json(w)); }

WaitingItem waiting_item_from_row(const Statement& r) {
    return WaitingItem{r.get_int(0),     r.get_opt_int(1), r.get_text(2),  r.get_text(3),
                       r.get_int(4),     r.get_opt_int(5), r.get_text(6),  r.get_opt_text(7),
                       r.get_int(8),     r.get_int(9),     r.get_opt_int(10)};
}

// An unknown id is an empty result here, not an error; callers that need the row throw for
// themselves, as insert_waiting_item does.
std::optional<WaitingItem> get_waiting_item(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(sql("WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return waiting_item_from_row(statement);
}

std::vector<WaitingItem> query_waiting_items(Connection& connection, const std::optional<std::string>& status,
                                             std::optional<std::int64_t> work_id) {
    Statement statement = waiting_items_statement(connection, status, work_id);
    return collect_rows(statement, waiting_item_from_row);
}

// Runs the same statement as query_waiting_items, so both give the same rows in the same order;
// this one skips building the structs.
JsonText query_waiting_items_json(Connection& connection, const std::optional<std::string>& status,
                                  std::optional<std::int64_t> work_id) {
    Statement statement = waiting_items_statement(connection, status, work_id);
    return json_array_of_rows(statement, waiting_item_members);
}

// A null follow_up_at needs no test of its own: the comparison yields null and the row drops out.
// With last = 1000, an item at 1000 is listed and one at 1001 is not.
JsonText query_due_open_waiting_json(Connection& connection, std::int64_t last) {
    // filter_due_open_waiting in SQL, so that the follow-up index answers it.
    Statement statement =
        connection.query(sql("WHERE follow_up_at <= ?1 AND status = 'open' ORDER BY follow_up_at, id"), last);
    return json_array_of_rows(statement, waiting_item_members);
}

WaitingItem insert_waiting_item(Connection& connection, const WaitingFields& f,
                                std::optional<std::int64_t> started_at) {
    const std::int64_t now = unix_now();
    // ?7 fills both created_at and updated_at, and the same now stands in for a missing
    // started_at, so a new item's times cannot differ by a second. resolved_at is left out and
    // status is fixed to 'open'.
    connection.execute(
        "INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, notes, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'open', ?6, ?7, ?7)",
        f.work_id, f.title, f.waiting_for, started_at.value_or(now), f.follow_up_at, f.notes, now);
    // The rowid belongs to this connection's latest insert, so no other insert may come between
    // the two calls.
    auto item = get_waiting_item(connection, connection.last_insert_rowid());
    if (!item) throw DbError::not_found("waiting_item");
    return std::move(*item);
}

void update_waiting_item(Connection& connection, std::int64_t id, const WaitingFields& f,
                         std::int64_t started_at) {
    // updated_at rises on each update, even within one second or after the clock was set back: a
    // stored 1000 becomes 1001 when now is 1000 or 990, and 1500 when now is 1500. Status and
    // resolved_at stay as they are.
    const int changed = connection.execute(
        "UPDATE waiting_items SET work_id = ?1, title = ?2, waiting_for = ?3, started_at = ?4, follow_up_at = ?5, "
        "notes = ?6, updated_at = MAX(updated_at+1,?7) WHERE id = ?8",
        f.work_id, f.title, f.waiting_for, started_at, f.follow_up_at, f.notes, unix_now(), id);
    // SQLite counts matched rows even when the values are unchanged, so zero means that the id
    // does not exist.
    if (changed == 0) throw DbError::not_found("waiting_item");
}

std::vector<WaitingItem> search_waiting_items(Connection& connection, std::string_view pattern, std::int64_t limit,
                                              const IndexMatch& match) {
    // The same order as in waiting_items_statement, kept as one text because both the query below
    // and search_in_order_then_index need it. Change the two places together, or search results
    // and lists will sort differently.
    constexpr std::string_view order = "(status = 'resolved'), follow_up_at IS NULL, follow_up_at, id";
    const auto run = [&](const std::string& rows, const std::optional<std::string>& bound) {
        // The text in rows goes right after WHERE, and the parentheses hold the three ORs together
        // so that its condition applies to all of them. The null test makes missing notes a plain
        // non-match.
        const std::string text =
            sql("WHERE " + rows + "(title LIKE +?1 ESCAPE '\\' OR waiting_for LIKE +?1 ESCAPE '\\'"
                     " OR (notes IS NOT NULL AND notes LIKE +?1 ESCAPE '\\'))"
                     " ORDER BY " + std::string(order) + " LIMIT ?2");
        Statement statement = leg_query(connection, text, pattern, limit, bound);
        return collect_rows(statement, waiting_item_from_row);
    };
    return search_in_order_then_index(connection, "waiting_items", "waiting_items_search", order, limit, match, run);
}

}  // namespace qalo
