#pragma once
#include <cstdint>
#include <vector>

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

}  // namespace qalo
