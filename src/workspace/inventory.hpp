#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct DbSession;
struct WorkspaceWalk;

// Inserts the event unless one with the same dedupe key exists; true when inserted.
bool record_file_event_once(Connection& connection, std::string_view event_type, std::int64_t workspace_id,
                            const std::optional<std::string>& path, std::string_view display_text,
                            std::string_view metadata_json, std::string_view dedupe_key);

struct WorkspaceScanResult {
    std::int64_t workspace_id = 0;
    std::uint64_t scanned = 0;
    std::uint64_t baseline_count = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    std::optional<std::string> warning;
    bool first_scan = false;
    std::int64_t scanned_at = 0;
};

Json to_json(const WorkspaceScanResult& result);

// Walks outside any lock, then compares and writes in batches of `db`, each its own
// BEGIN IMMEDIATE transaction; the baseline or summary event is in the last one.
// Throws DbError (or DbNotInitialized from a shared session).
WorkspaceScanResult scan_workspace_inventory(const DbSession& db, std::int64_t workspace_id,
                                             const std::string& root);
// The same over a walk already made, which a later pass of the same reconcile may reuse.
WorkspaceScanResult scan_workspace_inventory(const DbSession& db, std::int64_t workspace_id,
                                             const WorkspaceWalk& walk);

}  // namespace qalo
