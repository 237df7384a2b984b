/*
 * Declares the commands that start and poll jobs; the job bodies themselves are declared with
 * their own domains.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json start_ai_job(CommandContext& context, const CommandArgs& args);
Json get_ai_job(CommandContext& context, const CommandArgs& args);
Json list_ai_jobs(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
