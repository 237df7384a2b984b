#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/shared_connection.hpp"
#include "platform/folder_watch.hpp"

namespace qalo {

struct MainWorkspaceWatcher {
    std::unique_ptr<FolderWatchHandle> handle;
    std::filesystem::path root;
    std::shared_ptr<std::atomic<bool>> paused;
};

struct WatcherStatus {
    std::string root;
    bool paused;
};

// The one process-wide state: the shared connection, the main-workspace watcher
// slot, the reminders already notified and the quit request. Nothing else.
class AppState {
public:
    SharedConnection db;

    // Stops any installed watcher before keeping the new one.
    void set_watcher(MainWorkspaceWatcher watcher);
    std::optional<std::string> watched_workspace_path();
    std::optional<WatcherStatus> current_watcher_status();
    std::optional<bool> set_watcher_pause(bool paused);
    void stop_watcher_for_path(std::string_view root);
    void stop_watcher();

    // True when the key was not notified before (and is now recorded).
    bool mark_reminder_notified(const std::string& key);

    void request_quit() { quit_requested_.store(true); }
    bool quit_requested() const { return quit_requested_.load(); }

private:
    std::mutex watcher_mutex_;
    std::optional<MainWorkspaceWatcher> watcher_;
    std::mutex reminders_mutex_;
    std::set<std::string> notified_reminders_;
    std::atomic<bool> quit_requested_{false};
};

}  // namespace qalo
