/*
 * Declares the commands for KOL experts, notes, insights, drafts and follow-ups, which share one
 * shape: context and arguments in, Json out.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

// Forward declarations are enough here because the signatures use these types only by reference.
class CommandArgs;
struct JobRequest;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json save_kol_expert(CommandContext& context, const CommandArgs& args);
Json list_kol_experts(CommandContext& context, const CommandArgs& args);
Json capture_kol_note(CommandContext& context, const CommandArgs& args);
Json list_kol_notes(CommandContext& context, const CommandArgs& args);
Json list_kol_insights(CommandContext& context, const CommandArgs& args);
Json review_kol_insight(CommandContext& context, const CommandArgs& args);
Json delete_kol_expert(CommandContext& context, const CommandArgs& args);
Json list_kol_drafts(CommandContext& context, const CommandArgs& args);
Json list_kol_followups(CommandContext& context, const CommandArgs& args);
Json review_kol_draft(CommandContext& context, const CommandArgs& args);
// Takes a JobRequest where the other commands take CommandArgs, so it cannot share a handler
// signature with them.
Json analyze_kol_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
