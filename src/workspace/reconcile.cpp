/*
 * Lets one reconcile at a time run per workspace and serves background requests on worker threads.
 * A process-wide registry keeps a slot for each workspace; the guard and the worker loop both
 * claim it through `busy` and wait on one shared condition variable. A request only stores the
 * latest root and pass and sets `rerun`; the worker picks that up and leaves once nothing more is
 * asked for. The registry mutex protects the slots and the worker list and is released while a
 * pass runs.
 */
#include "workspace/reconcile.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "storage/paths.hpp"
#include "workspace/document_index.hpp"
#include "workspace/inventory.hpp"
#include "workspace/walk.hpp"

namespace qalo {
namespace {

std::atomic<bool> stopping{false};

std::mutex follow_up_mutex;
std::function<void(Connection&)> follow_up_step;

// Returns a copy so that the step runs without this mutex held; a step that itself set a new
// follow-up would otherwise deadlock.
std::function<void(Connection&)> current_follow_up() {
    std::lock_guard lock(follow_up_mutex);
    return follow_up_step;
}

// Thrown between batches once the program is quitting.
struct Stopped {};

struct Slot {
    bool busy = false;    // a guard or a background pass holds the workspace
    bool worker = false;  // a background thread serves the workspace
    bool rerun = false;   // a background pass was asked for and has not started
    std::string root;
    BackgroundPass pass;
};

// The thread keeps a pointer to its own entry, so entries live in a std::list, where inserts and
// splices leave addresses valid.
struct Worker {
    std::thread thread;
    bool done = false;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::int64_t, Slot> slots;  // references stay valid across inserts
    std::list<Worker> workers;

    // Destroying a joinable std::thread terminates the program, so threads nobody waited for are
    // joined here.
    ~Registry() {
        for (Worker& worker : workers) {
            if (worker.thread.joinable()) worker.thread.join();
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void serve(std::int64_t workspace_id, Worker* self) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    Slot& slot = r.slots[workspace_id];
    while (slot.rerun) {
        r.changed.wait(lock, [&] { return !slot.busy; });
        slot.busy = true;
        // Cleared before the pass starts, so a request arriving during it sets the flag again.
        // Three requests during one pass lead to one further pass, not three.
        slot.rerun = false;
        const std::string root = slot.root;
        const BackgroundPass pass = slot.pass;
        lock.unlock();
        try {
            pass(workspace_id, root);
        } catch (...) {
            // A pass reports its own failures; nothing may leave the thread.
        }
        lock.lock();
        slot.busy = false;
        // Waiters for different workspaces share this condition variable; waking just one could
        // pick a thread whose slot is still busy.
        r.changed.notify_all();
    }
    // Still under the lock that covered the last look at `rerun`: a request either finds this
    // worker and is served by the loop, or finds none and starts a thread. Unlocking in between
    // could lose one.
    slot.worker = false;
    self->done = true;
}

void reconcile_pass(std::int64_t workspace_id, const std::string& root) {
    try {
        Connection connection = open_database(database_path());
        DbSession db = own_connection_session(connection);
        // Each step through `db.run` first checks for shutdown. Stopped does not derive from
        // std::exception, so a handler for that type further down the call does not swallow it.
        db.run = [&connection](const DbStep& step) {
            if (stopping.load()) throw Stopped{};
            step(connection);
        };
        reconcile_workspace(db, workspace_id, root);
        if (const auto follow_up = current_follow_up(); follow_up && !stopping.load()) {
            try {
                follow_up(connection);
            } catch (const std::exception& e) {
                fmt::print(stderr, "[cognition] refresh after reconcile failed: {}\n", e.what());
            }
        }
    } catch (const Stopped&) {
    } catch (const std::exception& e) {
        fmt::print(stderr, "[documents] background reconcile/index failed: {}\n", e.what());
    }
}

}  // namespace

void reconcile_workspace(const DbSession& db, std::int64_t workspace_id, const std::string& root) {
    // One listing serves both passes; changes after it reach the live watcher.
    const WorkspaceWalk walk = walk_workspace_files(root, workspace_id);
    scan_workspace_inventory(db, workspace_id, walk);
    index_workspace_documents(db, workspace_id, walk);
}

// Not reentrant: a thread that already holds the workspace, as a pass run by serve() does, would
// wait for itself forever.
WorkspaceReconcileGuard::WorkspaceReconcileGuard(std::int64_t workspace_id) : workspace_id_(workspace_id) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    Slot& slot = r.slots[workspace_id];
    r.changed.wait(lock, [&] { return !slot.busy; });
    slot.busy = true;
}

WorkspaceReconcileGuard::~WorkspaceReconcileGuard() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.slots[workspace_id_].busy = false;
    r.changed.notify_all();
}

bool workspace_reconcile_busy(std::int64_t workspace_id) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    const auto found = r.slots.find(workspace_id);
    // `rerun` counts too, so a request whose worker is still waiting for a guard shows as busy.
    return found != r.slots.end() && (found->second.busy || found->second.rerun);
}

std::vector<std::int64_t> busy_reconcile_workspaces() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    std::vector<std::int64_t> ids;
    for (const auto& [id, slot] : r.slots) {
        if (slot.busy || slot.rerun) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void run_background_pass(std::int64_t workspace_id, std::string root, BackgroundPass pass) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (stopping.load()) return;
    Slot& slot = r.slots[workspace_id];
    slot.root = std::move(root);
    slot.pass = std::move(pass);
    slot.rerun = true;
    if (slot.worker) return;
    slot.worker = true;
    // Joining under the lock cannot deadlock: a worker sets `done` as its last act under this
    // mutex, so once that is seen here it no longer needs the lock.
    r.workers.remove_if([](Worker& w) {
        if (!w.done) return false;
        w.thread.join();
        return true;
    });
    Worker& worker = r.workers.emplace_back();
    // The thread begins by taking the mutex held here, so `worker.thread` is assigned before the
    // entry can be marked done.
    worker.thread = std::thread(serve, workspace_id, &worker);
}

void run_background_reconcile(std::int64_t workspace_id, std::string root) {
    run_background_pass(workspace_id, std::move(root), reconcile_pass);
}

void set_reconcile_follow_up(std::function<void(Connection&)> follow_up) {
    std::lock_guard lock(follow_up_mutex);
    follow_up_step = std::move(follow_up);
}

void wait_for_background_reconciles() {
    Registry& r = registry();
    for (;;) {
        std::list<Worker> taken;
        {
            std::lock_guard lock(r.mutex);
            // Moved out under the lock but joined without it, since a worker needs the mutex to
            // finish. The loop ends only when the list is found empty, which catches workers
            // started meanwhile.
            taken.splice(taken.begin(), r.workers);
        }
        if (taken.empty()) return;
        for (Worker& worker : taken) worker.thread.join();
    }
}

void stop_background_reconciles() {
    {
        std::lock_guard lock(registry().mutex);
        // Stored under the mutex that run_background_pass() holds for its check, so a request is
        // either dropped or has its worker listed before the wait begins.
        stopping.store(true);
    }
    wait_for_background_reconciles();
}

}  // namespace qalo
