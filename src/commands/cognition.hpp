#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;

}  // namespace qalo

namespace qalo::commands {

Json get_project_cognition(CommandContext& context, const CommandArgs& args);

// Job body: the dry build, the rescan of the scope's folders with the refresh of every
// digest, then the persisted digest of the scope.
Json refresh_project_cognition_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
