#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_watch.hpp"
#include "util/json.hpp"

namespace qalo {

class SharedConnection;

struct MainWorkspaceWatcher {
    std::unique_ptr<FolderWatchHandle> handle;
    std::filesystem::path root;
    std::shared_ptr<std::atomic<bool>> paused;
};

struct WatcherStatus {
    std::string root;
    bool paused;
};

// The process's one live watcher of the main workspace. A watcher that is replaced or
// removed stops outside the slot's lock: stopping joins its recorder, which takes the
// database lock.
class MainWatcherSlot {
public:
    // Stops any installed watcher before keeping the new one.
    void set(MainWorkspaceWatcher watcher);
    std::optional<std::string> watched_path();
    std::optional<WatcherStatus> status();
    std::optional<bool> set_paused(bool paused);
    void stop_for_path(std::string_view root);
    void stop();

private:
    std::mutex mutex_;
    std::optional<MainWorkspaceWatcher> watcher_;
};

// Stops the main-workspace watcher once its root is no longer an enabled workspace.
// A missing database or a failed read counts as "not enabled". Never fails.
void stop_watcher_unless_enabled(MainWatcherSlot& slot, SharedConnection& db);

// Set-up: watches the folder of the `main_workspace` setting when it names an enabled
// workspace, and reconciles that workspace in the background.
void start_main_workspace_watcher(MainWatcherSlot& slot, SharedConnection& db);

// Watches `root` live in place of any watcher before. Throws when it cannot be watched.
void start_watcher_for(MainWatcherSlot& slot, SharedConnection& db, const std::string& root);

// The watcher and scan state of one workspace (or the watched one).
Json workspace_sync_status(MainWatcherSlot& slot, SharedConnection& db, std::optional<std::int64_t> workspace_id);

}  // namespace qalo
