/*
 * Serves the analysis commands: listing runs and outputs, the schedule, the efficiency figures and
 * starting runs. Starting or retrying exists twice, once for a direct command and once for a
 * queued job, and both forms call the same analysis functions with the database handle and the
 * credential store. They differ in where the arguments come from and, for a global analysis, in
 * which run id they return.
 */
#include "commands/analysis.hpp"

#include <nlohmann/json.hpp>

#include "analysis/run.hpp"
#include "analysis/runs.hpp"
#include "analysis/schedule_state.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/error.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "secretary/efficiency.hpp"
#include "util/command_error.hpp"
#include "util/time.hpp"

namespace qalo::commands {

Json list_analysis_runs(CommandContext& context, const CommandArgs& args) {
    const auto limit = args.opt_uint64("limit");
    Json out = Json::array();
    // The loop keeps the returned list alive to its end, so the conversion happens after run_db
    // has finished.
    for (const AnalysisRun& run :
         run_db(context.state.db, [&](Connection& c) { return query_analysis_runs(c, limit, unix_now()); })) {
        out.push_back(to_json(run));
    }
    return out;
}

Json get_analysis_output(CommandContext& context, const CommandArgs& args) {
    const std::int64_t run_id = args.int64("runId");
    return run_db(context.state.db, [&](Connection& c) { return get_analysis_output(c, run_id); });
}

Json get_analysis_schedule(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) {
        const auto schedule = get_analysis_schedule_state(c);
        // A missing schedule is an error, not a null reply, so callers can rely on getting an
        // object.
        if (!schedule) throw DbError::no_row();
        return to_json(*schedule);
    });
}

Json save_analysis_schedule(CommandContext& context, const CommandArgs& args) {
    AnalysisSchedule schedule;
    try {
        schedule = read_analysis_schedule(args.record("schedule"));
    } catch (const CommandError&) {
        // Must come before the general handler, which would otherwise wrap an error that is
        // already fit for the caller if it derives from std::exception.
        throw;
    } catch (const std::exception& e) {
        // Reports any other parse error against the "schedule" argument. The save below relies on
        // this call not returning, since `schedule` would then still hold its defaults.
        args.fail("schedule", e.what());
    }
    return run_db(context.state.db, [&](Connection& c) {
        save_analysis_schedule_settings(c, schedule);
        // Read back in the same run_db call, so the reply shows what was stored and not what was
        // sent.
        const auto stored = get_analysis_schedule_state(c);
        if (!stored) throw DbError::no_row();
        return to_json(*stored);
    });
}

Json get_ai_efficiency_stats(CommandContext& context, const CommandArgs&) {
    return to_json(run_db(context.state.db, [](Connection& c) { return read_ai_efficiency_stats(c); }));
}

Json run_analysis_now(CommandContext& context, const CommandArgs& args) {
    const std::string trigger = args.opt_text("trigger").value_or("manual");
    // Returns the run that holds the answer. If run 12 reuses the answer of run 9, this gives 9,
    // while the job form gives 12. The empty last argument means no inbox item.
    return run_global_analysis(context.state.db, context.app.credentials(), trigger, std::nullopt).answer_run_id;
}

Json retry_analysis_run(CommandContext& context, const CommandArgs& args) {
    const std::int64_t run_id = args.int64("runId");
    return retry_analysis_run(context.state.db, context.app.credentials(), run_id);
}

Json start_workspace_work_draft(CommandContext& context, const CommandArgs& args) {
    const auto workspace_id = args.opt_int64("workspaceId");
    const auto work_id = args.opt_int64("workId");
    // Both ids may be missing and are passed on as such; the trigger is fixed, not taken from the
    // caller.
    return run_workspace_work_draft(context.state.db, context.app.credentials(), workspace_id, work_id,
                                    "workspace_import");
}

// A job's result is the run made for it, so that after a reuse the task centre finds
// that run "reused" with its notice rather than the earlier run it took the answer of.
Json run_analysis_now_job(CommandContext& context, const JobRequest& request) {
    return run_global_analysis(context.state.db, context.app.credentials(),
                               request.opt_text("trigger").value_or("manual"), std::nullopt)
        .run_id;
}

Json organize_inbox_item_job(CommandContext& context, const JobRequest& request) {
    // The one global analysis started here for a single inbox item: its id is required and the
    // trigger is fixed.
    return run_global_analysis(context.state.db, context.app.credentials(), "inbox_capture", request.int64("inboxId"))
        .run_id;
}

Json retry_analysis_run_job(CommandContext& context, const JobRequest& request) {
    // Returns the same value as the direct command, with no choice between two run ids.
    return retry_analysis_run(context.state.db, context.app.credentials(), request.int64("runId"));
}

Json start_workspace_work_draft_job(CommandContext& context, const JobRequest& request) {
    return run_workspace_work_draft(context.state.db, context.app.credentials(), request.opt_int64("workspaceId"),
                                    request.opt_int64("workId"), "workspace_import");
}

}  // namespace qalo::commands
