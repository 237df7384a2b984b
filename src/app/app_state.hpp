#pragma once
#include <atomic>

#include "db/shared_connection.hpp"
#include "jobs/runner.hpp"
#include "notifications/reminders.hpp"
#include "sync/service.hpp"
#include "weixin/runtime.hpp"
#include "workspace/main_watcher.hpp"

namespace qalo {

// The one process-wide state: the shared connection, the subsystems' slots (the
// main-workspace watcher, the job runner, the reminders shown, the sync services, the WeChat channel)
// and the quit request.
class AppState {
public:
    SharedConnection db;
    MainWatcherSlot watcher;
    ReminderLedger reminders;
    JobRunner jobs{db};
    SyncServiceSlot sync;
    weixin::WeixinRuntime weixin;  // after what its tasks use, so that it stops first

    void request_quit() { quit_requested_.store(true); }
    bool quit_requested() const { return quit_requested_.load(); }

private:
    std::atomic<bool> quit_requested_{false};
};

}  // namespace qalo
