#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qalo {

class Connection;
struct DbSession;

// Holds the one reconcile a workspace may have at a time (scan, index or both),
// process-wide; the constructor waits until the workspace is free.
class WorkspaceReconcileGuard {
public:
    explicit WorkspaceReconcileGuard(std::int64_t workspace_id);
    ~WorkspaceReconcileGuard();
    WorkspaceReconcileGuard(const WorkspaceReconcileGuard&) = delete;
    WorkspaceReconcileGuard& operator=(const WorkspaceReconcileGuard&) = delete;

private:
    std::int64_t workspace_id_;
};

// A scan or index of the workspace runs now or is asked for (what its view shows).
bool workspace_reconcile_busy(std::int64_t workspace_id);
// The workspaces for which that holds, by id.
std::vector<std::int64_t> busy_reconcile_workspaces();

// Runs the pass for the workspace on a thread of its own, under the workspace's
// guard, and returns at once. Asked again before that pass ends, the thread runs it
// once more afterwards (with the latest root and pass) instead of starting another.
// The pass must not throw.
using BackgroundPass = std::function<void(std::int64_t workspace_id, const std::string& root)>;
void run_background_pass(std::int64_t workspace_id, std::string root, BackgroundPass pass);

// One listing of the root, then the inventory scan and the document index over it.
// Throws DbError (or what `db` throws between batches).
void reconcile_workspace(const DbSession& db, std::int64_t workspace_id, const std::string& root);

// The inventory scan, then the document index, on a connection of its own; the first
// failure ends the run with "[documents] background reconcile/index failed: {}".
void run_background_reconcile(std::int64_t workspace_id, std::string root);

// Runs after each background reconcile that scanned and indexed its folder, on the
// pass's connection; a later layer sets it once at start-up (the digest refresh).
// Its failure is logged and ends nothing else.
void set_reconcile_follow_up(std::function<void(Connection&)> follow_up);

// Waits for every background pass, also those asked for meanwhile.
void wait_for_background_reconciles();

// At exit: running passes end at their next batch (what they wrote stays, the next
// pass goes on from there), new requests are dropped, and this waits for the threads.
void stop_background_reconciles();

}  // namespace qalo
