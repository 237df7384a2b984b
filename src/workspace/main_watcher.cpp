/*
 * Keeps at most one live folder watcher in a mutex-guarded slot, starts it from a stored setting,
 * and reports its state together with the last recorded scan. Slot methods hand out copies, so the
 * slot's lock is not held during a database step. The watcher may be swapped between reading the
 * slot and acting on it, so stopping goes by the root text read earlier. Start-up has a fixed
 * order: read the setting, match an enabled workspace, install the watcher, then queue the
 * background reconcile.
 */
#include "workspace/main_watcher.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/settings.hpp"
#include "db/shared_connection.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/watcher.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// Roots leave the slot and are compared in this text form, not as raw path bytes, so what
// watched_path() returned can be passed back to stop_for_path().
std::string root_text(const MainWorkspaceWatcher& watcher) { return to_valid_utf8(watcher.root.string()); }

std::optional<Workspace> first_enabled_with_root(Connection& connection, std::string_view root) {
    return find_enabled_workspace_by_root(query_workspaces(connection), root);
}

}  // namespace

void MainWatcherSlot::set(MainWorkspaceWatcher watcher) {
    // Declared ahead of the locked block so that it is destroyed after the lock is released, when
    // the new watcher is already in place.
    std::optional<MainWorkspaceWatcher> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(watcher_);
        watcher_.emplace(std::move(watcher));
    }
}

void MainWatcherSlot::stop() {
    std::optional<MainWorkspaceWatcher> removed;
    {
        std::lock_guard lock(mutex_);
        removed = std::move(watcher_);
        // A moved-from optional still holds a value; without the reset, status() would go on to
        // read an emptied watcher.
        watcher_.reset();
    }
}

std::optional<std::string> MainWatcherSlot::watched_path() {
    std::lock_guard lock(mutex_);
    if (!watcher_) return std::nullopt;
    return root_text(*watcher_);
}

std::optional<WatcherStatus> MainWatcherSlot::status() {
    std::lock_guard lock(mutex_);
    if (!watcher_) return std::nullopt;
    return WatcherStatus{root_text(*watcher_), watcher_->paused->load()};
}

std::optional<bool> MainWatcherSlot::set_paused(bool paused) {
    std::lock_guard lock(mutex_);
    if (!watcher_) return std::nullopt;
    watcher_->paused->store(paused, std::memory_order_relaxed);
    return paused;
}

void MainWatcherSlot::stop_for_path(std::string_view root) {
    std::optional<MainWorkspaceWatcher> removed;
    {
        std::lock_guard lock(mutex_);
        // Compared again under the lock: a watcher for another root may have been installed since
        // the caller read the path, and that one must stay.
        if (watcher_ && root_text(*watcher_) == root) {
            removed = std::move(watcher_);
            watcher_.reset();
        }
    }
}

void stop_watcher_unless_enabled(MainWatcherSlot& slot, SharedConnection& db) {
    const auto root = slot.watched_path();
    if (!root) return;
    bool enabled = false;
    try {
        enabled = db.with_db([&](Connection& c) { return is_enabled_workspace_root(c, *root); });
    } catch (const std::exception&) {
        enabled = false;
    }
    // Outside the database lock: stopping joins the watcher's recorder, which takes it.
    if (!enabled) slot.stop_for_path(*root);
}

// The new watcher is built before the slot is touched, so if that throws, the previous one stays
// installed.
void start_watcher_for(MainWatcherSlot& slot, SharedConnection& db, const std::string& root) {
    slot.set(start_workspace_watcher(db, root));
}

void start_main_workspace_watcher(MainWatcherSlot& slot, SharedConnection& db) {
    std::optional<std::string> root;
    std::optional<Workspace> workspace;
    try {
        root = db.with_db([](Connection& c) { return get_app_setting(c, "main_workspace"); });
        if (!root) return;
        workspace = db.with_db([&](Connection& c) { return first_enabled_with_root(c, *root); });
    } catch (const std::exception&) {
        return;
    }
    if (!workspace) return;
    try {
        start_watcher_for(slot, db, *root);
    } catch (const std::exception& e) {
        log_line(fmt::format("[workspace] failed to watch {}: {}", *root, e.what()));
        return;
    }
    log_line(fmt::format("[workspace] watching {}", *root));
    // Comes after the watcher is installed: in the reverse order, a change between the walk and
    // the start of watching would be noticed by neither.
    run_background_reconcile(workspace->id, *root);
}

Json workspace_sync_status(MainWatcherSlot& slot, SharedConnection& db, std::optional<std::int64_t> workspace_id) {
    stop_watcher_unless_enabled(slot, db);
    const auto watcher = slot.status();

    std::optional<Workspace> workspace;
    if (workspace_id) {
        // A failure for a requested id reaches the caller, while the fallback to the watched root
        // below treats a failed read as no workspace.
        workspace = run_db(db, [&](Connection& c) { return get_enabled_workspace(c, *workspace_id); });
    } else if (watcher) {
        try {
            workspace = db.with_db([&](Connection& c) { return first_enabled_with_root(c, watcher->root); });
        } catch (const std::exception&) {
            // Unreadable workspaces: no workspace to describe.
        }
    }
    // With a paused watcher on /a and a request for the workspace at /b, both `watching` and
    // `paused` are false.
    const bool watching = watcher && workspace && workspace->root_path == watcher->root;

    Json status{{"workspace_id", nullptr}, {"root", nullptr},          {"paused", watching && watcher->paused},
                {"watching", watching},   {"baseline_count", 0},       {"last_scan", nullptr},
                {"last_warning", nullptr}};
    if (workspace) {
        status["workspace_id"] = workspace->id;
        status["root"] = workspace->root_path;
    }
    // The scan state is a database step even without a workspace: no database is an error.
    run_db(db, [&](Connection& c) {
        if (!workspace) return;
        status["baseline_count"] = count_workspace_file_states(c, workspace->id);
        ActivityQuery newest;
        // A scan event beyond this limit is not found, and last_scan then stays null.
        newest.limit = 200;
        for (const ActivityEvent& event : query_activity_events(c, newest)) {
            if (event.event_type != "workspace.baseline" && event.event_type != "workspace.reconcile") continue;
            if (event.workspace_id != workspace->id) continue;
            status["last_scan"] = event.timestamp;
            // Without exceptions, bad or missing metadata parses to a discarded value, which is
            // not an object and so gives no warning.
            const Json metadata = Json::parse(event.metadata_json.value_or(""), nullptr, false);
            if (metadata.is_object() && metadata.contains("warning") && metadata["warning"].is_string() &&
                !metadata["warning"].get_ref<const std::string&>().empty()) {
                status["last_warning"] = metadata["warning"];
            }
            // Ends at the first match even when it carries no warning, so another scan's warning
            // is not shown beside this timestamp.
            break;
        }
    });
    return status;
}

}  // namespace qalo
