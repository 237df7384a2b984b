#pragma once
#include "util/json.hpp"

namespace qalo {

class AppState;
class CommandArgs;
struct CommandContext;

// Stops the main-workspace watcher once its root is no longer an enabled workspace.
// A missing database or a failed read counts as "not enabled". Never fails.
void stop_watcher_unless_enabled(AppState& state);

// Set-up: watches the folder of the `main_workspace` setting when it names an enabled
// workspace, and reconciles that workspace in the background.
void start_main_workspace_watcher(AppState& state);

Json bind_workspace(CommandContext& context, const CommandArgs& args);
Json get_workspaces(CommandContext& context, const CommandArgs& args);
Json get_project_directories(CommandContext& context, const CommandArgs& args);
Json list_workspace_works(CommandContext& context, const CommandArgs& args);
Json list_work_workspaces(CommandContext& context, const CommandArgs& args);
Json link_work_workspace(CommandContext& context, const CommandArgs& args);
Json unlink_work_workspace(CommandContext& context, const CommandArgs& args);
Json attach_work_folder(CommandContext& context, const CommandArgs& args);
Json remove_workspace(CommandContext& context, const CommandArgs& args);
Json reveal_in_explorer(CommandContext& context, const CommandArgs& args);
Json workspace_sync_status(CommandContext& context, const CommandArgs& args);
Json list_workspace_documents(CommandContext& context, const CommandArgs& args);
Json workspace_rescan(CommandContext& context, const CommandArgs& args);
Json reindex_workspace_documents(CommandContext& context, const CommandArgs& args);
Json workspace_document_status(CommandContext& context, const CommandArgs& args);
Json recent_files(CommandContext& context, const CommandArgs& args);

}  // namespace qalo
