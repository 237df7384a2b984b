#include "commands/cognition.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "cognition/digest.hpp"
#include "db/session.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "storage/paths.hpp"
#include "util/command_error.hpp"
#include "workspace/document_index.hpp"
#include "workspace/inventory.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

template <typename F>
void or_fail_with(const char* text, F&& step) {
    try {
        step();
    } catch (const std::exception&) {
        throw CommandError(text);
    }
}

// Scans and indexes every enabled listed folder (all of them without a list) that
// exists, then refreshes every digest, on a connection of its own.
void rescan_folders(const std::optional<std::vector<std::int64_t>>& folders) {
    Connection connection = [] {
        try {
            return open_database(database_path());
        } catch (const std::exception&) {
            throw CommandError("目录扫描失败，请检查目录是否可访问");
        }
    }();
    const DbSession db = own_connection_session(connection);
    std::vector<Workspace> workspaces;
    or_fail_with("目录扫描失败，请检查目录是否可访问", [&] { workspaces = list_workspaces(connection); });
    for (const Workspace& workspace : workspaces) {
        if (!workspace.enabled || !is_directory(workspace.root_path)) continue;
        if (folders && std::find(folders->begin(), folders->end(), workspace.id) == folders->end()) continue;
        const WorkspaceReconcileGuard guard(workspace.id);
        WorkspaceWalk walk;
        or_fail_with("目录扫描失败，请检查目录是否可访问", [&] {
            walk = walk_workspace_files(workspace.root_path, workspace.id);
            scan_workspace_inventory(db, workspace.id, walk);
        });
        or_fail_with("目录文档索引失败，请重试", [&] { index_workspace_documents(db, workspace.id, walk); });
    }
    or_fail_with("项目认知入口更新失败，请检查应用存储路径", [&] { refresh_all_cognition(connection); });
}

}  // namespace

Json get_project_cognition(CommandContext& context, const CommandArgs& args) {
    const std::string scope = args.text("scope");
    const std::optional<std::int64_t> id = args.opt_int64("scopeId");
    return to_json(run_db(context.state.db, [&](Connection& c) { return persist_project_cognition(c, scope, id); }));
}

Json refresh_project_cognition_job(CommandContext& context, const JobRequest& request) {
    const std::string scope = request.text("scope");
    const std::optional<std::int64_t> id = request.opt_int64("scopeId");
    const auto folders =
        run_db(context.state.db, [&](Connection& c) { return refresh_project_cognition_in_db(c, scope, id); });
    rescan_folders(folders);
    return to_json(run_db(context.state.db, [&](Connection& c) { return persist_project_cognition(c, scope, id); }));
}

}  // namespace qalo
