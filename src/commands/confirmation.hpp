/*
 * Declares the commands that confirm proposals, list the receipts and undo a confirmation. All
 * share the handler signature the command table expects, so even the listing takes arguments it
 * does not use.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json confirm_ai_proposal(CommandContext& context, const CommandArgs& args);
Json confirm_ai_proposal_group(CommandContext& context, const CommandArgs& args);
Json list_confirmation_receipts(CommandContext& context, const CommandArgs& args);
Json undo_ai_confirmation(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
