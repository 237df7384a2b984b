/*
 * Turns commands on tasks, waiting items, the inbox, progress points and the calendar into calls
 * on the matters and works modules. A command first reads its arguments, then checks and
 * normalises them where needed, and then does its database work through run_db on the shared
 * connection. The three Args structs hold the raw values between reading and checking, so a
 * wrongly typed argument is reported before a bad value. Creating a task, waiting item or progress
 * point also records an activity once the insert has returned. Updates and deletions answer null,
 * while creations and conversions answer with the resulting record.
 */
#include "commands/matters.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "matters/calendar_events.hpp"
#include "matters/capture_context.hpp"
#include "matters/inbox_continuity.hpp"
#include "matters/inbox_conversions.hpp"
#include "matters/inbox_items.hpp"
#include "matters/manual_completion.hpp"
#include "matters/record_deletion.hpp"
#include "matters/tasks.hpp"
#include "matters/today.hpp"
#include "matters/waiting_items.hpp"
#include "util/text_checks.hpp"
#include "works/resume_points.hpp"
#include "works/works.hpp"

namespace qalo::commands {
namespace {

// The shared connection is handed to run_db, ensure_work_open and record_activity; the lambdas
// given to run_db work on the Connection they receive instead.
SharedConnection& db_of(CommandContext& context) { return context.state.db; }

// Each command reads (and so type-checks) all of its arguments, in the order it
// declares them, before any value is judged.
struct TaskArgs {
    // Members are initialised in the order they are declared, whatever the initialiser list says.
    // Moving a field therefore changes which bad argument is reported first. The same holds for
    // WaitingArgs and CalendarArgs.
    std::optional<std::int64_t> work_id;
    std::string title;
    std::optional<std::string> priority;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> notes;

    explicit TaskArgs(const CommandArgs& args)
        : work_id(args.opt_int64("workId")),
          title(args.text("title")),
          priority(args.opt_text("priority")),
          due_at(args.opt_int64("dueAt")),
          notes(args.opt_text("notes")) {}

    // Title, priority, work, notes.
    TaskFields checked(CommandContext& context) const {
        // The order of the checks decides which error the user sees: with a bad title and a bad
        // priority, the title is reported.
        TaskFields fields;
        fields.title = require_text(title, "任务标题");
        fields.priority = checked_priority(priority);
        // This takes the shared connection, so checked() is called before a run_db body and not
        // inside one. An empty work_id is passed on as well.
        ensure_work_open(db_of(context), work_id);
        fields.work_id = work_id;
        // Copied without a check; an absent due date stays absent.
        fields.due_at = due_at;
        fields.notes = normalize_optional_text(notes);
        return fields;
    }
};

struct WaitingArgs {
    std::optional<std::int64_t> work_id;
    std::string title;
    std::optional<std::string> waiting_for;
    // Kept out of WaitingFields: an insert accepts an empty optional, whereas an update needs a
    // value, so the commands pass it separately.
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> follow_up_at;
    std::optional<std::string> notes;

    // An edit must name the start; a new item may (else it starts now).
    WaitingArgs(const CommandArgs& args, bool started_at_required)
        : work_id(args.opt_int64("workId")),
          title(args.text("title")),
          waiting_for(args.opt_text("waitingFor")),
          started_at(started_at_required ? args.int64("startedAt") : args.opt_int64("startedAt")),
          follow_up_at(args.opt_int64("followUpAt")),
          notes(args.opt_text("notes")) {}

    // Title, work, waiting for, notes.
    WaitingFields checked(CommandContext& context) const {
        WaitingFields fields;
        fields.title = require_text(title, "等待事项标题");
        ensure_work_open(db_of(context), work_id);
        fields.work_id = work_id;
        // An absent value becomes an empty string here, while absent notes stay absent.
        fields.waiting_for = normalize_optional_text(waiting_for).value_or("");
        fields.follow_up_at = follow_up_at;
        fields.notes = normalize_optional_text(notes);
        return fields;
    }
};

// Serves both plain calendar commands and the conversion of an inbox item; the conversion flag
// decides which arguments are read and which are required.
struct CalendarArgs {
    std::optional<std::int64_t> work_id;
    std::optional<std::string> title;  // required except in a conversion
    std::int64_t start_at = 0;
    std::optional<std::int64_t> end_at;
    bool all_day = false;
    std::optional<std::string> kind;
    std::optional<std::string> location;
    std::optional<std::string> notes;

    // In a conversion, location and notes are not read at all, so values sent for them are
    // ignored, even wrongly typed ones. Otherwise the title is read as required text.
    CalendarArgs(const CommandArgs& args, bool conversion)
        : work_id(args.opt_int64("workId")),
          title(conversion ? args.opt_text("title") : std::optional<std::string>(args.text("title"))),
          start_at(args.int64("startAt")),
          end_at(args.opt_int64("endAt")),
          all_day(args.boolean("allDay")),
          kind(args.opt_text("kind")),
          location(conversion ? std::nullopt : args.opt_text("location")),
          notes(conversion ? std::nullopt : args.opt_text("notes")) {}

    // Assembles the record without judging title, kind, span or work; the caller must have done
    // so. It is separate from checked() because a conversion may come with a blank title. Location
    // and notes are normalised here for both uses.
    CalendarFields fields(std::string checked_title, std::string checked_kind_text) const {
        CalendarFields out;
        out.work_id = work_id;
        out.title = std::move(checked_title);
        out.start_at = start_at;
        out.end_at = end_at;
        out.all_day = all_day;
        out.kind = std::move(checked_kind_text);
        out.location = normalize_optional_text(location);
        out.notes = normalize_optional_text(notes);
        return out;
    }

    // Title, kind, span, work, then the optional texts.
    CalendarFields checked(CommandContext& context) const {
        // Outside a conversion the title is set by the constructor, so the fallback to an empty
        // string only unwraps the optional.
        std::string checked_title = require_text(title.value_or(""), "日程标题");
        std::string kind_text = checked_kind(kind);
        // Runs before the work lookup, so a bad span is refused without going to the database.
        check_event_span(start_at, end_at);
        ensure_work_open(db_of(context), work_id);
        return fields(std::move(checked_title), std::move(kind_text));
    }
};

// An absent optional JSON argument reads as null.
Json optional_value(const CommandArgs& args, std::string_view key) {
    // Only CommandError is taken to mean absent; other exceptions pass through.
    try {
        return args.value(key);
    } catch (const CommandError&) {
        return nullptr;
    }
}

// Shared by the task and waiting deletions. Missing safeguards become plain defaults and
// delete_item_confirmed decides on them: arguments with only id 5 arrive there as id 5, false, -1
// and null.
Json delete_confirmed(CommandContext& context, const CommandArgs& args, std::string_view kind) {
    const std::int64_t id = args.int64("id");
    const bool confirmed = args.opt_boolean("confirmed").value_or(false);
    const std::int64_t expected_updated_at = args.opt_int64("expectedUpdatedAt").value_or(-1);
    const Json expected_record = optional_value(args, "expectedRecord");
    run_db(db_of(context), [&](Connection& c) {
        delete_item_confirmed(c, kind, id, confirmed, expected_updated_at, expected_record);
    });
    return nullptr;
}

}  // namespace

// ---- tasks and waiting items ----

JsonText list_tasks(CommandContext& context, const CommandArgs& args) {
    // Both filters are optional and go to the query as they are, so an absent one reaches it as an
    // empty optional.
    const auto status = args.opt_text("status");
    const auto work_id = args.opt_int64("workId");
    return run_db(db_of(context), [&](Connection& c) { return query_tasks_json(c, status, work_id); });
}

Json create_task(CommandContext& context, const CommandArgs& args) {
    // All checks finish before the insert, so a refused argument leaves neither a task nor an
    // activity.
    const TaskFields fields = TaskArgs(args).checked(context);
    const Task task = run_db(db_of(context), [&](Connection& c) { return insert_task(c, fields); });
    // Uses the inserted row, not the request, because the id exists only after the insert. The
    // activity is a separate step after run_db has returned.
    record_activity(db_of(context), "task.created", task.work_id, "task", task.id,
                    fmt::format("创建任务 {}", task.title));
    return to_json(task);
}

Json update_task(CommandContext& context, const CommandArgs& args) {
    // Read before the other arguments, so a bad id is the first error reported. No activity is
    // recorded for an update.
    const std::int64_t id = args.int64("id");
    const TaskFields fields = TaskArgs(args).checked(context);
    run_db(db_of(context), [&](Connection& c) { update_task(c, id, fields); });
    return nullptr;
}

JsonText list_waiting(CommandContext& context, const CommandArgs& args) {
    const auto status = args.opt_text("status");
    const auto work_id = args.opt_int64("workId");
    return run_db(db_of(context), [&](Connection& c) { return query_waiting_items_json(c, status, work_id); });
}

Json create_waiting(CommandContext& context, const CommandArgs& args) {
    // Kept in a named variable because started_at is needed again after the fields are checked.
    const WaitingArgs read(args, false);
    const WaitingFields fields = read.checked(context);
    // An empty started_at is passed on to the insert, which covers the case of an item that starts
    // now.
    const WaitingItem item =
        run_db(db_of(context), [&](Connection& c) { return insert_waiting_item(c, fields, read.started_at); });
    record_activity(db_of(context), "waiting.created", item.work_id, "waiting", item.id,
                    fmt::format("创建等待事项 {}", item.title));
    return to_json(item);
}

Json update_waiting(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // Passing true makes startedAt required, and the dereference in the update below relies on it.
    const WaitingArgs read(args, true);
    const WaitingFields fields = read.checked(context);
    run_db(db_of(context), [&](Connection& c) { update_waiting_item(c, id, fields, *read.started_at); });
    return nullptr;
}

// ---- completion, undo, deletion ----

Json complete_task(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // The string selects the kind of item; resolve_waiting makes the same call with "waiting". The
    // result goes to the caller unchanged.
    return run_db(db_of(context), [&](Connection& c) { return complete_item_with_receipt(c, "task", id); });
}

Json resolve_waiting(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    return run_db(db_of(context), [&](Connection& c) { return complete_item_with_receipt(c, "waiting", id); });
}

Json undo_manual_completion(CommandContext& context, const CommandArgs& args) {
    // Undo is addressed by receipt and not by item id, so the caller must have kept the receipt's
    // id.
    const std::string receipt_id = args.text("receiptId");
    run_db(db_of(context), [&](Connection& c) { undo_completion_receipt(c, receipt_id); });
    return nullptr;
}

Json list_manual_completions(CommandContext& context, const CommandArgs&) {
    return run_db(db_of(context), [](Connection& c) { return query_manual_completion_receipts(c); });
}

// Deletion of tasks and waiting items goes through the confirmation values, unlike that of inbox
// items, progress points and calendar events, which need only an id.
Json delete_task(CommandContext& context, const CommandArgs& args) { return delete_confirmed(context, args, "task"); }

Json delete_waiting(CommandContext& context, const CommandArgs& args) {
    return delete_confirmed(context, args, "waiting");
}

// ---- inbox ----

JsonText list_inbox(CommandContext& context, const CommandArgs&) {
    return run_db(db_of(context), [](Connection& c) { return query_inbox_items_json(c); });
}

Json create_inbox_item(CommandContext& context, const CommandArgs& args) {
    // The trimmed text is what gets stored, so content made only of blanks counts as empty and is
    // refused.
    const std::string content(trim_text(args.text("content")));
    if (content.empty()) throw CommandError("收件箱内容不能为空");
    return run_db(db_of(context), [&](Connection& c) { return to_json(insert_inbox_item(c, content)); });
}

Json delete_inbox_item(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // The kind string tells the shared deletion which record the id belongs to; the ids alone do
    // not say.
    run_db(db_of(context), [&](Connection& c) { delete_record_with_proposals(c, "inbox", id); });
    return nullptr;
}

Json convert_inbox_to_task(CommandContext& context, const CommandArgs& args) {
    InboxToTask request;
    // Arguments are read in full before the checks start, with priority and notes parked in
    // locals. A wrongly typed dueAt is thus reported before an unknown priority.
    request.inbox_id = args.int64("inboxId");
    request.work_id = args.opt_int64("workId");
    // Left optional and unchecked, unlike the title in create_task; what an absent title means is
    // settled by the conversion.
    request.title = args.opt_text("title");
    const auto priority = args.opt_text("priority");
    request.due_at = args.opt_int64("dueAt");
    const auto notes = args.opt_text("notes");
    request.priority = checked_priority(priority);
    ensure_work_open(db_of(context), request.work_id);
    request.notes = normalize_optional_text(notes);
    // The conversion and its rendering to Json both happen inside run_db, and no activity is
    // recorded here.
    return run_db(db_of(context), [&](Connection& c) { return to_json(convert_inbox_item_to_task(c, request)); });
}

Json convert_inbox_to_waiting(CommandContext& context, const CommandArgs& args) {
    InboxToWaiting request;
    request.inbox_id = args.int64("inboxId");
    request.work_id = args.opt_int64("workId");
    request.title = args.opt_text("title");
    const auto waiting_for = args.opt_text("waitingFor");
    request.follow_up_at = args.opt_int64("followUpAt");
    ensure_work_open(db_of(context), request.work_id);
    // Same rule as WaitingArgs: an absent value is stored as an empty string.
    request.waiting_for = normalize_optional_text(waiting_for).value_or("");
    return run_db(db_of(context), [&](Connection& c) { return to_json(convert_inbox_item_to_waiting(c, request)); });
}

Json convert_inbox_to_calendar(CommandContext& context, const CommandArgs& args) {
    const std::int64_t inbox_id = args.int64("inboxId");
    // In conversion mode a missing title is accepted, and location and notes stay empty.
    const CalendarArgs read(args, true);
    // Kind, span, work; a blank title falls back to the item inside the transaction.
    std::string kind = checked_kind(read.kind);
    check_event_span(read.start_at, read.end_at);
    ensure_work_open(db_of(context), read.work_id);
    // Calls fields() directly because checked() would put a blank title through require_text. The
    // kind is moved, so it must not be used after this line.
    const CalendarFields fields = read.fields(read.title.value_or(""), std::move(kind));
    return run_db(db_of(context),
                  [&](Connection& c) { return to_json(convert_inbox_item_to_calendar_event(c, inbox_id, fields)); });
}

Json convert_inbox_to_resume_point(CommandContext& context, const CommandArgs& args) {
    const std::int64_t inbox_id = args.int64("inboxId");
    // Required here, whereas the other conversions accept an item without a work.
    const std::int64_t work_id = args.int64("workId");
    const std::string current_state_arg = args.text("currentState");
    // The work is checked before the text, so a closed work is reported even when the progress
    // text is blank as well.
    ensure_work_open(db_of(context), work_id);
    const std::string current_state = require_text(current_state_arg, "项目进度");
    return run_db(db_of(context), [&](Connection& c) {
        return to_json(convert_inbox_item_to_resume_point(c, inbox_id, work_id, current_state));
    });
}

// ---- progress points ----

Json list_resume_points(CommandContext& context, const CommandArgs& args) {
    const std::int64_t work_id = args.int64("workId");
    return run_db(db_of(context), [&](Connection& c) { return json_array_of(query_resume_points_for_work(c, work_id)); });
}

Json create_resume_point(CommandContext& context, const CommandArgs& args) {
    // The three texts are required arguments but may be blank; they are read first and trimmed
    // afterwards.
    const std::int64_t work_id = args.int64("workId");
    const std::string current_state_arg = args.text("currentState");
    const std::string next_step_arg = args.text("nextStep");
    const std::string remember_arg = args.text("remember");
    const std::string current_state(trim_text(current_state_arg));
    const std::string next_step(trim_text(next_step_arg));
    const std::string remember(trim_text(remember_arg));
    // The remember text does not count: with only that filled in, the point is refused. A next
    // step alone is enough.
    if (current_state.empty() && next_step.empty()) throw CommandError("当前状态或下一步至少填写一项");
    ensure_work_open(db_of(context), work_id);
    const ResumePoint point = run_db(db_of(context), [&](Connection& c) {
        // The last argument is a fixed label for points made by this command.
        return insert_resume_point(c, work_id, current_state, next_step, remember, "manual");
    });
    // The activity text is fixed and does not quote the point; the work and point ids link it
    // instead.
    record_activity(db_of(context), "resume_point.created", point.work_id, "resume_point", point.id,
                    "更新 Resume Point");
    return to_json(point);
}

Json delete_resume_point(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    run_db(db_of(context), [&](Connection& c) { delete_record_with_proposals(c, "resume_point", id); });
    return nullptr;
}

// ---- calendar ----

JsonText list_calendar_events(CommandContext& context, const CommandArgs& args) {
    // Both bounds are required even when workId is given, although only the range query uses them.
    const std::int64_t start = args.int64("start");
    const std::int64_t end = args.int64("end");
    const auto work_id = args.opt_int64("workId");
    return run_db(db_of(context), [&](Connection& c) {
        // A work id replaces the range and does not narrow it: with workId 4, start and end have
        // no effect on the query.
        return work_id ? query_calendar_events_for_work_json(c, *work_id)
                       : query_calendar_events_in_range_json(c, start, end);
    });
}

Json create_calendar_event(CommandContext& context, const CommandArgs& args) {
    // The temporary CalendarArgs lives until the end of this statement, and checked() returns its
    // own copy of the values.
    const CalendarFields fields = CalendarArgs(args, false).checked(context);
    return run_db(db_of(context), [&](Connection& c) { return to_json(insert_calendar_event(c, fields)); });
}

Json update_calendar_event(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // Passes the same checks as a creation, so an edit cannot skip the title, kind, span or work
    // check.
    const CalendarFields fields = CalendarArgs(args, false).checked(context);
    run_db(db_of(context), [&](Connection& c) { update_calendar_event(c, id, fields); });
    return nullptr;
}

Json delete_calendar_event(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    run_db(db_of(context), [&](Connection& c) { delete_record_with_proposals(c, "calendar", id); });
    return nullptr;
}

// ---- capture context, locations, continuity, today, scheduling ----

Json capture_work_note(CommandContext& context, const CommandArgs& args) {
    // Handed on untrimmed and without the blank check that create_inbox_item makes.
    const std::string content = args.text("content");
    // Braces evaluate their elements from left to right, so the arguments are read in the order
    // written; ordinary call parentheses would not promise that.
    CaptureContext capture{args.opt_int64("workId"), args.opt_text("entityKind"), args.opt_int64("entityId")};
    return run_db(db_of(context), [&](Connection& c) { return to_json(capture_inbox_with_context(c, content, capture)); });
}

Json get_entity_location(CommandContext& context, const CommandArgs& args) {
    const std::string kind = args.text("kind");
    const std::int64_t id = args.int64("id");
    // Kind and id are needed together, and the kind is passed on without being checked here.
    return run_db(db_of(context), [&](Connection& c) { return to_json(locate_entity(c, kind, id)); });
}

JsonText list_inbox_continuity(CommandContext& context, const CommandArgs&) {
    return run_db(db_of(context), [](Connection& c) { return query_inbox_continuity_json(c); });
}

JsonText get_today(CommandContext& context, const CommandArgs& args) {
    // The caller supplies the bounds of the day; no clock or time zone is consulted here.
    const std::int64_t day_start = args.int64("dayStart");
    const std::int64_t day_end = args.int64("dayEnd");
    return run_db(db_of(context), [&](Connection& c) { return query_today_overview(c, day_start, day_end); });
}

Json schedule_work_task(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // Both ends may be absent and are passed on that way, without a span check at this level.
    const auto start = args.opt_int64("start");
    const auto end = args.opt_int64("end");
    run_db(db_of(context), [&](Connection& c) {
        // The transaction is opened before schedule_task, so all of that call's work falls inside
        // it. If the call throws, the commit is not reached.
        WriteTransaction transaction = begin_immediate(c);
        schedule_task(c, id, start, end);
        commit_transaction(transaction);
    });
    return nullptr;
}

}  // namespace qalo::commands
