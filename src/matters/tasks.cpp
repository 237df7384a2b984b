#include "matters/tasks.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

constexpr std::string_view task_columns =
    "SELECT id, work_id, title, status, priority, due_at, scheduled_start, scheduled_end, notes, created_at, "
    "updated_at, completed_at FROM tasks ";
constexpr std::string_view waiting_columns =
    "SELECT id, work_id, title, waiting_for, started_at, follow_up_at, status, notes, created_at, updated_at, "
    "resolved_at FROM waiting_items ";

std::string sql(std::string_view columns, std::string_view rest) {
    std::string text(columns);
    text += rest;
    return text;
}

template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <typename Record, typename Map>
std::vector<Record> collect(Statement& statement, Map map) {
    std::vector<Record> out;
    while (statement.step()) out.push_back(map(statement));
    return out;
}

// Appends the optional filters in their fixed order and binds them positionally.
Statement filtered(Connection& connection, std::string text, std::string_view order,
                   const std::optional<std::string>& status, std::optional<std::int64_t> work_id) {
    if (status) text += " AND status = ?";
    if (work_id) text += " AND work_id = ?";
    text += order;
    Statement statement = connection.prepare(text);
    int index = 0;
    if (status) statement.bind(++index, *status);
    if (work_id) statement.bind(++index, *work_id);
    return statement;
}

}  // namespace

// Members are appended in their fixed order: no key lookups, one allocation.
Json to_json(const Task& t) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(12);
    o.emplace_back("id", t.id);
    o.emplace_back("work_id", opt(t.work_id));
    o.emplace_back("title", t.title);
    o.emplace_back("status", t.status);
    o.emplace_back("priority", t.priority);
    o.emplace_back("due_at", opt(t.due_at));
    o.emplace_back("scheduled_start", opt(t.scheduled_start));
    o.emplace_back("scheduled_end", opt(t.scheduled_end));
    o.emplace_back("notes", opt(t.notes));
    o.emplace_back("created_at", t.created_at);
    o.emplace_back("updated_at", t.updated_at);
    o.emplace_back("completed_at", opt(t.completed_at));
    return j;
}

Json to_json(const WaitingItem& w) {
    Json j = Json::object();
    auto& o = j.get_ref<Json::object_t&>();
    o.reserve(11);
    o.emplace_back("id", w.id);
    o.emplace_back("work_id", opt(w.work_id));
    o.emplace_back("title", w.title);
    o.emplace_back("waiting_for", w.waiting_for);
    o.emplace_back("started_at", w.started_at);
    o.emplace_back("follow_up_at", opt(w.follow_up_at));
    o.emplace_back("status", w.status);
    o.emplace_back("notes", opt(w.notes));
    o.emplace_back("created_at", w.created_at);
    o.emplace_back("updated_at", w.updated_at);
    o.emplace_back("resolved_at", opt(w.resolved_at));
    return j;
}

Json task_to_json_value(const Task& t) { return with_sorted_keys(to_json(t)); }

Json waiting_item_to_json_value(const WaitingItem& w) { return with_sorted_keys(to_json(w)); }

Task task_from_row(const Statement& r) {
    return Task{r.get_int(0),      r.get_opt_int(1),  r.get_text(2),      r.get_text(3),
                r.get_text(4),     r.get_opt_int(5),  r.get_opt_int(6),   r.get_opt_int(7),
                r.get_opt_text(8), r.get_int(9),      r.get_int(10),      r.get_opt_int(11)};
}

WaitingItem waiting_item_from_row(const Statement& r) {
    return WaitingItem{r.get_int(0),     r.get_opt_int(1), r.get_text(2),  r.get_text(3),
                       r.get_int(4),     r.get_opt_int(5), r.get_text(6),  r.get_opt_text(7),
                       r.get_int(8),     r.get_int(9),     r.get_opt_int(10)};
}

std::optional<Task> get_task(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(sql(task_columns, "WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return task_from_row(statement);
}

std::vector<Task> query_tasks(Connection& connection, const std::optional<std::string>& status,
                              std::optional<std::int64_t> work_id) {
    Statement statement = filtered(connection, sql(task_columns, "WHERE 1=1"), " ORDER BY due_at IS NULL, due_at, id",
                                   status, work_id);
    return collect<Task>(statement, task_from_row);
}

Task insert_task(Connection& connection, const TaskFields& f) {
    connection.execute(
        "INSERT INTO tasks (work_id, title, status, priority, due_at, notes, created_at, updated_at) "
        "VALUES (?1, ?2, 'next', ?3, ?4, ?5, ?6, ?6)",
        f.work_id, f.title, f.priority, f.due_at, f.notes, unix_now());
    auto task = get_task(connection, connection.last_insert_rowid());
    if (!task) throw DbError::not_found("task");
    return std::move(*task);
}

void update_task_fields(Connection& connection, std::int64_t id, const TaskFields& f) {
    const int changed = connection.execute(
        "UPDATE tasks SET work_id = ?1, title = ?2, priority = ?3, due_at = ?4, notes = ?5, "
        "updated_at = MAX(updated_at+1,?6) WHERE id = ?7",
        f.work_id, f.title, f.priority, f.due_at, f.notes, unix_now(), id);
    if (changed == 0) throw DbError::not_found("task");
}

std::vector<Task> search_tasks(Connection& connection, std::string_view pattern, std::int64_t limit) {
    Statement statement = connection.query(
        sql(task_columns,
            "WHERE title LIKE ?1 ESCAPE '\\' OR (notes IS NOT NULL AND notes LIKE ?1 ESCAPE '\\') "
            "ORDER BY (status = 'done'), due_at IS NULL, due_at LIMIT ?2"),
        pattern, limit);
    return collect<Task>(statement, task_from_row);
}

std::optional<WaitingItem> get_waiting_item(Connection& connection, std::int64_t id) {
    Statement statement = connection.query(sql(waiting_columns, "WHERE id = ?1"), id);
    if (!statement.step()) return std::nullopt;
    return waiting_item_from_row(statement);
}

std::vector<WaitingItem> query_waiting_items(Connection& connection, const std::optional<std::string>& status,
                                             std::optional<std::int64_t> work_id) {
    Statement statement =
        filtered(connection, sql(waiting_columns, "WHERE 1=1"),
                 " ORDER BY (status = 'resolved'), follow_up_at IS NULL, follow_up_at, id", status, work_id);
    return collect<WaitingItem>(statement, waiting_item_from_row);
}

WaitingItem insert_waiting_item(Connection& connection, const WaitingFields& f) {
    connection.execute(
        "INSERT INTO waiting_items (work_id, title, waiting_for, started_at, follow_up_at, status, notes, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'open', ?6, ?4, ?4)",
        f.work_id, f.title, f.waiting_for, unix_now(), f.follow_up_at, f.notes);
    auto item = get_waiting_item(connection, connection.last_insert_rowid());
    if (!item) throw DbError::not_found("waiting_item");
    return std::move(*item);
}

void update_waiting_item_fields(Connection& connection, std::int64_t id, const WaitingFields& f,
                                std::int64_t started_at) {
    const int changed = connection.execute(
        "UPDATE waiting_items SET work_id = ?1, title = ?2, waiting_for = ?3, started_at = ?4, follow_up_at = ?5, "
        "notes = ?6, updated_at = MAX(updated_at+1,?7) WHERE id = ?8",
        f.work_id, f.title, f.waiting_for, started_at, f.follow_up_at, f.notes, unix_now(), id);
    if (changed == 0) throw DbError::not_found("waiting_item");
}

std::vector<WaitingItem> search_waiting_items(Connection& connection, std::string_view pattern, std::int64_t limit) {
    Statement statement = connection.query(
        sql(waiting_columns,
            "WHERE title LIKE ?1 ESCAPE '\\' OR waiting_for LIKE ?1 ESCAPE '\\' OR (notes IS NOT NULL AND notes LIKE "
            "?1 ESCAPE '\\') ORDER BY (status = 'resolved'), follow_up_at IS NULL, follow_up_at LIMIT ?2"),
        pattern, limit);
    return collect<WaitingItem>(statement, waiting_item_from_row);
}

}  // namespace qalo
