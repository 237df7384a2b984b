#include "app/app_state.hpp"

#include "util/utf8.hpp"

namespace qalo {
namespace {
std::string root_text(const MainWorkspaceWatcher& watcher) { return to_valid_utf8(watcher.root.string()); }
}  // namespace

void AppState::set_watcher(MainWorkspaceWatcher watcher) {
    std::optional<MainWorkspaceWatcher> replaced;
    {
        std::lock_guard lock(watcher_mutex_);
        replaced = std::move(watcher_);
        watcher_.emplace(std::move(watcher));
    }
    // `replaced` stops outside the lock: stopping waits for its thread.
}

void AppState::stop_watcher() {
    std::optional<MainWorkspaceWatcher> removed;
    {
        std::lock_guard lock(watcher_mutex_);
        removed = std::move(watcher_);
        watcher_.reset();
    }
}

std::optional<std::string> AppState::watched_workspace_path() {
    std::lock_guard lock(watcher_mutex_);
    if (!watcher_) return std::nullopt;
    return root_text(*watcher_);
}

std::optional<WatcherStatus> AppState::current_watcher_status() {
    std::lock_guard lock(watcher_mutex_);
    if (!watcher_) return std::nullopt;
    return WatcherStatus{root_text(*watcher_), watcher_->paused->load()};
}

std::optional<bool> AppState::set_watcher_pause(bool paused) {
    std::lock_guard lock(watcher_mutex_);
    if (!watcher_) return std::nullopt;
    watcher_->paused->store(paused, std::memory_order_relaxed);
    return paused;
}

void AppState::stop_watcher_for_path(std::string_view root) {
    std::optional<MainWorkspaceWatcher> removed;
    {
        std::lock_guard lock(watcher_mutex_);
        if (watcher_ && root_text(*watcher_) == root) {
            removed = std::move(watcher_);
            watcher_.reset();
        }
    }
    // `removed` stops outside the lock.
}

bool AppState::mark_reminder_notified(const std::string& key) {
    std::lock_guard lock(reminders_mutex_);
    return notified_reminders_.insert(key).second;
}

}  // namespace qalo
