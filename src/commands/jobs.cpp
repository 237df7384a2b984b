/*
 * Starts AI jobs and reports on them. Starting goes through the job runner in the application
 * state, while the two queries read job records through run_db, so a caller starts a job and then
 * polls for its outcome.
 */
#include "commands/jobs.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "jobs/ai_jobs.hpp"
#include "jobs/job_request.hpp"

namespace qalo::commands {

Json start_ai_job(CommandContext& context, const CommandArgs& args) {
    const Json value = args.value("request");
    // Declared outside the try block so that it outlives it; a parse error is reported as a fault
    // of the "request" argument and no job is started.
    JobRequest request{};
    try {
        request = parse_job_request(value);
    } catch (const JobRequestError& e) {
        args.fail("request", e.what());
    }
    return to_json(context.state.jobs.start(request));
}

Json get_ai_job(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // The Connection argument selects the database overload of get_ai_job, not this command.
    return to_json(run_db(context.state.db, [&](Connection& c) { return get_ai_job(c, id); }));
}

// The task centre asks for the few it shows: finished jobs' results need not travel on every poll.
Json list_ai_jobs(CommandContext& context, const CommandArgs& args) {
    const std::int64_t limit = args.opt_int64("limit").value_or(listed_jobs_limit);
    const std::optional<std::string> command = args.opt_text("command");
    const std::vector<AiJob> jobs =
        run_db(context.state.db, [&](Connection& c) { return query_ai_jobs(c, limit, command); });
    // Starts as an explicit array so that no matching jobs gives [] and not null.
    Json list = Json::array();
    for (const AiJob& job : jobs) list.push_back(to_json(job));
    return list;
}

}  // namespace qalo::commands
