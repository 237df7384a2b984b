/*
 * Turns database rows from a reporting period and a today window into lists of uniform facts. The
 * collector runs its queries one after another, filters and orders rows where the queries do not,
 * and moves their texts into facts. It then cuts the lists and notes the losses in the snapshot's
 * shared `truncated` map. Directions and expert context are added on request, a few per kind. The
 * counts come last because they are read from the lists after cutting. calendar_fact and task_fact
 * also serve collect.cpp, so a change to them reaches both callers.
 */
#include "analysis/brief.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "analysis/directions.hpp"
#include "db/connection.hpp"
#include "kol/expert_evidence_list.hpp"
#include "matters/calendar_events.hpp"
#include "matters/inbox_items.hpp"
#include "matters/tasks.hpp"
#include "matters/waiting_items.hpp"
#include "util/utf8.hpp"
#include "works/resume_points.hpp"
#include "works/works.hpp"

namespace qalo {
namespace {

constexpr std::size_t list_cap = 100;
constexpr std::size_t activity_cap = 200;
constexpr std::size_t file_change_cap = 200;
constexpr std::size_t directions_per_kind = 8;
constexpr std::size_t experts_per_kind = 6;
constexpr std::size_t expert_note_chars = 500;

// Moves the texts out of the event, so they must not be read from it afterwards; the ids and the
// time are copied.
BriefFact activity_fact(ActivityEvent& e) {
    BriefFact f;
    f.type = "activity";
    f.entity_id = e.id;
    f.work_id = e.work_id;
    f.timestamp = e.timestamp;
    f.status = std::move(e.event_type);
    f.display = std::move(e.display_text);
    return f;
}

BriefFact file_change_fact(ActivityEvent& e) {
    BriefFact f;
    f.type = "file_change";
    // The fact points at the entity the event concerns; an event without one is identified by its
    // own id.
    f.entity_id = e.entity_id.value_or(e.id);
    f.work_id = e.work_id;
    f.timestamp = e.timestamp;
    f.title = std::move(e.path);
    f.display = std::move(e.display_text);
    f.status = std::move(e.event_type);
    return f;
}

// Lower ranks sort first. Any value other than the two named here, an empty one included, ranks
// last instead of failing.
int priority_rank(const std::string& priority) {
    if (priority == "high") return 0;
    if (priority == "normal") return 1;
    return 2;
}

// A missing key becomes null, so the objects built with this carry the same keys for every entry.
Json member_or_null(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it == entry.end() ? Json(nullptr) : *it;
}

Json expert_note(const Json& e) {
    const auto content = e.find("content");
    // Content that is missing or not a string gives null, which keeps it apart from a note whose
    // text is empty.
    Json text = content != e.end() && content->is_string()
                    ? Json(std::string(take_chars(content->get_ref<const std::string&>(), expert_note_chars)))
                    : Json(nullptr);
    return Json{{"content", std::move(text)},
                {"expert", member_or_null(e, "name")},
                {"id", member_or_null(e, "id")},
                {"occurred_at", member_or_null(e, "occurred_at")},
                {"type", "expert_note"},
                {"work_id", member_or_null(e, "work_id")}};
}

Json expert_insight(const Json& e) {
    return Json{{"expert", member_or_null(e, "name")},           {"id", member_or_null(e, "id")},
                {"observation", member_or_null(e, "observation")}, {"review_note", member_or_null(e, "review_note")},
                {"status", member_or_null(e, "status")},         {"title", member_or_null(e, "title")},
                {"type", "expert_insight"},                      {"work_id", member_or_null(e, "work_id")}};
}

// An entry without a string source_type counts as a note, so each entry falls into exactly one of
// the two passes of pick_expert_context.
bool is_insight(const Json& entry) {
    const auto type = entry.find("source_type");
    return type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == "kol_insight";
}

// Groups the entries in the fixed order of kinds below, keeping their given order within a kind,
// at most 8 of each and so 24 in all. With 10 captures, 2 corrections and no reviews, the result
// is 8 captures followed by 2 corrections. Entries of other types are dropped, and no counter
// records the loss.
std::vector<Json> pick_directions(std::vector<Json> all) {
    std::vector<Json> out;
    for (const char* kind : {"user_capture", "review_correction", "expert_insight_review"}) {
        std::size_t taken = 0;
        for (Json& entry : all) {
            if (taken == directions_per_kind) break;
            const auto type = entry.find("type");
            // An entry moved out in an earlier pass is null by now; find on it yields end, so it
            // is passed over.
            if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != kind) continue;
            out.push_back(std::move(entry));
            ++taken;
        }
    }
    return out;
}

// Two passes put the notes before the insights whatever their order in the input. Each kind has
// its own limit of 6, so a long run of notes cannot crowd out the insights.
std::vector<Json> pick_expert_context(const std::vector<Json>& entries) {
    std::vector<Json> out;
    std::size_t notes = 0;
    for (const Json& e : entries) {
        if (notes < experts_per_kind && !is_insight(e)) {
            out.push_back(expert_note(e));
            ++notes;
        }
    }
    std::size_t insights = 0;
    for (const Json& e : entries) {
        if (insights < experts_per_kind && is_insight(e)) {
            out.push_back(expert_insight(e));
            ++insights;
        }
    }
    return out;
}

}  // namespace

// A list that fits leaves no entry in the map, so a counter set here means that facts were lost.
// With 130 facts and a cap of 100 it records 30 and keeps the first 100, so the order must be
// settled before the call.
void cap_fact_list(std::vector<BriefFact>& facts, std::size_t cap, CounterMap& truncated, const char* name) {
    if (facts.size() <= cap) return;
    truncated[name] = static_cast<std::uint32_t>(facts.size() - cap);
    facts.resize(cap);
}

BriefFact calendar_fact(CalendarEvent&& e) {
    BriefFact f;
    f.type = "calendar";
    f.entity_id = e.id;
    f.work_id = e.work_id;
    f.title = std::move(e.title);
    f.status = std::move(e.kind);
    f.start_at = e.start_at;
    f.end_at = e.end_at;
    // The test is for presence, so notes that are present but empty still win over the location.
    f.summary = e.notes ? std::move(e.notes) : std::move(e.location);
    return f;
}

// `updated_at` becomes the fact's timestamp, so the caller decides which time that is: the
// collector passes the completion time for finished tasks.
BriefFact task_fact(const char* type, std::int64_t id, std::optional<std::int64_t> work_id, std::string title,
                    std::string status, std::string priority, std::optional<std::int64_t> due_at,
                    std::optional<std::string> notes, std::int64_t updated_at) {
    BriefFact fact;
    fact.type = type;
    fact.entity_id = id;
    fact.work_id = work_id;
    fact.title = std::move(title);
    fact.status = std::move(status);
    fact.priority = std::move(priority);
    fact.due_at = due_at;
    fact.summary = std::move(notes);
    fact.timestamp = updated_at;
    return fact;
}

BriefSnapshot collect_brief_snapshot(Connection& connection, const std::string& date, std::int64_t period_start,
                                     std::int64_t period_end, std::int64_t today_start, std::int64_t today_end,
                                     const std::string& locale, bool with_context) {
    BriefSnapshot brief;
    brief.date = date;
    brief.period_start = period_start;
    brief.period_end = period_end;
    brief.today_start = today_start;
    brief.today_end = today_end;
    brief.locale = locale;

    // One row past the cap tells that more exist, not how many.
    std::vector<ActivityEvent> events =
        query_activity_events(connection, {period_start, period_end, std::nullopt, std::nullopt, std::nullopt,
                                           static_cast<std::uint32_t>(activity_cap + 1)});
    if (events.size() > activity_cap) {
        events.resize(activity_cap);
        // This is a flag, whereas the counters set by cap_fact_list hold how many facts were lost.
        brief.truncated["activity"] = 1;
    }
    for (ActivityEvent& e : events) brief.activity.push_back(activity_fact(e));

    std::vector<Work> works = query_works(connection, std::nullopt);
    // Filtering before the cap keeps archived works from taking up places or being counted as
    // truncated.
    std::erase_if(works, [](const Work& w) { return w.status == "archived"; });
    for (const Work& w : works) {
        BriefFact f;
        f.type = "work";
        f.entity_id = w.id;
        f.timestamp = w.updated_at;
        f.title = w.title;
        f.status = w.status;
        f.summary = w.summary;
        brief.works.push_back(std::move(f));
    }
    cap_fact_list(brief.works, list_cap, brief.truncated, "works");
    // Walks the filtered works, not the capped facts, so a resume point can belong to a work past
    // the list cap. It runs one query per work, and a work without a point adds nothing.
    for (const Work& w : works) {
        std::optional<ResumePoint> point = query_latest_resume_point(connection, w.id);
        if (!point) continue;
        BriefFact f;
        f.type = "resume_point";
        f.entity_id = point->id;
        f.work_id = w.id;
        f.timestamp = point->created_at;
        f.title = w.title;
        f.summary = std::move(point->remember);
        f.current_state = std::move(point->current_state);
        f.next_step = std::move(point->next_step);
        brief.resume_points.push_back(std::move(f));
    }
    cap_fact_list(brief.resume_points, list_cap, brief.truncated, "resume_points");

    std::vector<Task> open = query_tasks(connection, std::nullopt, std::nullopt);
    // A task without a due time stays, as does one due exactly at `today_end`. There is no lower
    // bound, so overdue tasks stay too.
    std::erase_if(open, [&](const Task& t) { return t.status == "done" || (t.due_at && *t.due_at > today_end); });
    // Priority decides first, then the latest update, so the cap cuts low priorities before high
    // ones. A high task updated at 10 precedes a normal one updated at 50; of two high tasks, the
    // one updated at 50 comes first.
    std::stable_sort(open.begin(), open.end(), [](const Task& a, const Task& b) {
        const int ra = priority_rank(a.priority), rb = priority_rank(b.priority);
        return ra != rb ? ra < rb : a.updated_at > b.updated_at;
    });
    for (Task& t : open) {
        brief.tasks_open.push_back(task_fact("task_open", t.id, t.work_id, std::move(t.title), std::move(t.status),
                                             std::move(t.priority), t.due_at, std::move(t.notes), t.updated_at));
    }
    cap_fact_list(brief.tasks_open, list_cap, brief.truncated, "tasks_open");

    for (Task& t : query_tasks(connection, std::string("done"), std::nullopt)) {
        // Both ends of the period count as inside. A done task without a completion time cannot be
        // placed in the period and is left out.
        if (!t.completed_at || *t.completed_at < period_start || *t.completed_at > period_end) continue;
        BriefFact f = task_fact("task_completed", t.id, t.work_id, std::move(t.title), std::move(t.status),
                                std::move(t.priority), t.due_at, std::nullopt, *t.completed_at);
        brief.tasks_completed.push_back(std::move(f));
    }
    cap_fact_list(brief.tasks_completed, list_cap, brief.truncated, "tasks_completed");

    // The period plays no part here: open items are taken however old they are. The returned
    // vector lives until the loop ends, so its texts can be moved out.
    for (WaitingItem& w : query_waiting_items(connection, std::string("open"), std::nullopt)) {
        BriefFact f;
        f.type = "waiting";
        f.entity_id = w.id;
        f.work_id = w.work_id;
        f.timestamp = w.updated_at;
        f.title = std::move(w.title);
        f.status = std::move(w.status);
        f.waiting_for = std::move(w.waiting_for);
        f.follow_up_at = w.follow_up_at;
        f.summary = std::move(w.notes);
        brief.waiting.push_back(std::move(f));
    }
    cap_fact_list(brief.waiting, list_cap, brief.truncated, "waiting");

    // Bound to the today window, so a brief over a longer period still shows only the calendar
    // around today.
    for (CalendarEvent& e : query_calendar_events_in_range(connection, today_start, today_end)) {
        brief.calendar.push_back(calendar_fact(std::move(e)));
    }
    cap_fact_list(brief.calendar, list_cap, brief.truncated, "calendar");

    for (InboxItem& item : query_unprocessed_inbox_items(connection, list_cap)) {
        BriefFact f;
        f.type = "inbox";
        f.entity_id = item.id;
        f.timestamp = item.created_at;
        f.content = std::move(item.content);
        brief.inbox.push_back(std::move(f));
    }
    cap_fact_list(brief.inbox, list_cap, brief.truncated, "inbox");

    for (ActivityEvent& e : query_file_activity_in_range(connection, period_start, period_end, file_change_cap)) {
        brief.file_changes.push_back(file_change_fact(e));
    }
    cap_fact_list(brief.file_changes, file_change_cap, brief.truncated, "file_changes");

    // collect_snapshot_sources passes false and gathers both itself, which spares these two
    // queries.
    if (with_context) {
        brief.user_directions = pick_directions(collect_user_directions(connection, std::nullopt).items);
        brief.expert_context = pick_expert_context(query_expert_evidence(connection, std::nullopt, true));
    }

    // Each entry of brief_lists pairs a list member with its count member through member pointers.
    // Counting before the cuts would include facts that the snapshot no longer holds.
    for (const BriefList& list : brief_lists()) {
        brief.source_counts.*list.count = static_cast<std::uint32_t>((brief.*list.list).size());
    }
    return brief;
}

}  // namespace qalo
