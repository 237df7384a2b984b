#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Selection rules that pick records out of a list just read.
namespace qalo {

template <typename JsonT>
std::optional<JsonT> find_json_record_by_id(std::vector<JsonT> values, std::int64_t id) {
    for (auto& value : values) {
        const auto member = value.find("id");
        if (member != value.end() && member->is_number_integer() && member->template get<std::int64_t>() == id) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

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

template <typename Work>
std::optional<Work> skip_archived_or_done(std::vector<Work> works) {
    for (auto& work : works) {
        if (work.status != "archived" && work.status != "done") return std::move(work);
    }
    return std::nullopt;
}

template <typename Workspace>
std::optional<Workspace> find_enabled_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root) {
    for (auto& workspace : workspaces) {
        if (workspace.enabled && workspace.root_path == root) return std::move(workspace);
    }
    return std::nullopt;
}

template <typename Workspace>
std::optional<Workspace> find_enabled_workspace_for_path(std::vector<Workspace> workspaces,
                                                         const std::optional<std::string_view>& root) {
    if (!root) return std::nullopt;
    return find_enabled_workspace_by_root(std::move(workspaces), *root);
}

// Linux file names are case-sensitive, so the same folder is the same text: the
// match is exact, enabled or not.
template <typename Workspace>
std::optional<Workspace> find_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root) {
    for (auto& workspace : workspaces) {
        if (workspace.root_path == root) return std::move(workspace);
    }
    return std::nullopt;
}

}  // namespace qalo
