/*
 * Serves the persisted digest of one scope, either directly as a command or as a job that
 * refreshes it first. Both paths end in the same persist_project_cognition call, so the job
 * returns the same kind of result as the command.
 */
#include "commands/cognition.hpp"

#include <nlohmann/json.hpp>

#include "analysis/directory_scan.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "cognition/digest.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"

namespace qalo::commands {

// Writes as well as reads, since it persists the digest it returns; that rules out the Read mode
// for it in the command table.
Json get_project_cognition(CommandContext& context, const CommandArgs& args) {
    const std::string scope = args.text("scope");
    const std::optional<std::int64_t> id = args.opt_int64("scopeId");
    return to_json(run_db(context.state.db, [&](Connection& c) { return persist_project_cognition(c, scope, id); }));
}

Json refresh_project_cognition_job(CommandContext& context, const JobRequest& request) {
    const std::string scope = request.text("scope");
    const std::optional<std::int64_t> id = request.opt_int64("scopeId");
    const auto folders =
        run_db(context.state.db, [&](Connection& c) { return refresh_project_cognition(c, scope, id); });
    // Stands between the two run_db closures, not inside one, so no closure holds the connection
    // while the folders are scanned. The persist call has to stay after it to build on the scan.
    scan_workspaces_for_run(folders);
    return to_json(run_db(context.state.db, [&](Connection& c) { return persist_project_cognition(c, scope, id); }));
}

}  // namespace qalo::commands
