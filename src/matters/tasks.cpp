/*
 * Reads and writes the rows of the tasks table. Reads share the column list in sql(), and both
 * task_from_row and task_members pick columns from it by position, so the three must change
 * together. Lists are returned as Task records or, in the JSON variants, written as text straight
 * from the rows. No function here opens a transaction.
 */
#include "matters/tasks.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "matters/list_filters.hpp"
#include "util/text_checks.hpp"
#include "util/time.hpp"
#include "util/substring_search.hpp"

namespace qalo {
namespace {

// The rest must start with a clause such as WHERE. Positions count from 0 in this list: id is 0
// and completed_at is 11.
std::string sql(std::string_view rest) {
    std::string text =
        "SELECT id, work_id, title, status, priority, due_at, scheduled_start, scheduled_end, notes, created_at, "
        "updated_at, completed_at FROM tasks ";
    text += rest;
    return text;
}

Statement tasks_statement(Connection& connection, const std::optional<std::string>& status,
                          std::optional<std::int64_t> work_id) {
    // The shared filters start with AND, so WHERE 1=1 gives them a clause to extend and stays
    // valid when neither is given. In the order, due_at IS NULL is 0 for dated tasks and 1 for
    // undated ones, which puts the dated first.
    return query_by_status_and_work(connection, sql("WHERE 1=1"), " ORDER BY due_at IS NULL, due_at, id", status,
                                    work_id);
}

// The members of to_json(task_from_row(row)) and their columns.
constexpr JsonColumn task_members[] = {
    {"id", 0, ColumnAs::integer},
    {"work_id", 1, ColumnAs::optional_integer},
    {"title", 2, ColumnAs::text},
    {"status", 3, ColumnAs::text},
    {"priority", 4, ColumnAs::text},
    {"due_at", 5, ColumnAs::optional_integer},
    {"scheduled_start", 6, ColumnAs::optional_integer},
    {"scheduled_end", 7, ColumnAs::optional_integer},
    {"notes", 8, ColumnAs::optional_text},
    {"created_at", 9, ColumnAs::integer},
    {"updated_at", 10, ColumnAs::integer},
    {"completed_at", 11, ColumnAs::optional_integer},
};

}  // namespace

std::string checked_priority(const std::optional<std::string>& priority) {
    std::string value = priority.value_or("normal");
    require_choice(value, {"low", "normal", "high"}, "任务优先级");
    return value;
}

// Members are appended in their fixed order: no key lookups, one allocation.
Json to_json(const Task& t) {
    Json j = Json::object();
    // Appending skips the check for an existing key, so each key may be written only once. The
    // reserved 12 matches the members below; raise it when adding one, or the storage grows a
    // second time.
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(12);
    o.emplace_back("id", t.id);
    o.emplace_back("work_id", json_or_null(t.work_id));
    o.emplace_back("title", t.title);
    o.emplace_back("status", t.status);
    o.emplace_back("priority", t.priority);
    o.emplace_back("due_at", json_or_null(t.due_at));
    o.emplace_back("scheduled_start", json_or_null(t.scheduled_start));
    o.emplace_back("scheduled_end", json_or_null(t.scheduled_end));
    o.emplace_back("notes", json_or_null(t.notes));
    o.emplace_back("created_at", t.created_at);
    o.emplace_back("updated_at", t.updated_at);
    o.emplace_back("completed_at", json_or_null(t.completed_at));
    return j;
}

Json task_to_json_value(const Task& t) { return with_sorted_keys(to_json(t)); }

Task task_from_row(const Statement& r) {
    // Values fill the Task fields by order alone. Neighbours such as scheduled_start and
    // scheduled_end have the same type, so swapped positions would still compile.
    return Task{r.get_int(0),      r.get_opt_int(1),  r.get_text(2),      r.get_text(3),
                r.get_text(4),     r.get_opt_int(5),  r.get_opt_int(6),   r.get_opt_int(7),
                r.get_opt_text(8), r.get_int(9),      r.get_int(10),      r.get_opt_int(11)};
}

std::optional<Task> get_task(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(sql("WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return task_from_row(statement);
}

std::vector<Task> query_tasks(Connection& connection, const std::optional<std::string>& status,
                              std::optional<std::int64_t> work_id) {
    Statement statement = tasks_statement(connection, status, work_id);
    return collect_rows(statement, task_from_row);
}

JsonText query_tasks_json(Connection& connection, const std::optional<std::string>& status,
                          std::optional<std::int64_t> work_id) {
    Statement statement = tasks_statement(connection, status, work_id);
    return json_array_of_rows(statement, task_members);
}

// A NULL due_at never satisfies the comparison, so undated tasks drop out without a test of their
// own and the order needs no NULL term.
JsonText query_due_open_tasks_json(Connection& connection, std::int64_t last) {
    // filter_due_open_tasks in SQL, so that the due index answers it; the full list's order.
    Statement statement = connection.query(sql("WHERE due_at <= ?1 AND status <> 'done' ORDER BY due_at, id"), last);
    return json_array_of_rows(statement, task_members);
}

// Both timestamps use ?6 and so start equal. The row id must be read before any other insert on
// this connection replaces it.
Task insert_task(Connection& connection, const TaskFields& f) {
    connection.execute(
        "INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
        "VALUES (?1, ?2, 'next', ?3, ?4, ?5, ?6, ?6)",
        f.work_id, f.title, f.priority, f.due_at, f.notes, unix_now());
    auto task = get_task(connection, connection.last_insert_rowid());
    if (!task) throw DbError::not_found("task");
    return std::move(*task);
}

// The condition tests the id alone, so a caller that must not overwrite a newer version has to
// compare updated_at first, in the same transaction. A row at 1000 saved at 1000 moves to 1001.
void update_task(Connection& connection, std::int64_t id, const TaskFields& f) {
    const int changed = connection.execute(
        "UPDATE tasks SET work_id = ?1, title = ?2, priority = ?3, due_at = ?4, notes = ?5, "
        "updated_at = MAX(updated_at+1,?6) WHERE id = ?7",
        f.work_id, f.title, f.priority, f.due_at, f.notes, unix_now(), id);
    if (changed == 0) throw DbError::not_found("task");
}

std::vector<Task> search_tasks(Connection& connection, std::string_view pattern, std::int64_t limit,
                               const IndexMatch& match) {
    // The comparison with 'done' yields 0 or 1, so open tasks come first. The same text goes to
    // the statement and to the search helper, which keeps both on one order.
    constexpr std::string_view order = "(status = 'done'), due_at IS NULL, due_at, id";
    // The rows text lands directly before the title test, so it must be empty or end in AND; the
    // outer parentheses make it apply to title and notes alike. The unary plus leaves the
    // pattern's value alone but stops SQLite from treating it as a bare parameter for its LIKE
    // optimisation.
    const auto run = [&](const std::string& rows, const std::optional<std::string>& bound) {
        const std::string text =
            sql("WHERE " + rows + "(title LIKE +?1 ESCAPE '\\' OR (notes IS NOT NULL AND notes LIKE +?1 ESCAPE '\\'))"
                     " ORDER BY " + std::string(order) + " LIMIT ?2");
        Statement statement = leg_query(connection, text, pattern, limit, bound);
        return collect_rows(statement, task_from_row);
    };
    return search_in_order_then_index(connection, "tasks", "tasks_search", order, limit, match, run);
}

}  // namespace qalo
