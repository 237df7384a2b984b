/*
 * Turns an unprocessed inbox item into a task, a waiting item, a calendar event or a resume point.
 * Each conversion follows the same path inside one write transaction: take the item, insert the
 * new record, mark the item with the record's kind and id, commit. The order matters, because the
 * mark needs the new id and the take must see the item before it is marked. The item's content
 * supplies text the caller left blank, except for resume points, which build on the work's
 * previous point.
 */
#include "matters/inbox_conversions.hpp"

#include "db/connection.hpp"
#include "matters/inbox_items.hpp"
#include "util/text_checks.hpp"

namespace qalo {

Task convert_inbox_item_to_task(Connection& connection, const InboxToTask& request) {
    WriteTransaction transaction = begin_immediate(connection);
    // Comes after the write lock: of two conversions of one item, the second waits and then sees
    // it processed, so it is refused.
    const InboxItem item = take_unprocessed_inbox_item(connection, request.inbox_id);
    // Title and notes fall back separately, so a request with a title but blank notes keeps that
    // title and takes the content as notes.
    const Task task = insert_task(
        connection, TaskFields{request.work_id, normalize_optional_text(request.title).value_or(item.content),
                               request.priority, request.due_at,
                               normalize_optional_text(request.notes).value_or(item.content)});
    mark_inbox_item_converted(connection, request.inbox_id, "task", task.id);
    commit_transaction(transaction);
    return task;
}

WaitingItem convert_inbox_item_to_waiting(Connection& connection, const InboxToWaiting& request) {
    WriteTransaction transaction = begin_immediate(connection);
    const InboxItem item = take_unprocessed_inbox_item(connection, request.inbox_id);
    // Only the title can be chosen by the caller. The last field is the item's full content, so
    // the captured text survives a new title.
    const WaitingItem waiting = insert_waiting_item(
        connection, WaitingFields{request.work_id, normalize_optional_text(request.title).value_or(item.content),
                                  request.waiting_for,
                                  request.follow_up_at, item.content});
    mark_inbox_item_converted(connection, request.inbox_id, "waiting", waiting.id);
    commit_transaction(transaction);
    return waiting;
}

CalendarEvent convert_inbox_item_to_calendar_event(Connection& connection, std::int64_t inbox_id,
                                                   const CalendarFields& fields) {
    WriteTransaction transaction = begin_immediate(connection);
    const InboxItem item = take_unprocessed_inbox_item(connection, inbox_id);
    // A copy, as the caller's fields are const and three of them are replaced: title when blank,
    // location and notes regardless of what was passed.
    CalendarFields stored = fields;
    stored.title = normalize_optional_text(fields.title).value_or(item.content);
    stored.location.reset();
    stored.notes = item.content;
    const CalendarEvent event = insert_calendar_event(connection, stored);
    mark_inbox_item_converted(connection, inbox_id, "calendar", event.id);
    commit_transaction(transaction);
    return event;
}

ResumePoint convert_inbox_item_to_resume_point(Connection& connection, std::int64_t inbox_id, std::int64_t work_id,
                                               std::string_view current_state) {
    WriteTransaction transaction = begin_immediate(connection);
    // Called for its checks alone. The content is not used, as the caller supplies the new state
    // text.
    take_unprocessed_inbox_item(connection, inbox_id);
    // Read before the insert, so that it is the previous point and not the one being created.
    // Without a previous point, next step and remember text start empty.
    const auto latest = get_latest_resume_point(connection, work_id);
    const ResumePoint point =
        insert_resume_point(connection, work_id, current_state, latest ? latest->next_step : std::string(),
                            latest ? latest->remember : std::string(), "manual");
    mark_inbox_item_converted(connection, inbox_id, "resume_point", point.id);
    commit_transaction(transaction);
    return point;
}

}  // namespace qalo
