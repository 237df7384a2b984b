#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.hpp"
#include "util/json_writer.hpp"

// What is due today: rules that pick records out of a list just read.
namespace qalo {

// Tasks not done whose due time is set and not later than the bound.
template <typename Task>
std::vector<Task> filter_due_open_tasks(std::vector<Task> tasks, std::int64_t bound) {
    std::vector<Task> out;
    for (auto& task : tasks) {
        if (task.status != "done" && task.due_at && *task.due_at <= bound) out.push_back(std::move(task));
    }
    return out;
}

// Waiting items exactly "open" whose follow-up time is set and not later than the bound.
template <typename Waiting>
std::vector<Waiting> filter_due_open_waiting(std::vector<Waiting> items, std::int64_t bound) {
    std::vector<Waiting> out;
    for (auto& item : items) {
        if (item.status == "open" && item.follow_up_at && *item.follow_up_at <= bound) out.push_back(std::move(item));
    }
    return out;
}

class Connection;

// The day's overview, keys continue_works, today_tasks, today_calendar,
// waiting_followups, inbox_pending. The day is [day_start, day_end): a time at day_end
// itself, the next midnight, is tomorrow's; an event that ends at day_start still
// touches today and is listed.
JsonText query_today_overview(Connection& connection, std::int64_t day_start, std::int64_t day_end);

// Sets (start given) or clears (both absent) a task's slot, moves it between next and
// scheduled, raises its token and logs task.scheduled, all in the caller's transaction.
// Migration "请检查安排的开始和结束时间" for a bad slot, NotFound "task".
void schedule_task(Connection& connection, std::int64_t task_id, std::optional<std::int64_t> start,
                   std::optional<std::int64_t> end);

}  // namespace qalo
