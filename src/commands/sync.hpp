/*
 * Declares the sync handlers, which share one signature. Connecting needs a directory and one of
 * four mode names; resolving a conflict needs an id and a choice, while status, run and listing
 * take no arguments.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json sync_status(CommandContext& context, const CommandArgs& args);
Json probe_sync_folder(CommandContext& context, const CommandArgs& args);
Json connect_sync_folder(CommandContext& context, const CommandArgs& args);
Json run_sync_now(CommandContext& context, const CommandArgs& args);
Json save_sync_schedule(CommandContext& context, const CommandArgs& args);
Json make_sync_ai_primary(CommandContext& context, const CommandArgs& args);
Json list_sync_conflicts(CommandContext& context, const CommandArgs& args);
Json resolve_sync_conflict(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
