/*
 * Reads and writes the tables behind workspaces: the folders themselves, their links to works and
 * the stored inventory of their files. Lookups by root or by containment run in C++ over rows read
 * from the database, not in SQL. A workspace is removed by disabling its row, so readers that want
 * live ones must filter on `enabled`. Changes that take several statements run in one immediate
 * transaction; the single-statement helpers open none, so they can be called inside a caller's.
 */
#include "workspace/workspace_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "storage/paths.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"

namespace qalo {
namespace {

constexpr std::string_view workspace_select =
    "SELECT id, name, root_path, enabled, created_at, updated_at FROM workspaces";

// Reads six columns by position, in the order of workspace_select, starting at `first`; a joined
// query must list them in that same order.
Workspace workspace_from_row(const Statement& row, int first = 0) {
    Workspace workspace;
    workspace.id = row.get_int(first);
    workspace.name = row.get_text(first + 1);
    workspace.root_path = row.get_text(first + 2);
    workspace.enabled = row.get_int(first + 3) != 0;
    workspace.created_at = row.get_int(first + 4);
    workspace.updated_at = row.get_int(first + 5);
    return workspace;
}

std::vector<std::int64_t> collect_ids(Statement statement) {
    std::vector<std::int64_t> ids;
    while (statement.step()) ids.push_back(statement.get_int(0));
    return ids;
}

}  // namespace

Json to_json(const Workspace& workspace) {
    return Json{{"id", workspace.id},
                {"name", workspace.name},
                {"root_path", workspace.root_path},
                {"enabled", workspace.enabled},
                {"created_at", workspace.created_at},
                {"updated_at", workspace.updated_at}};
}

Json to_json(const ProjectDirectory& directory) {
    Json out = to_json(directory.workspace);
    Json projects = Json::array();
    for (const ProjectSummary& project : directory.projects) {
        projects.push_back(Json{{"id", project.id}, {"title", project.title}, {"status", project.status}});
    }
    out["projects"] = std::move(projects);
    return out;
}

std::optional<Workspace> get_workspace(Connection& connection, std::int64_t id) {
    Statement row = connection.query(std::string(workspace_select) + " WHERE id = ?1", id);
    if (!row.step()) return std::nullopt;
    return workspace_from_row(row);
}

// A missing row and a disabled one give the same error, so a caller cannot tell them apart by it.
Workspace get_enabled_workspace(Connection& connection, std::int64_t id) {
    auto workspace = get_workspace(connection, id);
    if (!workspace || !workspace->enabled) throw DbError::not_found("目录已移除，请重新选择");
    return *workspace;
}

std::vector<Workspace> query_workspaces(Connection& connection) {
    return connection.query_rows([](const Statement& row) { return workspace_from_row(row); },
                                 std::string(workspace_select) + " ORDER BY id");
}

std::optional<Workspace> find_enabled_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root) {
    for (auto& workspace : workspaces) {
        if (workspace.enabled && workspace.root_path == root) return std::move(workspace);
    }
    return std::nullopt;
}

std::optional<Workspace> find_enabled_workspace_for_path(std::vector<Workspace> workspaces,
                                                         const std::optional<std::string_view>& root) {
    if (!root) return std::nullopt;
    return find_enabled_workspace_by_root(std::move(workspaces), *root);
}

std::optional<Workspace> find_workspace_by_root(std::vector<Workspace> workspaces, std::string_view root) {
    for (auto& workspace : workspaces) {
        if (workspace.root_path == root) return std::move(workspace);
    }
    return std::nullopt;
}

// The inner joins give one row per link, so a workspace without a linked work does not appear.
// Links (1,10), (1,11) and (3,10) of workspace and work become two directories: workspace 1 with
// projects 10 and 11, workspace 3 with project 10.
std::vector<ProjectDirectory> query_project_directories(Connection& connection) {
    Statement rows = connection.query(
        "SELECT w.id,w.name,w.root_path,w.enabled,w.created_at,w.updated_at,p.id,p.title,p.status FROM workspaces w "
        "JOIN work_workspace_links l ON l.workspace_id=w.id JOIN works p ON p.id=l.work_id WHERE w.enabled=1 "
        "ORDER BY w.id,p.id");
    std::map<std::int64_t, ProjectDirectory> grouped;
    while (rows.step()) {
        const std::int64_t id = rows.get_int(0);
        auto [entry, inserted] = grouped.try_emplace(id);
        // Only the first row of a group fills in the workspace; its columns 0 to 5 match
        // workspace_from_row, and the project follows in 6 to 8.
        if (inserted) entry->second.workspace = workspace_from_row(rows);
        entry->second.projects.push_back(ProjectSummary{rows.get_int(6), rows.get_text(7), rows.get_text(8)});
    }
    std::vector<ProjectDirectory> out;
    out.reserve(grouped.size());
    for (auto& [id, directory] : grouped) out.push_back(std::move(directory));
    return out;
}

Workspace insert_workspace(Connection& connection, std::string_view name, std::string_view root_path) {
    const std::int64_t now = unix_now();
    connection.execute(
        "INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES (?1, ?2, 1, ?3, ?3)", name,
        root_path, now);
    // Must follow the INSERT directly: the rowid is the last one inserted on this connection.
    // Reading the row back returns it as stored.
    auto workspace = get_workspace(connection, connection.last_insert_rowid());
    if (!workspace) throw DbError::not_found("workspace");
    return *workspace;
}

// Disables the workspace rather than deleting its row, and removes its links. The check for linked
// works and the changes share one immediate transaction, so another connection cannot add a link
// in between.
void delete_workspace(Connection& connection, std::int64_t id) {
    WriteTransaction transaction = begin_immediate(connection);
    if (!get_workspace(connection, id)) throw DbError::not_found("workspace");
    // Links to archived works do not hold the workspace back; they are removed with the rest
    // below.
    const bool still_linked =
        connection
            .query_int("SELECT EXISTS(SELECT 1 FROM work_workspace_links l JOIN works w ON w.id=l.work_id "
                       "WHERE l.workspace_id=?1 AND w.status!='archived')",
                       id)
            .value_or(0) != 0;
    if (still_linked) throw Refusal("workspace.still_linked", "该目录仍关联未归档项目，请先在项目中解除关联");
    connection.execute("DELETE FROM work_workspace_links WHERE workspace_id=?1", id);
    connection.execute("UPDATE workspaces SET enabled=0,updated_at=?2 WHERE id=?1", id, unix_now());
    commit_transaction(transaction);
}

std::vector<std::int64_t> query_work_workspace_ids(Connection& connection, std::int64_t work_id) {
    return collect_ids(connection.query(
        "SELECT workspace_id FROM work_workspace_links WHERE work_id=?1 ORDER BY is_primary DESC, workspace_id",
        work_id));
}

std::vector<std::int64_t> query_workspace_work_ids(Connection& connection, std::int64_t workspace_id) {
    return collect_ids(connection.query(
        "SELECT work_id FROM work_workspace_links WHERE workspace_id=?1 ORDER BY is_primary DESC, work_id",
        workspace_id));
}

void link_work_to_workspace(Connection& connection, std::int64_t work_id, std::int64_t workspace_id,
                            bool is_primary) {
    WriteTransaction transaction = begin_immediate(connection);
    // Must run before the insert, or it would clear the flag just set. With workspace 1 primary,
    // linking workspace 2 as primary sets 1 to 0 and then 2 to 1, so this call leaves the work
    // with one primary link.
    if (is_primary) connection.execute("UPDATE work_workspace_links SET is_primary=0 WHERE work_id=?1", work_id);
    // An existing link takes the new flag, so passing false also demotes a primary link.
    connection.execute(
        "INSERT INTO work_workspace_links (work_id,workspace_id,is_primary,created_at) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(work_id,workspace_id) DO UPDATE SET is_primary=excluded.is_primary",
        work_id, workspace_id, is_primary, unix_now());
    commit_transaction(transaction);
}

void unlink_work_from_workspace(Connection& connection, std::int64_t work_id, std::int64_t workspace_id) {
    connection.execute("DELETE FROM work_workspace_links WHERE work_id=?1 AND workspace_id=?2", work_id,
                       workspace_id);
}

Workspace attach_folder_to_work(Connection& connection, std::int64_t work_id, std::string_view root_path,
                                std::string_view name) {
    // Lookup and insert sit in one immediate transaction, so two callers on separate connections
    // cannot both miss the root and insert it twice.
    WriteTransaction transaction = begin_immediate(connection);
    std::optional<Workspace> found = find_workspace_by_root(query_workspaces(connection), root_path);
    if (!found) found = insert_workspace(connection, name, root_path);
    // A new link is not primary, and an existing one is left as it is, so attaching a folder again
    // does not cost it its primary flag.
    connection.execute(
        "INSERT INTO work_workspace_links(work_id,workspace_id,is_primary,created_at) VALUES (?1,?2,0,?3) "
        "ON CONFLICT(work_id,workspace_id) DO NOTHING",
        work_id, found->id, unix_now());
    commit_transaction(transaction);
    return *found;
}

// Exact match only: a folder below a root is not itself a root. The live recorder asks this before
// it writes a batch, so the watcher of a disabled workspace records nothing.
bool is_enabled_workspace_root(Connection& connection, std::string_view path) {
    return find_enabled_workspace_by_root(query_workspaces(connection), path).has_value();
}

// Keeps the primary-first order and adds the chosen workspace at the end unless it is there
// already: [3, 7] with 7 stays [3, 7], with 9 becomes [3, 7, 9]. With neither id the list is
// empty.
std::vector<std::int64_t> check_work_workspace_link(Connection& connection, std::optional<std::int64_t> work_id,
                                                    std::optional<std::int64_t> workspace_id) {
    std::vector<std::int64_t> ids;
    if (work_id) ids = query_work_workspace_ids(connection, *work_id);
    if (workspace_id && std::find(ids.begin(), ids.end(), *workspace_id) == ids.end()) ids.push_back(*workspace_id);
    return ids;
}

// Roots may nest. With /a and /a/b enabled, /a/b/c belongs to /a/b: of two roots that both hold a
// path, the longer text is the deeper folder, so the first hit is the answer.
std::optional<Workspace> workspace_containing_path(Connection& connection, std::string_view path) {
    Statement rows =
        connection.query(std::string(workspace_select) + " WHERE enabled = 1 ORDER BY length(root_path) DESC");
    while (rows.step()) {
        Workspace workspace = workspace_from_row(rows);
        if (is_component_prefix(workspace.root_path, path)) return workspace;
    }
    return std::nullopt;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Disabled workspaces are checked as well. Only PathError marks a root as refused; another
// exception leaves the function.
std::vector<RefusedWorkspace> refused_workspaces(Connection& connection) {
    std::vector<RefusedWorkspace> out;
    for (const Workspace& workspace : query_workspaces(connection)) {
        try {
            validate_user_folder(workspace.root_path);
        } catch (const PathError& refusal) {
            out.push_back({workspace.id, refusal.what()});
        }
    }
    return out;
}

// Returns nothing: passing means that no stored root is refused. The refusal reported is that of
// the lowest workspace id.
void query_validated_workspaces(Connection& connection) {
    const std::vector<RefusedWorkspace> refused = refused_workspaces(connection);
    if (!refused.empty()) throw Refusal("workspace.folder_refused", refused.front().text, {{"detail", refused.front().text}});
}

std::vector<WorkspaceFileState> query_workspace_file_states(Connection& connection, std::int64_t workspace_id) {
    Statement rows = connection.query(
        "SELECT workspace_id, path, modified_at, size, seen_at FROM workspace_file_state WHERE workspace_id = ?1 "
        "ORDER BY path",
        workspace_id);
    std::vector<WorkspaceFileState> out;
    while (rows.step()) {
        // A negative stored size reads as 0.
        out.push_back(WorkspaceFileState{rows.get_int(0), rows.get_text(1), rows.get_int(2),
                                         std::max<std::int64_t>(rows.get_int(3), 0), rows.get_int(4)});
    }
    return out;
}

std::uint64_t count_workspace_file_states(Connection& connection, std::int64_t workspace_id) {
    const std::int64_t count =
        connection.query_int("SELECT COUNT(*) FROM workspace_file_state WHERE workspace_id = ?1", workspace_id)
            .value_or(0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// One row per workspace and path: a second call overwrites time and size, and it renews seen_at
// even when both are unchanged.
void upsert_workspace_file_state(Connection& connection, std::int64_t workspace_id, std::string_view path,
                                 std::int64_t modified_at, std::int64_t size) {
    connection.execute(
        "INSERT INTO workspace_file_state (workspace_id, path, modified_at, size, seen_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(workspace_id, path) DO UPDATE SET modified_at = excluded.modified_at, size = excluded.size, "
        "seen_at = excluded.seen_at",
        workspace_id, path, modified_at, size, unix_now());
}

// Deleting a path that has no row is no error, so callers need not look first.
void delete_workspace_file_state(Connection& connection, std::int64_t workspace_id, std::string_view path) {
    connection.execute("DELETE FROM workspace_file_state WHERE workspace_id = ?1 AND path = ?2", workspace_id, path);
}

}  // namespace qalo
