#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

Json list_provider_templates(CommandContext& context, const CommandArgs& args);
Json list_ai_task_routes(CommandContext& context, const CommandArgs& args);
Json save_ai_task_route(CommandContext& context, const CommandArgs& args);
Json provider_has_key(CommandContext& context, const CommandArgs& args);

}  // namespace qalo
