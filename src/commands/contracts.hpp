/*
 * Declares translation twice, once per argument type, so the command table and the job table can
 * each point at a matching function.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;

}  // namespace qalo

namespace qalo::commands {

Json translate_text(CommandContext& context, const CommandArgs& args);

// Job bodies.
Json translate_text_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
