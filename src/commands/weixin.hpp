#pragma once
#include "util/json.hpp"

namespace qalo {

class AppHandle;
class AppState;
class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json get_weixin_status(CommandContext& context, const CommandArgs& args);
Json begin_weixin_login(CommandContext& context, const CommandArgs& args);
Json poll_weixin_login(CommandContext& context, const CommandArgs& args);
Json submit_weixin_verifycode(CommandContext& context, const CommandArgs& args);
Json set_weixin_enabled(CommandContext& context, const CommandArgs& args);
Json unlink_weixin(CommandContext& context, const CommandArgs& args);

// Set-up's start of the channel; throws with the reason when it did not start.
void start_weixin_channel(AppState& state, AppHandle& app);

}  // namespace qalo::commands
