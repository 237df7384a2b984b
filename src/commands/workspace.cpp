/*
 * Handles the commands that bind folders as workspaces, link them to works, and scan or index
 * their documents. A handler reads its arguments, does its database work in a callback passed to
 * run_db, and returns JSON, with null where there is nothing to report. Commands that add a folder
 * check and canonicalise the path first, store it, then start a background reconcile on the stored
 * row. Commands that unlink or delete one change the database first and then let the watcher be
 * re-evaluated. The explicit rescan and reindex commands work in the calling thread while holding
 * a WorkspaceReconcileGuard.
 */
#include "commands/workspace.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "ipc/args.hpp"
#include "platform/opener.hpp"
#include "storage/paths.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/text_checks.hpp"
#include "util/utf8.hpp"
#include "works/works.hpp"
#include "workspace/document_index.hpp"
#include "workspace/document_index_store.hpp"
#include "workspace/index_progress.hpp"
#include "workspace/inventory.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/watcher.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::commands {
namespace {

Json id_list_json(const std::vector<std::int64_t>& ids) { return Json(ids); }

// Gives null when index_progress has nothing for the workspace, so a client must tell null apart
// from a run at 0 of some total.
Json index_progress_json(std::int64_t workspace_id) {
    const auto progress = index_progress(workspace_id);
    if (!progress) return nullptr;
    return Json{{"done", progress->done}, {"total", progress->total}};
}

// The canonical text of a folder, or the failure text filled into `template_text`.
std::string canonical_folder(const std::string& path, std::string_view unreadable_text) {
    // realpath with a caller's buffer needs PATH_MAX bytes. It resolves symbolic links and dot
    // segments, so two spellings of one folder end up as the same root text.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        // errno is captured before any other call can overwrite it.
        const std::error_code ec(errno, std::generic_category());
        // The template is only known at run time, hence fmt::runtime, which gives up the
        // compile-time format check. A caller's text has to carry exactly one {} for the system's
        // reason.
        throw CommandError(fmt::format(fmt::runtime(unreadable_text), os_error_text(ec)));
    }
    // A file name on disk may hold bytes that are not UTF-8, and by default nlohmann's dump throws
    // on such a string.
    return to_valid_utf8(resolved);
}

// Turns a PathError into a CommandError with the same text; other exceptions pass through
// unchanged.
void check_user_folder(const std::string& path) {
    try {
        validate_user_folder(path);
    } catch (const PathError& refusal) {
        throw CommandError(refusal.what());
    }
}

}  // namespace

// Inserting the row is the step that decides success. Everything before it may refuse the command,
// while a standard exception from saving the setting or starting the watcher is only logged, so
// the caller still gets the workspace that is already stored.
Json bind_workspace(CommandContext& context, const CommandArgs& args) {
    const std::string name_arg = args.text("name");
    const std::string path_arg = args.path("path");
    const std::string name = require_text(name_arg, "工作目录名称");
    const std::string path = require_text(path_arg, "工作目录路径");
    check_user_folder(path);
    if (!is_directory(path)) throw CommandError("工作目录路径不存在或不是目录");
    // The canonical text is what goes into the row, the main_workspace setting, the watcher and
    // the reconcile, so the four agree on one spelling of the root.
    const std::string root = canonical_folder(path, "工作目录不可读：{}");

    AppState& state = context.state;
    const Workspace workspace = run_db(state.db, [&](Connection& c) { return insert_workspace(c, name, root); });
    try {
        state.db.with_db([&](Connection& c) { set_app_setting(c, "main_workspace", root); });
    } catch (const std::exception& e) {
        log_line(fmt::format("[workspace] failed to save main_workspace setting: {}", e.what()));
    }
    try {
        start_watcher_for(state.watcher, state.db, root);
    } catch (const std::exception& e) {
        log_line(fmt::format("[workspace] watcher start failed: {}", e.what()));
    }
    run_background_reconcile(workspace.id, root);
    return to_json(workspace);
}

Json get_workspaces(CommandContext& context, const CommandArgs&) {
    return json_array_of(run_db(context.state.db, [](Connection& c) { return query_workspaces(c); }));
}

Json get_project_directories(CommandContext& context, const CommandArgs&) {
    return json_array_of(run_db(context.state.db, [](Connection& c) { return query_project_directories(c); }));
}

Json list_workspace_works(CommandContext& context, const CommandArgs& args) {
    const std::int64_t workspace_id = args.int64("workspaceId");
    return id_list_json(run_db(context.state.db, [&](Connection& c) { return query_workspace_work_ids(c, workspace_id); }));
}

Json list_work_workspaces(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    return id_list_json(run_db(context.state.db, [&](Connection& c) { return query_work_workspace_ids(c, work_id); }));
}

Json link_work_workspace(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    const std::int64_t workspace_id = args.int64("workspaceId");
    const bool is_primary = args.boolean("isPrimary");
    ensure_work_open(context.state.db, work_id);
    // Both lookups and the link share one callback and one connection, so an unknown id is
    // reported by name before anything is written.
    run_db(context.state.db, [&](Connection& c) {
        if (!get_work(c, work_id)) throw DbError::not_found("work");
        if (!get_workspace(c, workspace_id)) throw DbError::not_found("workspace");
        link_work_to_workspace(c, work_id, workspace_id, is_primary);
    });
    return nullptr;
}

Json unlink_work_workspace(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    const std::int64_t workspace_id = args.int64("workspaceId");
    run_db(context.state.db, [&](Connection& c) { unlink_work_from_workspace(c, work_id, workspace_id); });
    // Runs after the unlink so that the decision is made on the links as they now stand.
    stop_watcher_unless_enabled(context.state.watcher, context.state.db);
    return nullptr;
}

Json attach_work_folder(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    const std::string path = args.path("path");
    ensure_work_open(context.state.db, work_id);
    check_user_folder(path);
    if (!is_directory(path)) throw CommandError("请选择一个有效文件夹");
    const std::string root = canonical_folder(path, "文件夹不可读：{}");
    // realpath leaves no trailing slash, so filename() is the last folder: /home/a/docs gives
    // "docs". For "/" it is empty, which the fallback name below covers.
    std::string name = std::filesystem::path(root).filename().string();
    if (name.empty()) name = "项目目录";
    const Workspace workspace =
        run_db(context.state.db, [&](Connection& c) { return attach_folder_to_work(c, work_id, root, name); });
    // Takes id and root from the returned row rather than from the local values, so the scan
    // matches what the database holds.
    run_background_reconcile(workspace.id, workspace.root_path);
    return to_json(workspace);
}

Json remove_workspace(CommandContext& context, const CommandArgs& args) {
    const std::int64_t workspace_id = args.int64("workspaceId");
    run_db(context.state.db, [&](Connection& c) { delete_workspace(c, workspace_id); });
    stop_watcher_unless_enabled(context.state.watcher, context.state.db);
    return nullptr;
}

Json reveal_in_explorer(CommandContext& context, const CommandArgs& args) {
    const std::string path = args.path("path");
    try {
        // Only std::runtime_error and its subclasses become a CommandError here; other exceptions
        // keep their type.
        context.app.opener().reveal(path);
    } catch (const std::runtime_error& e) {
        throw CommandError(e.what());
    }
    return nullptr;
}

Json workspace_sync_status(CommandContext& context, const CommandArgs& args) {
    const auto workspace_id = args.opt_int64("workspaceId");
    // Not a recursion: the argument types select a different overload, which takes the watcher,
    // the database and an optional id.
    return workspace_sync_status(context.state.watcher, context.state.db, workspace_id);
}

// Without `limit` the whole list, as before; a view showing a page asks for just that page.
JsonText list_workspace_documents(CommandContext& context, const CommandArgs& args) {
    const std::int64_t workspace_id = args.int64("workspaceId");
    const auto limit = args.opt_uint32("limit");
    const std::uint64_t offset = args.opt_uint64("offset").value_or(0);
    // An offset without a limit has no effect, because the whole list is returned before offset is
    // looked at.
    return run_db(context.state.db, [&](Connection& c) {
        if (!limit) return query_workspace_document_entries_json(c, workspace_id);
        return query_workspace_document_page_json(c, workspace_id, offset, *limit);
    });
}

// Scans the workspace named by id or, without one, the enabled workspace whose root is the watched
// path. If neither leads to a workspace, the command ends with a not-found error before the guard
// is taken.
Json workspace_rescan(CommandContext& context, const CommandArgs& args) {
    const auto workspace_id = args.opt_int64("workspaceId");
    AppState& state = context.state;
    const auto watched = state.watcher.watched_path();
    const Workspace workspace = run_db(state.db, [&](Connection& c) {
        if (workspace_id) return get_enabled_workspace(c, *workspace_id);
        std::optional<Workspace> found;
        if (watched) found = find_enabled_workspace_by_root(query_workspaces(c), *watched);
        if (!found) throw DbError::not_found("尚未选择工作目录");
        return *found;
    });
    // Held until the function returns, so it spans the whole scan. Taking it only after the lookup
    // means a failed lookup never holds it.
    const WorkspaceReconcileGuard guard(workspace.id);
    return to_json(as_command_errors([&] {
        return scan_workspace_inventory(shared_connection_session(state.db), workspace.id, workspace.root_path);
    }));
}

Json reindex_workspace_documents(CommandContext& context, const CommandArgs& args) {
    const std::int64_t workspace_id = args.int64("workspaceId");
    AppState& state = context.state;
    const Workspace workspace = run_db(state.db, [&](Connection& c) { return get_enabled_workspace(c, workspace_id); });
    const WorkspaceReconcileGuard guard(workspace.id);
    return to_json(as_command_errors([&] {
        return index_workspace_documents(shared_connection_session(state.db), workspace.id, workspace.root_path);
    }));
}

Json workspace_document_status(CommandContext& context, const CommandArgs& args) {
    const std::int64_t workspace_id = args.int64("workspaceId");
    Json status = to_json(
        run_db(context.state.db, [&](Connection& c) { return get_workspace_document_status(c, workspace_id); }));
    // The busy flag and the progress are read separately after the query, so they are not one
    // snapshot: indexing can be true while index_progress is null.
    status["indexing"] = workspace_reconcile_busy(workspace_id);
    status["index_progress"] = index_progress_json(workspace_id);
    return status;
}

// Folders whose scan or index runs now, with how far the index has come (null while the
// scan still lists the folder), for the task centre.
Json list_workspace_indexing(CommandContext& context, const CommandArgs&) {
    const std::vector<std::int64_t> busy = busy_reconcile_workspaces();
    Json out = Json::array();
    // With nothing running, the database is not queried.
    if (busy.empty()) return out;
    const auto workspaces = run_db(context.state.db, [](Connection& c) { return query_workspaces(c); });
    for (const std::int64_t id : busy) {
        const auto found =
            std::find_if(workspaces.begin(), workspaces.end(), [&](const Workspace& w) { return w.id == id; });
        // The busy ids are read before the workspace rows, so a workspace deleted in between has
        // no row and is left out.
        if (found == workspaces.end()) continue;
        out.push_back(Json{{"workspace_id", id}, {"name", found->name}, {"progress", index_progress_json(id)}});
    }
    return out;
}

Json recent_files(CommandContext& context, const CommandArgs& args) {
    // Without a limit, 20 is passed to the digest query.
    const std::uint32_t limit = args.opt_uint32("limit").value_or(20);
    const auto events = run_db(context.state.db, [&](Connection& c) { return recent_file_digest(c, limit); });
    Json out = Json::array();
    for (const ActivityEvent& event : events) {
        out.push_back(Json{{"path", *event.path},
                           {"event_type", event.event_type},
                           {"display_text", event.display_text},
                           {"timestamp", event.timestamp}});
    }
    return out;
}

}  // namespace qalo::commands
