/*
 * Declares the handlers for workspace folders, their links to works, and their document index.
 * They share one signature, a context and the call's arguments, and report failure by throwing
 * rather than through the result. CommandArgs and CommandContext are only forward-declared, which
 * is enough for reference parameters and keeps their headers out of this one.
 */
#pragma once
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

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
// Returns JsonText where the other handlers return Json, since its queries already hand back the
// list in that form.
JsonText list_workspace_documents(CommandContext& context, const CommandArgs& args);
Json list_workspace_indexing(CommandContext& context, const CommandArgs& args);
Json workspace_rescan(CommandContext& context, const CommandArgs& args);
Json reindex_workspace_documents(CommandContext& context, const CommandArgs& args);
Json workspace_document_status(CommandContext& context, const CommandArgs& args);
Json recent_files(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
