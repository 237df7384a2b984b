/*
 * Declares the handlers for secretary rounds and the proposal queue, all with the same signature
 * so that they can be registered uniformly. Those that change a proposal expect both its id and
 * its expectedUpdatedAt value among the arguments; the listing handlers take an optional limit
 * instead.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

// Rounds.
Json secretary_round_status(CommandContext& context, const CommandArgs& args);
Json complete_secretary_round(CommandContext& context, const CommandArgs& args);

// The proposal queue.
Json list_ai_proposals(CommandContext& context, const CommandArgs& args);
// Besides the optional status and limit, this listing reads a creation-time cutoff with the plain
// integer reader.
Json list_recent_ai_proposals(CommandContext& context, const CommandArgs& args);
Json list_latest_analysis_proposals(CommandContext& context, const CommandArgs& args);
Json get_proposal_current_record(CommandContext& context, const CommandArgs& args);
Json update_ai_proposal_draft(CommandContext& context, const CommandArgs& args);
Json update_ai_proposal_classification(CommandContext& context, const CommandArgs& args);
Json defer_ai_proposal(CommandContext& context, const CommandArgs& args);
Json restore_deferred_proposal(CommandContext& context, const CommandArgs& args);
Json reject_ai_proposal(CommandContext& context, const CommandArgs& args);
Json delete_ai_proposal(CommandContext& context, const CommandArgs& args);
Json resolve_ai_proposal(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
