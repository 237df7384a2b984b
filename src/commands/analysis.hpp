/*
 * Declares the analysis handlers in two groups that differ in their second parameter: commands
 * take CommandArgs, jobs take JobRequest. Both return Json, so a result can be passed on in the
 * same way.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;

}  // namespace qalo

namespace qalo::commands {

Json list_analysis_runs(CommandContext& context, const CommandArgs& args);
Json get_analysis_output(CommandContext& context, const CommandArgs& args);
Json get_analysis_schedule(CommandContext& context, const CommandArgs& args);
Json save_analysis_schedule(CommandContext& context, const CommandArgs& args);
Json get_ai_efficiency_stats(CommandContext& context, const CommandArgs& args);
Json run_analysis_now(CommandContext& context, const CommandArgs& args);
Json retry_analysis_run(CommandContext& context, const CommandArgs& args);
Json start_workspace_work_draft(CommandContext& context, const CommandArgs& args);

// The job forms need names of their own because they are not always interchangeable with the
// commands: a global analysis job returns a different run id after a reuse.
Json run_analysis_now_job(CommandContext& context, const JobRequest& request);
Json organize_inbox_item_job(CommandContext& context, const JobRequest& request);
Json retry_analysis_run_job(CommandContext& context, const JobRequest& request);
Json start_workspace_work_draft_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
