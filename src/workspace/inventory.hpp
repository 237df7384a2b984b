#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;
struct DbSession;

inline constexpr std::size_t workspace_walk_limit = 50000;

// Office lock files, desktop.ini, Thumbs.db and *.tmp / *.swp (files and folders).
bool is_ignored_workspace_file(std::string_view path);

// The file name's extension, ASCII letters lower-cased; empty when it has none.
std::string workspace_file_extension(std::string_view path);

struct WorkspaceFileEntry {
    std::string path;           // canonical root + "/" + names
    std::string relative_path;  // below the root, "/" separators
    std::int64_t workspace_id = 0;
    std::int64_t modified_at = 0;  // Unix seconds, 0 before 1970
    std::uint64_t size = 0;
};

struct WorkspaceWalk {
    std::vector<WorkspaceFileEntry> files;  // by path, byte order
    std::optional<std::string> warning;
    std::uint64_t skipped = 0;
    bool limit_reached = false;
    // With the limit reached: the folders listed to their end. Files elsewhere may
    // exist although the walk did not return them.
    std::unordered_set<std::string> listed_folders;
};

// Throws DbError::io when the root cannot be resolved or is not a folder.
WorkspaceWalk walk_workspace_files(const std::string& root, std::int64_t workspace_id);

// True when a stored path the walk did not return is known to be gone: its folder
// was listed to the end (always so when the limit did not cut the walk).
bool walk_rules_out(const WorkspaceWalk& walk, std::string_view path);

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

}  // namespace qalo
