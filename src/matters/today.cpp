/*
 * Builds the day's overview as JSON text and sets or clears a task's time slot. The overview
 * collects works that are neither archived nor done, sorts them by last activity, then appends
 * four lists that their queries deliver as finished JSON. Scheduling updates the task and logs an
 * event in separate statements, so a caller that needs both or neither must hold a transaction.
 */
#include "matters/today.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/connection.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "util/coded_error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "works/resume_points.hpp"
#include "works/work_file_refs.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

// The time is kept beside the JSON so that sorting need not look it up there.
struct ContinueWork {
    Json json;
    std::int64_t last_activity_at = 0;
};

// The per-work reads never fail the overview: a failed read counts as no data.
ContinueWork continue_work(Connection& c, const Work& work) {
    Json latest = nullptr;
    if (const auto point = query_latest_resume_point(c, work.id)) latest = to_json(*point);
    // Stands when there is no event or the read fails. An event's timestamp replaces it even if
    // earlier: updated_at 900 with an event at 700 gives 700.
    std::int64_t last_activity_at = work.updated_at;
    try {
        ActivityQuery query;
        query.work_id = work.id;
        query.limit = 1;
        const auto events = query_activity_events(c, query);
        if (!events.empty()) last_activity_at = events.front().timestamp;
    } catch (const DbError&) {
    }
    Json files = Json::array();
    try {
        for (const WorkFileRef& ref : query_work_file_refs(c, work.id)) files.push_back(to_json(ref));
    } catch (const DbError&) {
    }
    return ContinueWork{Json{{"work", to_json(work)},
                             {"latest_resume", std::move(latest)},
                             {"last_activity_at", last_activity_at},
                             {"files", std::move(files)}},
                        last_activity_at};
}

// The last second of the day, for the readers whose bounds are inclusive.
std::int64_t last_second(std::int64_t day_end) {
    // The day's end is exclusive: 86400 becomes 86399. The smallest value is returned as is, since
    // subtracting from it would overflow.
    return day_end == std::numeric_limits<std::int64_t>::min() ? day_end : day_end - 1;
}

// An empty buffer gets the opening brace, a filled one a comma; the caller adds the closing brace.
// Keys are not escaped, and the value must be complete JSON.
void append_member(JsonTextBuffer& out, std::string_view key, std::string_view json) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
    out += json;
}

}  // namespace

JsonText query_today_overview(Connection& c, std::int64_t day_start, std::int64_t day_end) {
    std::vector<ContinueWork> works;
    for (const Work& work : query_works(c, std::nullopt)) {
        if (work.status != "archived" && work.status != "done") works.push_back(continue_work(c, work));
    }
    // A stable sort keeps works with equal times in the order the query gave.
    std::stable_sort(works.begin(), works.end(), [](const ContinueWork& a, const ContinueWork& b) {
        return a.last_activity_at > b.last_activity_at;
    });
    Json continue_works = Json::array();
    for (ContinueWork& work : works) continue_works.push_back(std::move(work.json));

    // The long lists are written as text, without records or a tree of them.
    const std::int64_t last = last_second(day_end);
    JsonText out;
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw and lose the whole overview.
    append_member(out.text, "continue_works", continue_works.dump(-1, ' ', false, Json::error_handler_t::replace));
    append_member(out.text, "today_tasks", query_due_open_tasks_json(c, last).view());
    // Only the calendar has a lower bound; tasks and follow-ups take just the upper one, so
    // overdue entries stay listed.
    append_member(out.text, "today_calendar", query_calendar_events_in_range_json(c, day_start, last).view());
    append_member(out.text, "waiting_followups", query_due_open_waiting_json(c, last).view());
    append_member(out.text, "inbox_pending", query_unprocessed_inbox_items_json(c).view());
    out.text += '}';
    return out;
}

void schedule_task(Connection& c, std::int64_t task_id, std::optional<std::int64_t> start,
                   std::optional<std::int64_t> end) {
    // Giving neither time clears the slot. An end without a start is refused, as is 100 to 99,
    // while 100 to 100 passes.
    const bool cleared = !start && !end;
    const bool slot = start && *start >= 1 && (!end || *end >= *start);
    if (!cleared && !slot) throw Refusal("matters.slot_invalid", "请检查安排的开始和结束时间");
    const auto task = get_task(c, task_id);
    if (!task) throw DbError::not_found("task");
    // Only 'next' and 'scheduled' follow the slot: a start makes 'next' 'scheduled', clearing
    // turns it back, and a task that is 'doing' or 'done' keeps its status.
    c.execute(
        "UPDATE tasks SET scheduled_start = ?1, scheduled_end = ?2, status = CASE WHEN status IN ('next', 'scheduled') "
        "THEN CASE WHEN ?1 IS NULL THEN 'next' ELSE 'scheduled' END ELSE status END, "
        "updated_at = MAX(updated_at + 1, ?3) WHERE id = ?4",
        start, end, unix_now(), task_id);
    const std::string text =
        start ? fmt::format("安排任务 {}", task->title) : fmt::format("取消任务时间安排 {}", task->title);
    c.execute(
        "INSERT INTO activity_events (timestamp, event_type, work_id, entity_type, entity_id, display_text) "
        "VALUES (?1, 'task.scheduled', ?2, 'task', ?3, ?4)",
        unix_now(), task->work_id, task_id, text);
}

}  // namespace qalo
