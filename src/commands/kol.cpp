/*
 * Handles experts and their notes, insights, drafts and follow-ups, and holds the job body that
 * analyses them. Most commands fill an input from the arguments and make one call inside a run_db
 * closure on the shared connection. Deletion is the exception: it opens its own connection and
 * runs under run_blocking_task. The analysis job receives the database object and the credentials
 * and does not go through run_db here.
 */
#include "commands/kol.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "commands/blocking_task.hpp"
#include "commands/int_list.hpp"
#include "commands/materials.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "kol/analysis.hpp"
#include "kol/drafts.hpp"
#include "kol/expert_deletion.hpp"
#include "kol/experts.hpp"
#include "kol/insights.hpp"
#include "kol/notes.hpp"
#include "storage/paths.hpp"
#include "util/time.hpp"

namespace qalo::commands {

Json save_kol_expert(CommandContext& context, const CommandArgs& args) {
    ExpertInput input;
    // id and revision are optional because one command serves both new and existing experts
    // through upsert_kol_expert. projects must be present, but an empty array is accepted.
    input.id = args.opt_int64("id");
    input.revision = args.opt_int64("revision");
    input.name = args.text("name");
    input.institution = args.text("institution");
    input.department = args.opt_text("department");
    input.specialty = args.text("specialty");
    input.projects = int_list(args, "projects");
    input.archived = args.boolean("archived");
    return run_db(context.state.db, [&](Connection& c) { return upsert_kol_expert(c, input); });
}

Json list_kol_experts(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) { return Json(query_kol_experts(c)); });
}

Json capture_kol_note(CommandContext& context, const CommandArgs& args) {
    NoteInput input;
    input.expert_id = args.int64("expertId");
    input.work_id = args.opt_int64("workId");
    input.inbox_id = args.opt_int64("inboxId");
    input.content = args.text("content");
    // The time comes from the caller and not from the clock, so a note can be recorded after the
    // event.
    input.occurred_at = args.int64("occurredAt");
    return run_db(context.state.db, [&](Connection& c) { return insert_kol_note(c, input); });
}

Json list_kol_notes(CommandContext& context, const CommandArgs& args) {
    // Without expertId the query receives nullopt instead of an id; the insight, draft and
    // follow-up lists pass it on in the same way.
    const auto expert_id = args.opt_int64("expertId");
    return run_db(context.state.db, [&](Connection& c) { return Json(query_kol_notes(c, expert_id)); });
}

Json list_kol_insights(CommandContext& context, const CommandArgs& args) {
    const auto expert_id = args.opt_int64("expertId");
    return run_db(context.state.db, [&](Connection& c) { return Json(query_kol_insights(c, expert_id)); });
}

Json review_kol_insight(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::string status = args.text("status");
    const std::string note = args.text("note");
    run_db(context.state.db, [&](Connection& c) { set_kol_insight_review(c, id, status, note); });
    return nullptr;
}

// The arguments are read before run_blocking_task starts, so a bad argument is reported as such
// and not as a lost task. The context is unused because the work does not touch the shared
// connection.
Json delete_kol_expert(CommandContext&, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::string name = args.text("confirmationName");
    const std::int64_t revision = args.int64("expectedRevision");
    return run_blocking_task("专家删除任务中断", [&] {
        {
            // The inner braces close this connection before maintenance_after_removal runs in the
            // return statement. Without them it would stay open during the maintenance.
            Connection connection = open_database(database_path());
            delete_kol_expert_records(connection, id, name, revision);
        }
        // Reached only when the deletion did not throw, so removed is true in every answer;
        // pending_cleanup carries what the maintenance returned.
        return Json{{"removed", true}, {"pending_cleanup", maintenance_after_removal()}};
    });
}

Json list_kol_drafts(CommandContext& context, const CommandArgs& args) {
    const auto expert_id = args.opt_int64("expertId");
    return run_db(context.state.db, [&](Connection& c) { return Json(query_kol_drafts(c, expert_id)); });
}

Json list_kol_followups(CommandContext& context, const CommandArgs& args) {
    const auto expert_id = args.opt_int64("expertId");
    // The current time is taken inside the closure, so it is read when the query runs and not
    // while the call waits for the connection.
    return run_db(context.state.db, [&](Connection& c) { return Json(query_kol_followups(c, expert_id, unix_now())); });
}

Json review_kol_draft(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::int64_t revision = args.int64("revision");
    const std::string decision = args.text("decision");
    // The payload is passed on as compact JSON text, not as a parsed value: { "a": 1 } arrives as
    // {"a":1}.
    const std::string payload = args.value("payload").dump();
    return run_db(context.state.db, [&](Connection& c) { return review_kol_draft(c, id, revision, decision, payload); });
}

// purpose is required, while expertId and locale may be absent and are passed on as nullopt with
// no default chosen here, unlike the brief commands, which fall back to zh-CN.
Json analyze_kol_job(CommandContext& context, const JobRequest& request) {
    return run_kol_analysis(context.state.db, context.app.credentials(), request.opt_int64("expertId"),
                            request.text("purpose"), request.opt_text("locale"));
}

}  // namespace qalo::commands
