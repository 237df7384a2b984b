#include "analysis/brief.hpp"

#include <functional>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace qalo {
namespace {

constexpr std::int64_t brief_list_cap = 200;

// Reads the rows of `from` (a fixed FROM ... WHERE text with its parameters ?1 to ?4)
// in order, at most the cap; the rest is counted under the list's name.
template <typename Make>
void read_facts(Connection& connection, BriefSnapshot& brief, std::vector<BriefFact>& list, const char* name,
                std::string_view columns, std::string_view from, std::string_view order, const Make& make,
                const std::vector<std::int64_t>& params) {
    Statement row = connection.prepare(fmt::format("SELECT {} {} ORDER BY {} LIMIT {}", columns, from, order,
                                                   brief_list_cap));
    for (std::size_t i = 0; i < params.size(); ++i) row.bind(static_cast<int>(i + 1), params[i]);
    while (row.step()) list.push_back(make(row));
    if (static_cast<std::int64_t>(list.size()) < brief_list_cap) return;
    Statement count = connection.prepare(fmt::format("SELECT COUNT(*) {}", from));
    for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
    if (count.step() && count.get_int(0) > brief_list_cap) {
        brief.truncated[name] = static_cast<std::uint32_t>(count.get_int(0) - brief_list_cap);
    }
}

}  // namespace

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
                                     const std::string& locale) {
    BriefSnapshot brief;
    brief.date = date;
    brief.period_start = period_start;
    brief.period_end = period_end;
    brief.today_start = today_start;
    brief.today_end = today_end;
    brief.locale = locale;
    const std::vector<std::int64_t> period{period_start, period_end};
    const std::vector<std::int64_t> today{today_start, today_end};

    read_facts(connection, brief, brief.activity, "activity",
               "id,work_id,event_type,display_text,timestamp,entity_type,entity_id",
               "FROM activity_events WHERE timestamp BETWEEN ?1 AND ?2 AND event_type NOT LIKE 'file.%'",
               "timestamp DESC,id DESC",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "activity";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_opt_int(1);
                   f.status = r.get_text(2);
                   f.display = r.get_text(3);
                   f.timestamp = r.get_int(4);
                   return f;
               },
               period);
    read_facts(connection, brief, brief.works, "works", "id,title,status,summary,updated_at",
               "FROM works WHERE status!='archived'", "updated_at DESC,id DESC",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "work";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_int(0);
                   f.title = r.get_text(1);
                   f.status = r.get_text(2);
                   f.summary = r.get_opt_text(3);
                   f.timestamp = r.get_int(4);
                   return f;
               },
               {});
    read_facts(connection, brief, brief.resume_points, "resume_points",
               "r.id,r.work_id,r.current_state,r.next_step,r.created_at",
               "FROM resume_points r JOIN works w ON w.id=r.work_id WHERE w.status!='archived' AND r.id=(SELECT "
               "r2.id FROM resume_points r2 WHERE r2.work_id=r.work_id ORDER BY r2.created_at DESC,r2.id DESC LIMIT 1)",
               "r.created_at DESC,r.id DESC",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "resume_point";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_int(1);
                   f.current_state = r.get_text(2);
                   f.next_step = r.get_text(3);
                   f.timestamp = r.get_int(4);
                   return f;
               },
               {});
    const auto task_row = [](const char* type) {
        return [type](const Statement& r) {
            return task_fact(type, r.get_int(0), r.get_opt_int(1), r.get_text(2), r.get_text(3), r.get_text(4),
                             r.get_opt_int(5), r.get_opt_text(6), r.get_int(7));
        };
    };
    constexpr std::string_view task_columns = "id,work_id,title,status,priority,due_at,notes,updated_at";
    read_facts(connection, brief, brief.tasks_open, "tasks_open", task_columns,
               "FROM tasks WHERE status!='done' AND (due_at IS NULL OR due_at<?1)",
               "due_at IS NULL,due_at,id", task_row("task_open"), {today_end});
    read_facts(connection, brief, brief.tasks_completed, "tasks_completed", task_columns,
               "FROM tasks WHERE status='done' AND completed_at BETWEEN ?1 AND ?2", "completed_at DESC,id DESC",
               task_row("task_completed"), period);
    read_facts(connection, brief, brief.waiting, "waiting",
               "id,work_id,title,status,waiting_for,follow_up_at,notes,updated_at",
               "FROM waiting_items WHERE status='open'", "follow_up_at IS NULL,follow_up_at,id",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "waiting";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_opt_int(1);
                   f.title = r.get_text(2);
                   f.status = r.get_text(3);
                   f.waiting_for = r.get_text(4);
                   f.follow_up_at = r.get_opt_int(5);
                   f.summary = r.get_opt_text(6);
                   f.timestamp = r.get_int(7);
                   return f;
               },
               {});
    read_facts(connection, brief, brief.calendar, "calendar",
               "id,work_id,title,kind,start_at,end_at,COALESCE(notes,location),updated_at",
               "FROM calendar_events WHERE start_at<?2 AND COALESCE(end_at,start_at)>=?1", "start_at,id",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "calendar";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_opt_int(1);
                   f.title = r.get_text(2);
                   f.status = r.get_text(3);
                   f.start_at = r.get_int(4);
                   f.end_at = r.get_opt_int(5);
                   f.summary = r.get_opt_text(6);
                   f.timestamp = r.get_int(7);
                   return f;
               },
               today);
    read_facts(connection, brief, brief.inbox, "inbox", "id,content,created_at",
               "FROM inbox_items WHERE processed_at IS NULL", "created_at DESC,id DESC",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "inbox";
                   f.entity_id = r.get_int(0);
                   f.content = r.get_text(1);
                   f.timestamp = r.get_int(2);
                   return f;
               },
               {});
    read_facts(connection, brief, brief.file_changes, "file_changes", "id,work_id,event_type,path,timestamp",
               "FROM activity_events WHERE timestamp BETWEEN ?1 AND ?2 AND event_type LIKE 'file.%'",
               "timestamp DESC,id DESC",
               [](const Statement& r) {
                   BriefFact f;
                   f.type = "file_change";
                   f.entity_id = r.get_int(0);
                   f.work_id = r.get_opt_int(1);
                   f.status = r.get_text(2);
                   f.display = r.get_opt_text(3);
                   f.timestamp = r.get_int(4);
                   return f;
               },
               period);
    for (const BriefList& list : brief_lists()) {
        brief.source_counts.*list.count = static_cast<std::uint32_t>((brief.*list.list).size());
    }
    return brief;
}

}  // namespace qalo
