#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matters/calendar_events.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "works/resume_points.hpp"

namespace qalo {

class Connection;

struct InboxToTask {
    std::int64_t inbox_id = 0;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> title;  // blank or none takes the item's content
    std::string priority;
    std::optional<std::int64_t> due_at;
    std::optional<std::string> notes;  // blank or none takes the item's content
};

struct InboxToWaiting {
    std::int64_t inbox_id = 0;
    std::optional<std::int64_t> work_id;
    std::optional<std::string> title;
    std::string waiting_for;
    std::optional<std::int64_t> follow_up_at;
};

// Each in one BEGIN IMMEDIATE transaction: the item is tested, the record inserted and
// the item marked; any failure leaves neither the record nor a processed item.
Task convert_inbox_item_to_task(Connection& connection, const InboxToTask& request);
WaitingItem convert_inbox_item_to_waiting(Connection& connection, const InboxToWaiting& request);

// One BEGIN IMMEDIATE transaction: the item must be unprocessed; a blank title takes
// the item's content, the notes are the content, there is no location.
CalendarEvent convert_inbox_item_to_calendar_event(Connection& connection, std::int64_t inbox_id,
                                                   const CalendarFields& fields);

// One BEGIN IMMEDIATE transaction: the inbox item must be unprocessed; the new point
// takes the next step and remember text of the work's latest point.
ResumePoint convert_inbox_item_to_resume_point(Connection& connection, std::int64_t inbox_id, std::int64_t work_id,
                                               std::string_view current_state);

}  // namespace qalo
