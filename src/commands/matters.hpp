/*
 * Declares the commands for tasks, waiting items, the inbox, progress points, the calendar and the
 * day's view. Each takes the context and the arguments, and a refused argument comes back as an
 * exception, not as a result value. JsonText is returned where the query itself yields JSON text,
 * and Json where a value is built.
 */
#pragma once
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

// Used only by reference below, so includers are spared the headers that define them.
class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

// Tasks and waiting items.
JsonText list_tasks(CommandContext& context, const CommandArgs& args);
// Answers with the stored task, including its new id, whereas update_task answers null.
Json create_task(CommandContext& context, const CommandArgs& args);
Json update_task(CommandContext& context, const CommandArgs& args);
JsonText list_waiting(CommandContext& context, const CommandArgs& args);
Json create_waiting(CommandContext& context, const CommandArgs& args);
// Needs startedAt, which create_waiting leaves optional.
Json update_waiting(CommandContext& context, const CommandArgs& args);

// Completion, undo and confirmed deletion.
Json complete_task(CommandContext& context, const CommandArgs& args);
Json resolve_waiting(CommandContext& context, const CommandArgs& args);
// Takes a receiptId, not the id of the task or waiting item.
Json undo_manual_completion(CommandContext& context, const CommandArgs& args);
Json list_manual_completions(CommandContext& context, const CommandArgs& args);
Json delete_task(CommandContext& context, const CommandArgs& args);
// Takes the same optional confirmation arguments as delete_task.
Json delete_waiting(CommandContext& context, const CommandArgs& args);

// The inbox and its conversions.
JsonText list_inbox(CommandContext& context, const CommandArgs& args);
Json create_inbox_item(CommandContext& context, const CommandArgs& args);
Json delete_inbox_item(CommandContext& context, const CommandArgs& args);
Json convert_inbox_to_task(CommandContext& context, const CommandArgs& args);
Json convert_inbox_to_waiting(CommandContext& context, const CommandArgs& args);
Json convert_inbox_to_calendar(CommandContext& context, const CommandArgs& args);
// The only conversion here that requires a workId.
Json convert_inbox_to_resume_point(CommandContext& context, const CommandArgs& args);

// Progress points.
Json list_resume_points(CommandContext& context, const CommandArgs& args);
// Needs a current state or a next step that is not blank.
Json create_resume_point(CommandContext& context, const CommandArgs& args);
Json delete_resume_point(CommandContext& context, const CommandArgs& args);

// Calendar events.
JsonText list_calendar_events(CommandContext& context, const CommandArgs& args);
Json create_calendar_event(CommandContext& context, const CommandArgs& args);
Json update_calendar_event(CommandContext& context, const CommandArgs& args);
Json delete_calendar_event(CommandContext& context, const CommandArgs& args);

// Capture context, locations, continuity, today and scheduling.
Json capture_work_note(CommandContext& context, const CommandArgs& args);
Json get_entity_location(CommandContext& context, const CommandArgs& args);
JsonText list_inbox_continuity(CommandContext& context, const CommandArgs& args);
JsonText get_today(CommandContext& context, const CommandArgs& args);
// Sets or passes on an optional start and end for an existing task, and answers null.
Json schedule_work_task(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
