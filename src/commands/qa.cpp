/*
 * Handlers that turn named arguments into plain inputs and then make one store or query call on
 * the application's database through run_db. Arguments are read before run_db is entered, so a bad
 * one fails without touching the database. The last handler serves a job request and passes the
 * database itself on, together with the credentials.
 */
#include "commands/qa.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "commands/int_list.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "qa/answering.hpp"
#include "qa/turns.hpp"

namespace qalo::commands {

Json create_qa_session(CommandContext& context, const CommandArgs& args) {
    // Braced initialisation evaluates left to right, so title, scope and expertId are read in that
    // order and the first failing read decides the error.
    const SessionInput input{args.text("title"), int_list(args, "scope"), args.opt_int64("expertId")};
    return run_db(context.state.db, [&](Connection& c) { return store_qa_session(c, input); });
}

Json list_qa_sessions(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) { return query_qa_sessions(c); });
}

Json queue_qa_question(CommandContext& context, const CommandArgs& args) {
    const QuestionInput input{args.int64("sessionId"), args.text("question"), int_list(args, "scope"),
                              args.opt_int64("expertId")};
    return run_db(context.state.db, [&](Connection& c) { return store_qa_question(c, input); });
}

Json list_qa_turns(CommandContext& context, const CommandArgs& args) {
    const std::int64_t session_id = args.int64("sessionId");
    return run_db(context.state.db, [&](Connection& c) { return query_qa_turns(c, session_id); });
}

Json delete_qa_session(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    return run_db(context.state.db, [&](Connection& c) {
        remove_qa_session(c, id);
        // The lambda supplies an explicit Json null, which becomes the reply once the removal has
        // returned without throwing.
        return Json(nullptr);
    });
}

Json ask_workbench_job(CommandContext& context, const JobRequest& request) {
    return run_ask_workbench(context.state.db, context.app.credentials(), request.int64("turnId"),
                             request.opt_text("locale"));
}

}  // namespace qalo::commands
