/*
 * Runs the translation task for a direct command and for a job, with the same two required texts,
 * input and style. Both hand over the database object and the credentials and return the task's
 * Json unchanged, so any change to the arguments must be made in both.
 */
#include "commands/contracts.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "contracts/translation_task.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"

namespace qalo::commands {

Json translate_text(CommandContext& context, const CommandArgs& args) {
    const std::string input = args.text("input");
    const std::string style = args.text("style");
    return run_translation_task(context.state.db, context.app.credentials(), input, style);
}

Json translate_text_job(CommandContext& context, const JobRequest& request) {
    return run_translation_task(context.state.db, context.app.credentials(), request.text("input"),
                                request.text("style"));
}

}  // namespace qalo::commands
