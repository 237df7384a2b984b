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

// One row of `tasks`, columns in table order. `updated_at` is the concurrency token.
struct Task {
    std::int64_t id = 0;
    std::optional<std::int64_t> work_id;
    std::string title;
    std::string status;  // next, doing, scheduled, waiting, paused, done
    std::string priority;  // low, normal, high
    std::optional<std::int64_t> due_at;
    std::optional<std::int64_t> scheduled_start;
    std::optional<std::int64_t> scheduled_end;
    std::optional<std::string> notes;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> completed_at;
};

// What a writer sets; status, slot and times are the store's.
struct TaskFields {
    std::optional<std::int64_t> work_id;
    std::string title;
    std::string priority;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> notes;
};

// Keys are the column names in table order, absent values as null.
Json to_json(const Task& task);
// Absent means "normal"; a given priority must be one of the three exactly
// (CommandError otherwise).
std::string checked_priority(const std::optional<std::string>& priority);

// The same members as in-memory values, keys in ascending byte order.
Json task_to_json_value(const Task& task);

// The columns in table order, as every read selects them.
Task task_from_row(const Statement& row);

// Store operations: one statement each (an insert also reads its row back), on the
// caller's connection and inside its transaction if any; they validate nothing.
std::optional<Task> get_task(Connection& connection, std::int64_t id);
// Dated tasks first by deadline, then undated ones; ties by id.
std::vector<Task> query_tasks(Connection& connection, const std::optional<std::string>& status,
                              std::optional<std::int64_t> work_id);
// The open tasks due by `last` (inclusive), overdue ones included, in the full list's order.
JsonText query_due_open_tasks_json(Connection& connection, std::int64_t last);
// The same rows as the JSON array of their to_json records, written straight from the rows.
JsonText query_tasks_json(Connection& connection, const std::optional<std::string>& status,
                          std::optional<std::int64_t> work_id);
// Born 'next' with created_at = updated_at = now. NotFound "task" when the read-back fails.
Task insert_task(Connection& connection, const TaskFields& fields);
// Replaces every editable field; updated_at rises by at least one. NotFound "task".
void update_task(Connection& connection, std::int64_t id, const TaskFields& fields);
// `pattern` is a complete LIKE pattern escaped with '\'.
std::vector<Task> search_tasks(Connection& connection, std::string_view pattern, std::int64_t limit,
    const IndexMatch& match = {});

}  // namespace qalo
