/*
 * Declares the brief handlers in the two shapes their callers need: commands take CommandArgs, the
 * job body takes JobRequest. The argument types are only forward declared, which is enough for
 * references and keeps their headers out of the includers.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;

}  // namespace qalo

namespace qalo::commands {

Json generate_brief(CommandContext& context, const CommandArgs& args);
Json generate_morning_brief(CommandContext& context, const CommandArgs& args);
Json get_brief(CommandContext& context, const CommandArgs& args);
Json get_morning_brief(CommandContext& context, const CommandArgs& args);
Json list_briefs(CommandContext& context, const CommandArgs& args);
Json keep_daily_brief(CommandContext& context, const CommandArgs& args);
Json preview_brief_snapshot(CommandContext& context, const CommandArgs& args);

// Job bodies.
Json generate_brief_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
