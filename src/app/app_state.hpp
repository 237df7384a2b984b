#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/shared_connection.hpp"
#include "workspace/main_watcher.hpp"

namespace qalo {

// The one process-wide state: the shared connection, the main-workspace watcher
// slot, the reminders already notified and the quit request. Nothing else.
class AppState {
public:
    SharedConnection db;
    MainWatcherSlot watcher;

    // True when the key was not notified before (and is now recorded).
    bool mark_reminder_notified(const std::string& key);

    void request_quit() { quit_requested_.store(true); }
    bool quit_requested() const { return quit_requested_.load(); }

private:
    std::mutex reminders_mutex_;
    std::set<std::string> notified_reminders_;
    std::atomic<bool> quit_requested_{false};
};

}  // namespace qalo
