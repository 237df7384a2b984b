#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// A folder on disk bound to works; read, never written. `root_path` is the canonical
// path text, compared byte for byte.
struct Workspace {
    std::int64_t id = 0;
    std::string name;
    std::string root_path;
    bool enabled = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct ProjectSummary {
    std::int64_t id = 0;
    std::string title;
    std::string status;
};

struct ProjectDirectory {
    Workspace workspace;
    std::vector<ProjectSummary> projects;
};

// One file of a workspace's stored inventory.
struct WorkspaceFileState {
    std::int64_t workspace_id = 0;
    std::string path;
    std::int64_t modified_at = 0;
    std::int64_t size = 0;
    std::int64_t seen_at = 0;
};

Json to_json(const Workspace& workspace);
Json to_json(const ProjectDirectory& directory);

std::optional<Workspace> get_workspace(Connection& connection, std::int64_t id);
// Missing or disabled: NotFound "目录已移除，请重新选择".
Workspace get_enabled_workspace(Connection& connection, std::int64_t id);
std::vector<Workspace> query_workspaces(Connection& connection);
// Finders over a list just read. Linux file names are case-sensitive, so the same
// folder is the same text: roots match exactly.
std::optional<Workspace> find_enabled_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root);
std::optional<Workspace> find_enabled_workspace_for_path(std::vector<Workspace> workspaces,
                                                         const std::optional<std::string_view>& root);
// Enabled or not.
std::optional<Workspace> find_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root);
std::vector<ProjectDirectory> query_project_directories(Connection& connection);
Workspace insert_workspace(Connection& connection, std::string_view name, std::string_view root_path);
void delete_workspace(Connection& connection, std::int64_t id);
std::vector<std::int64_t> query_work_workspace_ids(Connection& connection, std::int64_t work_id);
std::vector<std::int64_t> query_workspace_work_ids(Connection& connection, std::int64_t workspace_id);
void link_work_to_workspace(Connection& connection, std::int64_t work_id, std::int64_t workspace_id, bool is_primary);
void unlink_work_from_workspace(Connection& connection, std::int64_t work_id, std::int64_t workspace_id);
// Finds the workspace of the folder (exact root text, disabled rows too) or creates
// it, and links it to the work; the workspace as it was before the link.
Workspace attach_folder_to_work(Connection& connection, std::int64_t work_id, std::string_view root_path,
                                std::string_view name);
bool is_enabled_workspace_root(Connection& connection, std::string_view path);
// The folders a workspace work draft reads: the work's own, then the chosen one.
std::vector<std::int64_t> check_work_workspace_link(Connection& connection, std::optional<std::int64_t> work_id,
                                                    std::optional<std::int64_t> workspace_id);
// The enabled workspace whose root holds the path by whole components, deepest first.
std::optional<Workspace> workspace_containing_path(Connection& connection, std::string_view path);
// A stored root that no longer passes the user-folder check (it overlaps the data or
// cache directory), with the refusal text.
struct RefusedWorkspace {
    std::int64_t id = 0;
    std::string text;
};
// Every such root. Only the refused folders are left out of indexes and digests;
// the others carry on.
std::vector<RefusedWorkspace> refused_workspaces(Connection& connection);
// For callers that must not touch files while any stored root is refused: the first
// refusal as a Migration error carrying its text.
void query_validated_workspaces(Connection& connection);
// True when the path names an existing directory; a failed check counts as none.
bool is_directory(const std::string& path);

std::vector<WorkspaceFileState> query_workspace_file_states(Connection& connection, std::int64_t workspace_id);
std::uint64_t count_workspace_file_states(Connection& connection, std::int64_t workspace_id);
void upsert_workspace_file_state(Connection& connection, std::int64_t workspace_id, std::string_view path,
                                 std::int64_t modified_at, std::int64_t size);
void delete_workspace_file_state(Connection& connection, std::int64_t workspace_id, std::string_view path);

}  // namespace qalo
