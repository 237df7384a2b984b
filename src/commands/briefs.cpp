/*
 * Answers the daily brief commands and the brief job by turning named arguments into calls on the
 * brief generation and brief query functions. The three generating entry points meet in
 * read_brief_args and generate, so they differ in the argument names they read and in how much of
 * the result they return. The other commands read their arguments first and then do their database
 * work in a run_db closure on the shared connection. A missing or mistyped argument is therefore
 * refused before the database is used.
 */
#include "commands/briefs.hpp"

#include <nlohmann/json.hpp>

#include "analysis/brief.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "db/shared_connection.hpp"
#include "ipc/args.hpp"
#include "jobs/job_request.hpp"
#include "reports/brief_generation.hpp"

namespace qalo::commands {
namespace {

// Hands run_brief_generation the database object itself, not a Connection, so the generation does
// not run inside one run_db closure. The as_command_errors wrapper covers the generation alone;
// to_json works on its finished result.
Json generate(CommandContext& context, const BriefRequest& request) {
    return to_json(as_command_errors(
        [&] { return run_brief_generation(context.state.db, context.app.credentials(), request); }));
}

// The morning form names the period after yesterday and the today window after the day.
template <typename Args>
BriefRequest read_brief_args(const Args& args, const char* start, const char* end, const char* today_start,
                             const char* today_end) {
    // Works for both CommandArgs and JobRequest, so both must keep offering text, int64, opt_text
    // and opt_boolean under these names. An absent locale becomes zh-CN and an absent force
    // becomes false.
    BriefRequest r;
    r.date = args.text("date");
    r.period_start = args.int64(start);
    r.period_end = args.int64(end);
    r.today_start = args.int64(today_start);
    r.today_end = args.int64(today_end);
    r.locale = args.opt_text("locale").value_or("zh-CN");
    r.force = args.opt_boolean("force").value_or(false);
    return r;
}

}  // namespace

Json generate_brief(CommandContext& context, const CommandArgs& args) {
    return generate(context, read_brief_args(args, "periodStart", "periodEnd", "todayStart", "todayEnd"));
}

// Maps yesterdayStart to period_start and dayStart to today_start, then returns the "brief" member
// alone, where generate_brief returns the whole result.
Json generate_morning_brief(CommandContext& context, const CommandArgs& args) {
    return generate(context, read_brief_args(args, "yesterdayStart", "yesterdayEnd", "dayStart", "dayEnd"))["brief"];
}

Json get_brief(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    return json_or_null(run_db(context.state.db, [&](Connection& c) { return get_daily_brief(c, id); }));
}

// Looks up by date where get_brief looks up by id.
Json get_morning_brief(CommandContext& context, const CommandArgs& args) {
    const std::string date = args.text("date");
    return json_or_null(run_db(context.state.db, [&](Connection& c) { return latest_brief_for_date(c, date); }));
}

Json list_briefs(CommandContext& context, const CommandArgs& args) {
    const std::uint32_t limit = brief_list_limit(args.opt_uint32("limit"));
    return json_array_of(run_db(context.state.db, [&](Connection& c) { return query_daily_briefs(c, limit); }));
}

// The inner call passes a Connection and an id, which this command's own signature cannot take, so
// it resolves to the database function of the same name and does not recurse.
Json keep_daily_brief(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    run_db(context.state.db, [&](Connection& c) { keep_daily_brief(c, id); });
    return nullptr;
}

Json preview_brief_snapshot(CommandContext& context, const CommandArgs& args) {
    const std::string date = args.text("date");
    const std::int64_t start = args.int64("periodStart"), end = args.int64("periodEnd");
    const std::int64_t today_start = args.int64("todayStart"), today_end = args.int64("todayEnd");
    const std::string locale = args.opt_text("locale").value_or("zh-CN");
    // Checked before run_db, so a period refused here costs no database work.
    check_brief_period(start, end);
    return to_json(run_db(context.state.db, [&](Connection& c) {
        return collect_brief_snapshot(c, date, start, end, today_start, today_end, locale);
    }));
}

Json generate_brief_job(CommandContext& context, const JobRequest& request) {
    return generate(context, read_brief_args(request, "periodStart", "periodEnd", "todayStart", "todayEnd"));
}

}  // namespace qalo::commands
