#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "workspace/main_watcher.hpp"
#include "platform/folder_watch.hpp"

namespace qalo {

class Connection;
class SharedConnection;

// Suppresses repeats of one kind of change to one path within its 2 s window; entries
// older than the window are pruned, so the map stays as small as the recent changes.
class RecentChanges {
public:
    // True when the change is accepted (and remembered at `now`).
    bool accept(const std::string& key, std::int64_t now);
    void prune(std::int64_t now);
    std::size_t size() const { return seen_.size(); }

private:
    std::unordered_map<std::string, std::int64_t> seen_;
};

// Records one change as an activity event and applies it to the inventory. Returns
// false when the change was not recorded (no path, ignored, suppressed or failed).
bool record_live_file_change(Connection& connection, const FolderWatchEvent& event, RecentChanges& recent);
void apply_live_file_state(Connection& connection, std::string_view event_type, const std::string& path,
                           const std::optional<std::string>& old_path);

// Watches the root live; changes go through a queue to a recorder thread of the
// watcher's own, which writes them in batches on the shared connection. Throws
// std::system_error when the root cannot be watched.
MainWorkspaceWatcher start_workspace_watcher(SharedConnection& db, const std::filesystem::path& root);

}  // namespace qalo
