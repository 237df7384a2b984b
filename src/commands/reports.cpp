/*
 * Handlers for stored reports, their schedule and their generation. Simple ones read arguments and
 * make one store call through run_db. Generation has two steps, first building a ReportRequest and
 * then running it with the database and credentials, and two templates let commands and jobs share
 * that path. Clearing history also takes two calls: the preview returns a count and a token, and
 * the clear call takes a token back with the same kind argument.
 */
#include "commands/reports.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/error.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "reports/report_store.hpp"
#include "reports/run.hpp"
#include "reports/schedule_state.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace qalo::commands {
namespace {

Json schedule_row(Connection& c) {
    auto schedule = get_report_schedule_state(c);
    // A missing schedule is treated as a database error rather than returned as null, so a
    // successful reply is built from a real schedule.
    if (!schedule) throw DbError::no_row();
    return to_json(*schedule);
}

}  // namespace

Json list_reports(CommandContext& context, const CommandArgs& args) {
    const auto kind = args.opt_text("kind");
    // The default of 100 replaces only an absent limit; an explicit 0 is passed on as 0.
    const std::uint32_t limit = args.opt_uint32("limit").value_or(100);
    return run_db(context.state.db, [&](Connection& c) { return json_array_of(query_reports(c, kind, limit)); });
}

Json keep_report(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("reportId");
    run_db(context.state.db, [&](Connection& c) { mark_report_kept(c, id); });
    return nullptr;
}

Json preview_clear_report_history(CommandContext& context, const CommandArgs& args) {
    const std::string kind = args.text("kind");
    return run_db(context.state.db, [&](Connection& c) {
        const ReportHistoryPreview preview = preview_report_history(c, kind);
        return Json{{"count", preview.count}, {"token", preview.token}};
    });
}

Json clear_report_history(CommandContext& context, const CommandArgs& args) {
    const std::string kind = args.text("kind");
    // This is where the caller sends back the token from the preview; it goes to the deletion
    // together with the kind, which leaves the comparison to the store.
    const std::string token = args.text("confirmToken");
    return run_db(context.state.db, [&](Connection& c) { return Json(delete_report_history(c, kind, token)); });
}

Json get_report_schedule(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) { return schedule_row(c); });
}

Json save_report_schedule(CommandContext& context, const CommandArgs& args) {
    ReportSchedule schedule;
    try {
        schedule = read_report_schedule(args.record("schedule"));
    } catch (const JsonReadError& e) {
        // A malformed schedule is reported against its argument name. The save below relies on
        // this call not returning, since schedule would still hold its default value.
        args.fail("schedule", e.what());
    }
    return run_db(context.state.db, [&](Connection& c) { return to_json(store_report_schedule(c, schedule)); });
}

// The command and the job run the same preparation and the same generation.
template <typename Source>
Json generate_from(CommandContext& context, const Source& source) {
    // The time is read once here and passed in. Preparation gets no database, so a request it
    // rejects never reaches the run.
    const ReportRequest request = prepare_report_generation(source.text("kind"), source.opt_int64("periodStart"),
                                                            source.opt_int64("periodEnd"), unix_now());
    return run_report_generation(context.state.db, context.app.credentials(), request);
}

// Works for any source with an int64 reader. Unlike fresh generation, a retry needs the database
// to build its request, because reportId is all it is given.
template <typename Source>
Json retry_from(CommandContext& context, const Source& source) {
    const ReportRequest request = retry_report_generation(context.state.db, source.int64("reportId"));
    return run_report_generation(context.state.db, context.app.credentials(), request);
}

Json generate_report(CommandContext& context, const CommandArgs& args) { return generate_from(context, args); }
Json retry_report(CommandContext& context, const CommandArgs& args) { return retry_from(context, args); }
Json generate_report_job(CommandContext& context, const JobRequest& request) { return generate_from(context, request); }
Json retry_report_job(CommandContext& context, const JobRequest& request) { return retry_from(context, request); }

}  // namespace qalo::commands
