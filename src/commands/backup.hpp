/*
 * Declares the backup, restore and storage handlers, all with the same signature, though many of
 * them ignore the context.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json backup_status(CommandContext& context, const CommandArgs& args);
Json save_backup_settings(CommandContext& context, const CommandArgs& args);
Json create_backup(CommandContext& context, const CommandArgs& args);
Json prepare_private_cloud_folder(CommandContext& context, const CommandArgs& args);
// Yields the token that confirming or discarding requires, so it comes first in a restore.
Json preview_backup_restore(CommandContext& context, const CommandArgs& args);
Json confirm_backup_restore(CommandContext& context, const CommandArgs& args);
Json discard_backup_preview(CommandContext& context, const CommandArgs& args);
Json cancel_pending_restore(CommandContext& context, const CommandArgs& args);
Json get_storage_usage(CommandContext& context, const CommandArgs& args);
Json preview_storage_cleanup(CommandContext& context, const CommandArgs& args);
// Takes the id of a plan, so a preview of the cleanup has to come before it.
Json execute_storage_cleanup(CommandContext& context, const CommandArgs& args);
Json compact_storage_history(CommandContext& context, const CommandArgs& args);
// Ends the running application once the relaunch has been arranged, so it belongs last in a
// restore.
Json restart_after_restore(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
