#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qalo {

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

}  // namespace qalo
