/*
 * Brings folder contents and digests up to date and turns failures into texts for the command's
 * caller. Each selected folder is walked once, and that one walk feeds both the inventory and the
 * document index. The digests follow after the loop, when the folders are done.
 */
#include "analysis/directory_scan.hpp"

#include <algorithm>

#include "cognition/digest.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/session.hpp"
#include "storage/paths.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "workspace/document_index.hpp"
#include "workspace/inventory.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

// Replaces the text of any standard exception with the fixed one; the original cause is not passed
// on.
template <typename F>
void or_fail_with(const char* text, F&& step) {
    try {
        step();
    } catch (const std::exception&) {
        throw CommandError(text);
    }
}

// Keeps the cause's own text, unlike the helper above; other exception types pass through
// unchanged.
template <typename F>
auto or_database_text(F&& step) {
    try {
        return step();
    } catch (const Refusal& e) {
        throw CommandError(e.message());
    } catch (const DbError& e) {
        throw CommandError(e.what());
    }
}

}  // namespace

void scan_workspaces_for_run(const std::optional<std::vector<std::int64_t>>& folders) {
    Connection connection = or_database_text([] { return open_database(database_path()); });
    CognitionPass digests(connection);
    scan_workspaces_for_run(connection, digests, folders);
}

void scan_workspaces_for_run(Connection& connection, CognitionPass& digests,
                             const std::optional<std::vector<std::int64_t>>& folders) {
    const DbSession db = own_connection_session(connection);
    const std::vector<Workspace> workspaces = or_database_text([&] { return query_workspaces(connection); });
    for (const Workspace& workspace : workspaces) {
        // A folder missing from disk is skipped like a disabled one and does not fail the run.
        if (!workspace.enabled || !is_directory(workspace.root_path)) continue;
        if (folders && std::find(folders->begin(), folders->end(), workspace.id) == folders->end()) continue;
        // Held to the end of the iteration, so it spans walk, inventory and indexing.
        const WorkspaceReconcileGuard guard(workspace.id);
        WorkspaceWalk walk;
        or_fail_with("目录扫描失败，请检查目录是否可访问", [&] {
            walk = walk_workspace_files(workspace.root_path, workspace.id);
            scan_workspace_inventory(db, workspace.id, walk);
        });
        or_fail_with("目录文档索引失败，请重试", [&] { index_workspace_documents(db, workspace.id, walk); });
    }
    or_fail_with("项目认知入口更新失败，请检查应用存储路径", [&] { digests.refresh_all(); });
}

}  // namespace qalo
