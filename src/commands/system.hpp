/*
 * Declares the system handlers. Some can reply with null as a meaningful answer: an absent
 * setting, or a watcher without a status. Callers must therefore not read null as a failure, which
 * is signalled by an exception.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json app_settings_get(CommandContext& context, const CommandArgs& args);
Json app_settings_set(CommandContext& context, const CommandArgs& args);
Json autostart_status(CommandContext& context, const CommandArgs& args);
Json set_autostart(CommandContext& context, const CommandArgs& args);
Json clear_webview_data(CommandContext& context, const CommandArgs& args);
Json list_dir(CommandContext& context, const CommandArgs& args);
Json open_file(CommandContext& context, const CommandArgs& args);
Json watcher_status(CommandContext& context, const CommandArgs& args);
Json set_watcher_paused(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
