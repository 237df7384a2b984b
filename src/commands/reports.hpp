/*
 * Declares the report handlers. Generation and retry each come in two forms, one taking
 * CommandArgs and one taking JobRequest; the pairs share one implementation in the source file, so
 * a change to the argument names there affects commands and jobs alike.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct JobRequest;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

Json list_reports(CommandContext& context, const CommandArgs& args);
Json keep_report(CommandContext& context, const CommandArgs& args);
Json preview_clear_report_history(CommandContext& context, const CommandArgs& args);
Json clear_report_history(CommandContext& context, const CommandArgs& args);
Json get_report_schedule(CommandContext& context, const CommandArgs& args);
Json save_report_schedule(CommandContext& context, const CommandArgs& args);
Json generate_report(CommandContext& context, const CommandArgs& args);
Json retry_report(CommandContext& context, const CommandArgs& args);
Json generate_report_job(CommandContext& context, const JobRequest& request);
Json retry_report_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
